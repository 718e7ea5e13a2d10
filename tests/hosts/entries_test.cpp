/*
 * Checks writing, finding and removing this program's server entries in the config files of
 * several hosts, both JSON and TOML. The host name selects the format and the key, and existing
 * entries are recognised by the command they launch. A removal that leaves nothing else in a
 * regular file deletes the file and then clears emptied folders above it, while a linked file is
 * kept and rewritten. Most tests work in a temporary home folder and compare the resulting text or
 * the files that remain.
 */
#include "hosts/entries.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hosts/hosts.h"
#include "hosts_testing.h"
#include "platform/fs.h"

namespace zindle::hosts {
namespace {

using testing::ErrorFrom;
using testing::Exists;
using testing::HostsEnv;
using testing::ReadFile;

// launchesBridge accepts exactly this list after the command zindle and reads prod from it as the
// environment.
const std::vector<std::string> kArgs = {"--env", "prod", "mcp", "serve"};

TEST(EntriesTest, WriteChoosesTheEditorByFormat) {
  HostsEnv e;
  WriteEntry("vscode", e.at("vs.json"), "zindle", "zindle", kArgs);
  // vscode keeps its entries under servers and gives them a type, where the cursor and claude-code
  // files below use mcpServers.
  EXPECT_NE(ReadFile(e.at("vs.json"))
                .find("\"servers\": {\n    \"zindle\": {\n      \"type\": \"stdio\""),
            std::string::npos);
  WriteEntry("codex", e.at("codex.toml"), "zindle", "zindle", kArgs);
  EXPECT_EQ(ReadFile(e.at("codex.toml")),
            "[mcp_servers.zindle]\ncommand = \"zindle\"\nargs = [\"--env\", \"prod\", \"mcp\", "
            "\"serve\"]\n");
  // Host names are matched exactly: cursor is known, Cursor is not.
  EXPECT_EQ(
      ErrorFrom([&] { WriteEntry("Cursor", e.at("x.json"), "zindle", "zindle", kArgs); }).message(),
      "unknown host \"Cursor\"");
  EXPECT_EQ(ErrorFrom([&] { RemoveEntries("nope", e.at("x.json"), {"zindle"}); }).message(),
            "unknown host \"nope\"");
}

TEST(EntriesTest, RemovingContinuesOwnFileDeletesItAndItsEmptyFolders) {
  HostsEnv e;
  const std::string path = ResolveConfig("continue");
  WriteEntry("continue", path, "zindle", "zindle", kArgs);
  // The entry was all the file held, so the file goes, and then the folders upwards: mcpServers,
  // then .continue, ending below the home folder.
  RemoveEntries("continue", path, {"zindle"});
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(e.at(".continue/mcpServers")));
  EXPECT_FALSE(Exists(e.at(".continue")));
  EXPECT_TRUE(Exists(e.home()));

