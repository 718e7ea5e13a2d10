// Host files that hold comments, trailing commas or a byte-order mark:
// edited in place for hosts whose reader accepts them, refused with what to
// do by hand for the others.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "hosts/entries.h"
#include "hosts/hosts.h"
#include "hosts/jsonconfig.h"
#include "hosts_testing.h"

namespace zindle::hosts {
namespace {

using testing::ErrorFrom;
using testing::Exists;
using testing::HostsEnv;
using testing::ReadFile;
using testing::WriteFile;

// The loop further down looks its entries up under "prod", the value after "--env" here, so the
// two have to change together. The expected text of the first test also spells these four strings
// out, one to a line.
const std::vector<std::string> kArgs = {"--env", "prod", "mcp", "serve"};

// Takes a full path, as ResolveConfig returns it, where HostsEnv::put wants one relative to the
// home folder. The folders come first because a fresh temporary home may hold none of the host's
// own; one that already exists is no error.
void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, text);
}

// Mixes what a lenient reader has to cope with: a line comment before the root object, a block
// comment before a member, a comment after a comma, and trailing commas at three depths. The tab
// indentation matters too, since the inserted entry must copy it.
const std::string kVSCode =
    "// servers for this machine\n"
    "{\n"
    "\t\"servers\": {\n"
    "\t\t/* the team's */\n"
    "\t\t\"other\": {\"type\": \"stdio\", \"command\": \"other\",}, // keep\n"
    "\t},\n"
    "\t\"inputs\": [],\n"
    "}\n";

// The new member goes below the "// keep" line, so that comment stays with "other". "other"
// already ends in a comma and needs none added, while "zindle" gets a trailing comma of its own to
// match.
TEST(JSONCHostsTest, VSCodeFileWithCommentsIsEditedInPlaceAndGivenBack) {
  HostsEnv env;
  const std::string path = ResolveConfig("vscode");
  Put(path, kVSCode);
  WriteEntry("vscode", path, "zindle", "zindle", kArgs);
  EXPECT_EQ(ReadFile(path),
            "// servers for this machine\n"
            "{\n"
            "\t\"servers\": {\n"
            "\t\t/* the team's */\n"
            "\t\t\"other\": {\"type\": \"stdio\", \"command\": \"other\",}, // keep\n"
            "\t\t\"zindle\": {\n"
            "\t\t\t\"type\": \"stdio\",\n"
            "\t\t\t\"command\": \"zindle\",\n"
            "\t\t\t\"args\": [\n"
            "\t\t\t\t\"--env\",\n"
            "\t\t\t\t\"prod\",\n"
            "\t\t\t\t\"mcp\",\n"
            "\t\t\t\t\"serve\"\n"
            "\t\t\t]\n"
            "\t\t},\n"
            "\t},\n"
            "\t\"inputs\": [],\n"
            "}\n");
  // Read back as this program's entry, so doctor and `mcp list` see it.
  const auto ours = OurEntries("vscode", path);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].name, "zindle");
  EXPECT_EQ(ServerNames("vscode", path), (std::vector<std::string>{"other", "zindle"}));

  // Written again: the same bytes.
  const std::string once = ReadFile(path);
  // "zindle" is now present, so this write takes the replacing path. It must neither add a second
  // member nor shift a comma or an indent.
  WriteEntry("vscode", path, "zindle", "zindle", kArgs);
  EXPECT_EQ(ReadFile(path), once);

  // Comparing with the whole original shows that removal takes out the line and the comma that the
  // write added, and nothing around them.
  RemoveEntries("vscode", path, {"zindle"});
  EXPECT_EQ(ReadFile(path), kVSCode);
}

// Here "servers" starts as {} on one line. The write has to open it up and the removal has to
// close it again to the same two characters.
TEST(JSONCHostsTest, EmptiedFileWithCommentsIsKeptWithoutTheEntry) {
  HostsEnv env;
  const std::string path = ResolveConfig("vscode");
  Put(path, "{\n  // mine\n  \"servers\": {}\n}\n");
  WriteEntry("vscode", path, "zindle", "zindle", kArgs);
  RemoveEntries("vscode", path, {"zindle"});
  EXPECT_EQ(ReadFile(path), "{\n  // mine\n  \"servers\": {}\n}\n");
  // Without the comment nothing of the user's is left: the file goes.
  WriteFile(path, "\xEF\xBB\xBF{\"servers\": {\"zindle\": {},},}");
  // The byte-order mark and the trailing commas do not count as content worth keeping.
  // RemoveEntries deletes the file itself here, while removeJSONEntries only reports the path to
  // delete.
  RemoveEntries("vscode", path, {"zindle"});
  EXPECT_FALSE(Exists(path));
}

