/*
 * Exercises the JSON editing functions directly, with the path, the servers key and the entry
 * shape passed in rather than looked up by host. A table of golden cases runs writes and removals
 * on copies of fixture files and compares the results byte for byte, or checks that a refusal left
 * the file alone. Smaller tests then cover missing and blank files, removal of the last server,
 * and listing. The final test needs a whole temporary home, because the plugin lookup takes no
 * path and finds the settings file itself.
 */
#include "hosts/jsonconfig.h"

#include <gtest/gtest.h>

#include "hosts/hosts.h"
#include "hosts_testing.h"

namespace zindle::hosts {
namespace {

using testing::ErrorFrom;
using testing::Fixture;
using testing::HostsEnv;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The write fixtures and the inline layouts below contain these arguments, so changing them means
// changing those expected texts as well.
const std::vector<std::string> kArgs = {"--env", "prod", "mcp", "serve"};

// Golden files: <case>.before.json is edited and must become
// <case>.after.json; a case with `refusal` must fail with that complaint
// and leave the file byte for byte as it was.
struct GoldenCase {
  // Stem of the fixture names. Rows may share one: "comments" is used for both a write and a
  // removal.
  const char* name;
  const char* op;  // "write" (zindle, prod) or "remove" (zindle)
  // Top-level member that holds the servers. A refusal about its type quotes it, so "refusal" has
  // to repeat the same key.
  const char* key;
  // True gives the entry a leading "type": "stdio" and no "env"; false leaves out the type and
  // ends the entry with an empty "env" object.
  bool typed;
  const char* refusal;  // null: golden output expected
};

// A row with a refusal needs no .after.json, since its file is compared with the text it started
// from. The removal rows without one all leave something behind in the file, so none of them may
// ask for deletion.
const GoldenCase kGolden[] = {
    {"other-servers", "write", "mcpServers", false, nullptr},
    {"replace-existing", "write", "mcpServers", false, nullptr},
    {"null-servers", "write", "mcpServers", false, nullptr},
    {"crlf", "write", "mcpServers", false, nullptr},
    {"claude-code", "write", "mcpServers", false, nullptr},
    {"vscode", "write", "servers", true, nullptr},
    {"remove-keeps-others", "remove", "mcpServers", false, nullptr},
    {"remove-last-with-settings", "remove", "mcpServers", false, nullptr},
    {"array-servers", "write", "mcpServers", false, "has a mcpServers that is not a JSON object"},
    {"string-servers", "write", "mcpServers", false, "has a mcpServers that is not a JSON object"},
    {"comments", "write", "mcpServers", false, "is not valid JSON"},
    {"trailing-comma", "write", "mcpServers", false, "is not valid JSON"},
    {"two-documents", "write", "mcpServers", false, "is not valid JSON"},
    {"array-servers", "remove", "mcpServers", false, "has a mcpServers that is not a JSON object"},
    {"comments", "remove", "mcpServers", false, "is not valid JSON"},
};

TEST(JSONConfigTest, GoldenFiles) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(std::string(c.name) + " " + c.op);
    TempDir t;
    const std::string path = t.file("config.json");
    const std::string before = Fixture(std::string("json/") + c.name + ".before.json");
    WriteFile(path, before);
    auto run = [&] {
      // Whatever is not "write" runs as a removal, so a misspelt op would not be reported as such.
      if (std::string(c.op) == "write") {
        writeJSONEntry(path, c.key, c.typed, "zindle", "zindle", kArgs);
      } else {
        // On a refusal row the call throws before the comparison is made, and the error reaches
        // ErrorFrom below.
        EXPECT_EQ(removeJSONEntries(path, c.key, {"zindle"}).deletePath, "");
      }
    };
    if (c.refusal == nullptr) {
      run();
      EXPECT_EQ(ReadFile(path), Fixture(std::string("json/") + c.name + ".after.json"));
      continue;
    }
    const Error err = ErrorFrom(run);
    EXPECT_TRUE(Has<Refusal>(err));
    // The refusal is the first line; what may follow it says what to do
    // by hand.
    const std::string first = err.message().substr(0, err.message().find('\n'));
    EXPECT_EQ(first, path + " " + c.refusal + ": refusing to change it — fix it first");
    EXPECT_EQ(ReadFile(path), before);
  }
}

// The folder "new" does not exist either, so the write has to create it along with the file. The
// expected text fixes the layout for new files: two spaces per level, one array element per line
// and a final line break.
TEST(JSONConfigTest, WritingToAMissingFileCreatesIt) {
  TempDir t;
  const std::string path = t.file("new/.claude.json");
  writeJSONEntry(path, "mcpServers", false, "zindle", "zindle", kArgs);
  EXPECT_EQ(ReadFile(path),
            "{\n  \"mcpServers\": {\n    \"zindle\": {\n      \"command\": \"zindle\",\n      "
            "\"args\": [\n        \"--env\",\n        \"prod\",\n        \"mcp\",\n        "
            "\"serve\"\n      ],\n      \"env\": {}\n    }\n  }\n}\n");
  writeJSONEntry(t.file("vscode.json"), "servers", true, "zindle", "zindle", kArgs);
  EXPECT_EQ(ReadFile(t.file("vscode.json")),
            "{\n  \"servers\": {\n    \"zindle\": {\n      \"type\": \"stdio\",\n      "
            "\"command\": \"zindle\",\n      \"args\": [\n        \"--env\",\n        \"prod\",\n "
            "       \"mcp\",\n        \"serve\"\n      ]\n    }\n  }\n}\n");
}