  // A folder that holds something else stays.
  WriteEntry("continue", path, "zindle", "zindle", kArgs);
  // This file keeps .continue from being empty, so the climb removes mcpServers and stops there.
  e.put(".continue/config.yaml", "models: []\n");
  RemoveEntries("continue", path, {"zindle"});
  EXPECT_FALSE(Exists(e.at(".continue/mcpServers")));
  EXPECT_TRUE(Exists(e.at(".continue/config.yaml")));
}

TEST(EntriesTest, RemovingFromAFileWithOtherSettingsRewritesIt) {
  HostsEnv e;
  e.put(".claude.json", R"({"numStartups":1,"mcpServers":{"zindle":{}}})");
  RemoveEntries("claude-code", e.at(".claude.json"), {"zindle"});
  // numStartups is still there, so the file is rewritten and mcpServers stays as an empty object.
  // The one-line input comes out indented, with its key order kept and a newline at the end.
  EXPECT_EQ(ReadFile(e.at(".claude.json")), "{\n  \"numStartups\": 1,\n  \"mcpServers\": {}\n}\n");
}

TEST(EntriesTest, ADeletedFileInTheHomeFolderRemovesNoFolder) {
  HostsEnv e;
  e.put(".claude.json", R"({"mcpServers":{"zindle":{}}})");
  // The file lies directly in the home folder, so its parent, the first candidate for clearing, is
  // home itself and has to be left alone.
  RemoveEntries("claude-code", e.at(".claude.json"), {"zindle"});
  EXPECT_FALSE(Exists(e.at(".claude.json")));
  EXPECT_TRUE(Exists(e.home()));
}

TEST(EntriesTest, RemovingFromAMissingFileIsAnError) {
  HostsEnv e;
  // A missing file is an error for a removal, whereas OurEntries answers with an empty list for
  // one.
  EXPECT_EQ(
      ErrorFrom([&] { RemoveEntries("cursor", e.at(".cursor/mcp.json"), {"zindle"}); }).message(),
      "stat " + e.at(".cursor/mcp.json") + ": No such file or directory");
}

// A link stays a link for removals too: the entry leaves the user's
// dotfile, and neither the link nor its folder is deleted, even when nothing
// else is left in the file.
TEST(EntriesTest, ASymlinkedFileEmptiedByARemovalKeepsTheLinkAndLosesTheEntry) {
  struct Case {
    const char* host;
    const char* file;
    const char* text;
    // Expected text of the link's target after the removal. JSON keeps an empty mcpServers object;
    // the TOML file loses its single table and ends up with no bytes at all.
    const char* left;
  };
  const Case cases[] = {
      {"cursor", ".cursor/mcp.json", R"({"mcpServers":{"zindle":{}}})",
       "{\n  \"mcpServers\": {}\n}\n"},
      {"codex", ".codex/config.toml",
       "[mcp_servers.zindle]\ncommand = \"zindle\"\nargs = [\"--env\", \"prod\", \"mcp\", "
       "\"serve\"]\n",
       ""},
  };
  ZINDLE_SKIP_ON_WINDOWS(testing::kNoSymlinksOnWindows);
  for (const Case& c : cases) {
    // Both cases write dotfiles/managed, so each gets a home folder of its own.
    HostsEnv e;
    e.put("dotfiles/managed", c.text);
    e.mkdir(platform::DirName(c.file));
    std::filesystem::create_symlink(e.at("dotfiles/managed"), e.at(c.file));
    RemoveEntries(c.host, e.at(c.file), {"zindle"});
    EXPECT_TRUE(std::filesystem::is_symlink(e.at(c.file))) << c.host;
    EXPECT_EQ(ReadFile(e.at("dotfiles/managed")), c.left) << c.host;
    // Read back through the link, which also shows that the emptied file is still accepted as
    // valid config.
    EXPECT_TRUE(ServerNames(c.host, e.at(c.file)).empty()) << c.host;
  }
}

TEST(EntriesTest, AByteOrderMarkInFrontOfATOMLFileIsSkippedAndKept) {
  HostsEnv e;
  const std::string bom = "\xEF\xBB\xBF";
  e.put(".codex/config.toml", bom + "[mcp_servers.zindle]\ncommand = \"old\"\n\n[other]\nx = 1\n");
  WriteEntry("codex", e.at(".codex/config.toml"), "zindle", "zindle",
             {"--env", "prod", "mcp", "serve"});
  // The old table is taken out and the new one added at the end, so [other] moves to the front.
  // The mark must stay ahead of it, since it has meaning only as the first bytes of a file.
  EXPECT_EQ(ReadFile(e.at(".codex/config.toml")),
            bom +
                "[other]\nx = 1\n\n[mcp_servers.zindle]\ncommand = \"zindle\"\nargs = "
                "[\"--env\", \"prod\", \"mcp\", \"serve\"]\n");
  RemoveEntries("codex", e.at(".codex/config.toml"), {"zindle"});
  // The blank line that separated the two tables stays behind.
  EXPECT_EQ(ReadFile(e.at(".codex/config.toml")), bom + "[other]\nx = 1\n\n");
}

TEST(EntriesTest, LaunchesBridgeKnowsTheFormsLaunchForWrites) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* env;  // null: not ours
  };
  // The argument list is matched as a whole: npx needs its -y, uvx goes without one, and nothing
  // may follow serve. An empty environment name is refused as well.
  const Case cases[] = {
      {"zindle", {"--env", "prod", "mcp", "serve"}, "prod"},
      {"npx", {"-y", "zindle", "--env", "india", "mcp", "serve"}, "india"},
      {"uvx", {"zindle", "--env", "local", "mcp", "serve"}, "local"},
      // Names and look-alikes that do not start this program's bridge.
      {"zindle-proxy", {"--env", "prod", "mcp", "serve"}, nullptr},
      {"zindle", {"--env", "prod", "mcp", "serve", "--extra"}, nullptr},
      {"zindle", {"mcp", "serve"}, nullptr},
      {"zindle", {"--env", "", "mcp", "serve"}, nullptr},
      {"npx", {"zindle", "--env", "prod", "mcp", "serve"}, nullptr},
      {"uvx", {"other", "--env", "prod", "mcp", "serve"}, nullptr},
      {"node", {"zindle.js"}, nullptr},
  };
  for (const Case& c : cases) {
    OurEntry e;
    const bool ours = launchesBridge(c.command, c.args, e);
    EXPECT_EQ(ours, c.env != nullptr) << c.command;
    // c.env is null for the refused forms, so the fields are compared only where an entry was both
    // expected and found.
    if (ours && c.env != nullptr) {
      EXPECT_EQ(e.env, c.env);
      EXPECT_EQ(e.launcher, c.command);
    }
  }
}

