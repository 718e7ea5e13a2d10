/*
 * Checks the editing of [mcp_servers.<name>] tables in TOML config files, where text the edit does
 * not concern has to survive. The file-level tests write or remove entries in temporary files and
 * compare the whole text with fixtures or literals; a refused edit must leave the file as it was.
 * The later tests cover the pieces on plain strings: quoting of strings and keys, the parsing of
 * one header line, the positions of headers in a text, and the cutting of a table.
 */
#include "hosts/tomlconfig.h"

#include <gtest/gtest.h>

#include "hosts/hosts.h"
#include "hosts_testing.h"

namespace zindle::hosts {
namespace {

using testing::ErrorFrom;
using testing::Fixture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::vector<std::string> kArgs = {"--env", "prod", "mcp", "serve"};
// The exact text of a written table, final line feed included. It serves both as expected file
// content and as the block shown to the user in refusals, so a change in layout shows up in both.
constexpr const char* kBlock =
    "[mcp_servers.zindle]\ncommand = \"zindle\"\nargs = [\"--env\", \"prod\", \"mcp\", "
    "\"serve\"]\n";

// The name selects the fixtures: <name>.before.toml is the input, and <name>.after.toml is read
// only when no refusal is expected.
struct GoldenCase {
  const char* name;
  const char* op;       // "write" (zindle, prod) or "remove" (zindle)
  const char* refusal;  // null: golden output expected
};

// This and the next two strings must be defined above the table of cases and never change: the
// table keeps pointers from c_str(), and objects in one source file are initialised in the order
// they are written.
const std::string kCannotEdit = std::string(
                                    "defines mcp_servers in a form zindle cannot edit. Set the "
                                    "zindle entry by hand to:\n\n") +
                                kBlock;
const std::string kNotSafe =
    std::string("could not be edited safely. Set the zindle entry by hand to:\n\n") + kBlock;
const std::string kCannotRemove =
    "defines a zindle server in a form zindle cannot remove. Remove it by hand";

// "not-toml" is listed for both operations, because a removal must also refuse a file it cannot
// parse.
const GoldenCase kGolden[] = {
    {"model-only", "write", nullptr},
    {"between-tables", "write", nullptr},
    {"env-subtable", "write", nullptr},
    {"crlf", "write", nullptr},
    {"multiline", "write", nullptr},
    {"quoted-header", "write", nullptr},
    {"dotted-keys-other", "write", nullptr},
    {"remove-keeps-settings", "remove", nullptr},
    {"inline-table", "write", kCannotEdit.c_str()},
    {"inline-servers", "write", kCannotEdit.c_str()},
    {"dotted-key", "write", kCannotEdit.c_str()},
    {"array-of-tables", "write", kNotSafe.c_str()},
    {"not-toml", "write", "is not valid TOML"},
    {"duplicate-key", "write", "is not valid TOML"},
    {"remove-inline", "remove", kCannotRemove.c_str()},
    {"not-toml", "remove", "is not valid TOML"},
};

TEST(TOMLConfigTest, GoldenFiles) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(std::string(c.name) + " " + c.op);
    TempDir t;
    const std::string path = t.file("config.toml");
    const std::string before = Fixture(std::string("toml/") + c.name + ".before.toml");
    WriteFile(path, before);
    // Kept as a lambda so the same operation can be run directly or inside ErrorFrom, which
    // collects the expected error.
    auto run = [&] {
      if (std::string(c.op) == "write") {
        writeTOMLEntry(path, "zindle", "zindle", kArgs);
      } else {
        // An empty deletePath means that the file still has content of the user's and must stay.
        EXPECT_EQ(removeTOMLEntries(path, {"zindle"}).deletePath, "");
      }
    };
    if (c.refusal == nullptr) {
      run();
      EXPECT_EQ(ReadFile(path), Fixture(std::string("toml/") + c.name + ".after.toml"));
      continue;
    }
    const Error err = ErrorFrom(run);
    EXPECT_TRUE(Has<Refusal>(err));
    EXPECT_EQ(err.message(), path + " " + c.refusal + ": refusing to change it — fix it first");
    // A refusal must come before anything is written, so the file still equals its input.
    EXPECT_EQ(ReadFile(path), before);
  }
}