// What each reader refuses is refused, saying why and what to paste.
TEST(JSONCHostsTest, WhatTheHostsReaderRefusesIsNotEdited) {
  // "holds" is the phrase the message must use for the offending syntax. It may be empty but not
  // null, because a std::string is built from it.
  struct Case {
    const char* host;
    std::string text;
    const char* holds;  // empty: edited
  };
  // The message names what this host refuses, not everything unusual in the text. The first
  // gemini-cli row has both a comment and a trailing comma, and as that reader takes comments,
  // only the comma is reported.
  for (const Case& c : {
           Case{"cursor", "{\n  // mine\n  \"mcpServers\": {}\n}\n", "comments"},
           Case{"claude-code", "{\"mcpServers\": {},}", "commas after a last member or element"},
           Case{"claude-desktop", "\xEF\xBB\xBF{}", "a byte-order mark"},
           Case{"gemini-cli", "{\"a\": 1, /* x */}", "commas after a last member or element"},
           Case{"gemini-cli", "\xEF\xBB\xBF// x\n{}", "a byte-order mark"},
           Case{"gemini-cli", "{\n  // theme\n  \"theme\": \"dark\"\n}\n", ""},
           Case{"vscode", "\xEF\xBB\xBF{\"servers\": {/* none */},}", ""},
           Case{"claude-code", "\xEF\xBB\xBF{\"mcpServers\": {}}", ""},
       }) {
    SCOPED_TRACE(std::string(c.host) + ": " + c.text);
    HostsEnv env;
    const std::string path = ResolveConfig(c.host);
    Put(path, c.text);
    const std::string key = lookup(c.host)->serversKey;
    if (std::string(c.holds).empty()) {
      // The gemini-cli row with "theme" has no servers object at all, so this write has to create
      // one beside the user's comment.
      WriteEntry(c.host, path, "zindle", "zindle", kArgs);
      EXPECT_EQ(OurEntryNames(c.host, path, "prod"), std::vector<std::string>{"zindle"});
      // The mark is three bytes long in UTF-8. For the row without one, this compares the opening
      // brace, the line break and a space instead.
      EXPECT_EQ(ReadFile(path).substr(0, 3), c.text.substr(0, 3));  // a byte-order mark stays
      continue;
    }
    const std::string msg =
        ErrorFrom([&] { WriteEntry(c.host, path, "zindle", "zindle", kArgs); }).message();
    // The refusal stands alone on the first line and the advice follows it. If there were no line
    // break, find would give npos and substr would return the whole message.
    EXPECT_EQ(msg.substr(0, msg.find('\n')),
              path + " is not valid JSON: refusing to change it — fix it first");
    EXPECT_NE(msg.find("\nIt holds " + std::string(c.holds) +
                       ", which this host's own reader does not accept either"),
              std::string::npos)
        << msg;
    // The snippet to paste must have the shape this host expects, so the "type" line is looked for
    // only where the host's record asks for it. The match stops after "command", before the
    // arguments.
    const bool typed = lookup(c.host)->shape == EntryShape::StdioTyped;
    EXPECT_NE(
        msg.find("add this member to the \"" + key + "\" object by hand:\n\n\"zindle\": {\n  " +
                 (typed ? "\"type\": \"stdio\",\n  " : "") + "\"command\": \"zindle\","),
        std::string::npos)
        << msg;
    // Removal is refused as well, even though these files hold no "zindle" entry: a file that
    // cannot be parsed cannot show that the entry is absent.
    const std::string removal =
        ErrorFrom([&] { RemoveEntries(c.host, path, {"zindle"}); }).message();
    EXPECT_NE(removal.find("remove the member \"zindle\" from the \"" + key + "\" object by hand."),
              std::string::npos)
        << removal;
    // Checked after both refused calls, so neither may have written even part of a change.
    EXPECT_EQ(ReadFile(path), c.text);
    // Nothing there can be read as an entry.
    EXPECT_TRUE(OurEntries(c.host, path).empty());
  }
}

// Each set lists the hosts whose flag is true, and a table row missing from a set must have it
// false. A new host with a lenient reader therefore has to be added here too. The flags are
// independent: gemini-cli takes comments but no trailing commas, and claude-code takes just the
// byte-order mark.
TEST(JSONCHostsTest, RecordsSayWhichReadersAcceptComments) {
  const std::set<std::string> comments = {
      "vscode", "vscode-insiders", "gemini-cli", "opencode", "qwen-code", "zed", "kilo"};
  const std::set<std::string> trailingCommas = {"vscode", "vscode-insiders", "opencode", "zed",
                                                "kilo"};
  const std::set<std::string> byteOrderMark = {"vscode", "vscode-insiders", "claude-code"};
  for (const auto& h : table()) {
    EXPECT_EQ(h.commentsAllowed, comments.count(h.name) == 1) << h.name;
    EXPECT_EQ(h.trailingCommasAllowed, trailingCommas.count(h.name) == 1) << h.name;
    EXPECT_EQ(h.byteOrderMarkAllowed, byteOrderMark.count(h.name) == 1) << h.name;
  }
}

}  // namespace
}  // namespace zindle::hosts