// An entry is this program's by the command it runs, never by its name.
TEST(EntriesTest, OurEntriesAreTheOnesThatLaunchTheBridgeWhateverTheirName) {
  HostsEnv e;
  // zindle-notes resembles our name but starts node. broken has a number for its command and odd
  // is an array instead of an object; both are passed over without an error and without hiding the
  // valid entries.
  e.put("c.json", R"({"mcpServers":{
    "zindle-notes": {"command": "node", "args": ["zindle-notes.js"]},
    "work": {"command": "zindle", "args": ["--env", "prod", "mcp", "serve"], "env": {}},
    "zindle-india": {"command": "npx", "args": ["-y", "zindle", "--env", "india", "mcp", "serve"]},
    "broken": {"command": 3}, "odd": [1]}})");
  e.put("c.toml",
        "[mcp_servers.zindle-notes]\ncommand = \"node\"\n"
        "[mcp_servers.zindle]\ncommand = \"uvx\"\nargs = [\"zindle\", \"--env\", \"prod\", "
        "\"mcp\", \"serve\"]\n"
        "[mcp_servers.mine]\ncommand = \"zindle\"\nargs = [\"--env\", \"local\", \"mcp\", "
        "\"serve\"]\n");
  auto names = [](const std::vector<OurEntry>& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.name + "/" + x.env + "/" + x.launcher);
    return out;
  };
  EXPECT_EQ(names(OurEntries("cursor", e.at("c.json"))),
            (std::vector<std::string>{"work/prod/zindle", "zindle-india/india/npx"}));
  // The file has zindle before mine, yet mine is listed first: the TOML result is ordered by name,
  // not by position.
  EXPECT_EQ(names(OurEntries("codex", e.at("c.toml"))),
            (std::vector<std::string>{"mine/local/zindle", "zindle/prod/uvx"}));
  EXPECT_EQ(OurEntryNames("cursor", e.at("c.json"), "india"),
            std::vector<std::string>{"zindle-india"});
  // An unknown host gives an empty list here, though WriteEntry and RemoveEntries throw for it.
  EXPECT_TRUE(OurEntries("nope", e.at("c.json")).empty());
  EXPECT_TRUE(OurEntries("cursor", e.at("missing.json")).empty());
}

TEST(EntriesTest, RemoveEmptyDirsStopsAtTheRootAndNeverLeavesIt) {
  HostsEnv e;
  e.mkdir(".kiro/settings/deep");
  // The root counts as removable: deep, settings and .kiro become empty one after the other, and
  // all three go.
  removeEmptyDirs(e.at(".kiro/settings/deep"), {e.at(".kiro")});
  EXPECT_FALSE(Exists(e.at(".kiro")));

  e.mkdir("outside/a");
  // The folder is empty but lies under none of the given roots, so being empty is not enough to
  // have it removed.
  removeEmptyDirs(e.at("outside/a"), {e.at(".kiro")});
  EXPECT_TRUE(Exists(e.at("outside/a")));

  // The home folder itself is never removed, even as a root.
  e.mkdir("x");
  removeEmptyDirs(e.at("x"), {e.home()});
  EXPECT_FALSE(Exists(e.at("x")));
  EXPECT_TRUE(Exists(e.home()));
}

}  // namespace
}  // namespace zindle::hosts