TEST(TOMLConfigTest, WritingToAMissingFileCreatesTheTableAlone) {
  TempDir t;
  const std::string path = t.file("codex/config.toml");
  writeTOMLEntry(path, "zindle", "zindle", kArgs);
  EXPECT_EQ(ReadFile(path), kBlock);
  // Written again, it stays the same.
  writeTOMLEntry(path, "zindle", "zindle", kArgs);
  // The second write replaces the table of the same name, where appending would leave a duplicate
  // that TOML does not allow.
  EXPECT_EQ(ReadFile(path), kBlock);
}

TEST(TOMLConfigTest, RemovingTheOnlyServerAsksToDeleteTheFile) {
  TempDir t;
  const std::string path = t.file("config.toml");
  WriteFile(path, std::string("\n") + kBlock + "\n\n");
  // Only blank lines would remain, so the path is handed back for the caller to delete. The name
  // zindle-india is not in the file, and that is no error.
  EXPECT_EQ(removeTOMLEntries(path, {"zindle", "zindle-india"}).deletePath, path);
  // A comment after the last table is the user's and stays.
  WriteFile(path, kBlock + std::string("\n# keep\n"));
  EXPECT_EQ(removeTOMLEntries(path, {"zindle"}).deletePath, "");
  EXPECT_EQ(ReadFile(path), "# keep\n");
  WriteFile(path, std::string("model = \"x\"\n\n") + kBlock);
  EXPECT_EQ(removeTOMLEntries(path, {"zindle"}).deletePath, "");
  // The blank line above the removed table stays, since it comes before the header.
  EXPECT_EQ(ReadFile(path), "model = \"x\"\n\n");
}

TEST(TOMLConfigTest, ServerNamesSorted) {
  TempDir t;
  WriteFile(t.file("c.toml"),
            "[mcp_servers.b]\ncommand = \"b\"\n[mcp_servers.a]\ncommand = \"a\"\n");
  EXPECT_EQ(tomlServerNames(t.file("c.toml")), (std::vector<std::string>{"a", "b"}));
  // Listing is lenient where editing is strict: a file that does not parse gives no names instead
  // of an error, and so does a missing one.
  WriteFile(t.file("bad.toml"), "[[");
  EXPECT_TRUE(tomlServerNames(t.file("bad.toml")).empty());
  EXPECT_TRUE(tomlServerNames(t.file("missing.toml")).empty());
}