// A space and a line break are not valid JSON, yet the write must accept them instead of refusing.
// The entry is called "work" while its command is "npx", which shows that listing goes by the
// member name.
TEST(JSONConfigTest, AnEmptyFileCountsAsAnEmptyObject) {
  TempDir t;
  WriteFile(t.file("c.json"), " \n");
  writeJSONEntry(t.file("c.json"), "mcpServers", false, "work", "npx",
                 {"-y", "zindle", "--env", "prod", "mcp", "serve"});
  EXPECT_EQ(jsonServerNames(t.file("c.json"), "mcpServers"), std::vector<std::string>{"work"});
}

TEST(JSONConfigTest, RemovingTheLastServerOfAFileHoldingNothingElseAsksToDeleteIt) {
  TempDir t;
  const std::string path = t.file("zindle.json");
  const std::string text = "{\"mcpServers\":{\"zindle\":{}}}";
  WriteFile(path, text);
  // "absent" is not in the file and is skipped without an error. Once "zindle" is gone neither a
  // server nor another member is left, so the path comes back in deletePath.
  const RemoveOutcome out = removeJSONEntries(path, "mcpServers", {"zindle", "absent"});
  EXPECT_EQ(out.deletePath, path);
  EXPECT_EQ(ReadFile(path), text);  // the caller deletes it

  // Names that are not there still rewrite the file in the fixed layout.
  WriteFile(path, "{\"x\":1,\"mcpServers\":{}}");
  // The member "x" is still there, so no deletion is asked for although the servers object is
  // empty.
  EXPECT_EQ(removeJSONEntries(path, "mcpServers", {"zindle"}).deletePath, "");
  EXPECT_EQ(ReadFile(path), "{\n  \"x\": 1,\n  \"mcpServers\": {}\n}\n");

  // A missing file is an error for removal, whereas a write creates it. The message starts with
  // the failed operation and the path.
  EXPECT_EQ(ErrorFrom([&] {
              removeJSONEntries(t.file("none.json"), "mcpServers", {"zindle"});
            }).message(),
            "stat " + t.file("none.json") + ": No such file or directory");
}

TEST(JSONConfigTest, ServerNamesInFileOrderAndNothingOnAnyFailure) {
  TempDir t;
  WriteFile(t.file("a.json"), R"({"mcpServers":{"b":{},"a":{}}})");
  // "b" comes before "a" as in the file, so the names are not sorted.
  EXPECT_EQ(jsonServerNames(t.file("a.json"), "mcpServers"), (std::vector<std::string>{"b", "a"}));
  WriteFile(t.file("bad.json"), "{");
  WriteFile(t.file("arr.json"), R"({"mcpServers":[]})");
  // Broken JSON, a servers member of the wrong type and a missing file all give an empty list
  // without throwing. A caller cannot tell these from a file that has no servers.
  for (const char* f : {"bad.json", "arr.json", "missing.json"}) {
    EXPECT_TRUE(jsonServerNames(t.file(f), "mcpServers").empty()) << f;
  }
}

TEST(JSONConfigTest, ClaudeCodePlugin) {
  HostsEnv e;
  const std::string settings = e.at(".claude/settings.json");
  struct Case {
    const char* text;
    bool enabled;
  };
  // The plugin counts as enabled only when its value is the boolean true; the string "true" does
  // not. The name before the "@" must match in full, so "zindlex@m" fails, and so does "zindle"
  // with no "@" part. Text after the closing brace spoils the whole file.
  const Case cases[] = {
      {R"({"enabledPlugins":{"other@x":true,"zindle@zindle-marketplace":true}})", true},
      {R"({"enabledPlugins":{"zindle@zindle-marketplace":false}})", false},
      {R"({"enabledPlugins":{"zindle@zindle-marketplace":"true"}})", false},
      {R"({"enabledPlugins":{"zindle":true}})", false},
      {R"({"enabledPlugins":{"zindlex@m":true}})", false},
      {R"({"enabledPlugins":null})", false},
      {R"({"enabledPlugins":["zindle@m"]})", false},
      {R"({"enabledPlugins":{"zindle@m":true}} trailing)", false},
      {"[]", false},
  };
  // No settings file has been written yet, and that gives an empty answer rather than an error.
  EXPECT_EQ(ClaudeCodePluginSettings(), "");
  for (const Case& c : cases) {
    // The rows overwrite one file in the same home, so each call has to read it afresh: an answer
    // kept from the first, enabled row would fail the second.
    e.put(".claude/settings.json", c.text);
    EXPECT_EQ(ClaudeCodePluginSettings(), c.enabled ? settings : "") << c.text;
  }
}

}  // namespace
}  // namespace zindle::hosts