TEST(TOMLWritersTest, StringsKeysAndBlocks) {
  EXPECT_EQ(tomlString("plain"), "\"plain\"");
  EXPECT_EQ(tomlString("a\tb\nc\rd\"e\\f"), "\"a\\tb\\nc\\rd\\\"e\\\\f\"");
  EXPECT_EQ(tomlString("esc\x1b del\x7f nul"), "\"esc\\u001B del\\u007F nul\"");
  EXPECT_EQ(tomlString(std::string("z\0", 2)), "\"z\\u0000\"");
  EXPECT_EQ(tomlString("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \xef\xbf\xbd\"");
  // An empty name has no bare form, so it must be quoted. So must "a.b", which unquoted would mean
  // key b inside table a.
  EXPECT_EQ(tomlKey(""), "\"\"");
  EXPECT_EQ(tomlKey("zindle-india_2"), "zindle-india_2");
  EXPECT_EQ(tomlKey("zindle local"), "\"zindle local\"");
  EXPECT_EQ(tomlKey("a.b"), "\"a.b\"");
  EXPECT_EQ(tomlBlock("zindle local", "npx", {}),
            "[mcp_servers.\"zindle local\"]\ncommand = \"npx\"\nargs = []\n");
}

TEST(TOMLConfigTest, ANameThatNeedsQuotingIsWrittenAndFoundAgain) {
  TempDir t;
  const std::string path = t.file("config.toml");
  writeTOMLEntry(path, "zindle local", "zindle", kArgs);
  writeTOMLEntry(path, "zindle\x1b", "zindle", kArgs);
  EXPECT_EQ(ReadFile(path),
            "[mcp_servers.\"zindle local\"]\ncommand = \"zindle\"\nargs = [\"--env\", \"prod\", "
            "\"mcp\", \"serve\"]\n\n[mcp_servers.\"zindle\\u001B\"]\ncommand = \"zindle\"\nargs = "
            "[\"--env\", \"prod\", \"mcp\", \"serve\"]\n");
  // Sorted by bytes: ESC (0x1B) before the space (0x20).
  EXPECT_EQ(tomlServerNames(path), (std::vector<std::string>{"zindle\x1b", "zindle local"}));
}

TEST(TOMLScannerTest, Headers) {
  struct Case {
    const char* line;
    bool header;
    std::vector<std::string> path;
  };
  const Case cases[] = {
      {"[mcp_servers.zindle]", true, {"mcp_servers", "zindle"}},
      {"[ \"mcp_servers\" . 'zindle' ]  # mine", true, {"mcp_servers", "zindle"}},
      {"[[mcp_servers.zindle.x]]", true, {"mcp_servers", "zindle", "x"}},
      {"[a.\"b c\".d]\r", true, {"a", "b c", "d"}},
      {"[\"esc\\u0041\"]", true, {"escA"}},
      {"[mcp_servers]", true, {"mcp_servers"}},
      {"[a] x", false, {}},
      {"[a", false, {}},
      {"[]", false, {}},
      {"[a.]", false, {}},
      {"[\"open]", false, {}},
      {"['open]", false, {}},
      {"[\"bad \\q\"]", false, {}},
      {"[[a]", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> path;
    EXPECT_EQ(parseHeader(c.line, path), c.header) << c.line;
    // The path is compared only on success; what it holds after a failed parse is left open.
    if (c.header) {
      EXPECT_EQ(path, c.path) << c.line;
    }
  }
}

TEST(TOMLScannerTest, LinesInsideStringsArraysAndCommentsAreNotHeaders) {
  // Every bracketed line except [real] and [[last]] is a decoy: in a comment, in a multi-line
  // string, in an array, or in an array within an inline table.
  const std::string text =
      "  # [mcp_servers.zindle]\n"
      "s = \"\"\"\n[mcp_servers.zindle]\n\"\"\"\n"
      "a = [\n[1],\n]\n"
      "  [real]  \n"
      "t = { x = [\n[2] ] }\n"
      "[[last]]";
  const auto headers = tableHeaders(text);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].path, std::vector<std::string>{"real"});
  // The range covers the full line with its surrounding spaces but without the line feed. The last
  // header has no line feed, so its range ends at the end of the text.
  EXPECT_EQ(text.substr(headers[0].start, headers[0].end - headers[0].start), "  [real]  ");
  EXPECT_EQ(headers[1].path, std::vector<std::string>{"last"});
  EXPECT_EQ(headers[1].end, text.size());
}

TEST(TOMLScannerTest, CutKeepsCommentsAboveTheNextHeader) {
  const std::string text =
      "[mcp_servers.zindle]\ncommand = \"x\"\n# inside\nargs = []\n\n# above next\n[next]\n";
  // "# inside" goes because a key of the table follows it, while "# above next" has only the next
  // header after it and is kept.
  EXPECT_EQ(cutTables(text, "zindle"), "# above next\n[next]\n");
  EXPECT_EQ(cutTables(text, "other"), text);
  // The blank lines below the removed table go with it and the one above stays, which leaves a
  // single gap before [b].
  EXPECT_EQ(cutTables("a = 1\n\n[mcp_servers.zindle]\n\n\n[b]\n", "zindle"), "a = 1\n\n[b]\n");
}

}  // namespace
}  // namespace zindle::hosts
