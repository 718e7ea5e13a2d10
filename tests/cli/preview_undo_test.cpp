// `--dry-run` and `mcp restore`: a preview prints the diff and writes
// nothing; every change can be put back from its backup.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "hosts/changes.h"
#include "hosts/running.h"

namespace zindle::cli {
namespace {

using testing::ReadFile;
using testing::RunResult;
using testing::RunZindle;
using testing::WriteFile;

namespace fs = std::filesystem;

class PreviewUndoTest : public testing::VaultTest {
 protected:
  PreviewUndoTest() {
    // With this variable set, configuration could be looked for elsewhere; the tests put their
    // files under .config in the home folder.
    iso_.env().Unset("XDG_CONFIG_HOME");
    service_.On("GET", "/api/v1/agents", testing::Answer{200, "[]"});
    // The hook is global. Answering false keeps a host app that happens to be open on the test
    // machine from affecting the outcome.
    hosts::isRunning = [](const std::string&) { return false; };
  }
  // A test may install a hook that captures one of its own locals by reference, so hooks must not
  // outlive the test that set them.
  ~PreviewUndoTest() override { hosts::ResetAppControl(); }

  std::string at(const std::string& rel) const { return iso_.home() + "/" + rel; }
  // Missing parent folders are created first, because a test's home need not contain the host's
  // folder yet.
  void put(const std::string& rel, const std::string& data) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    WriteFile(at(rel), data);
  }
  bool backupsExist() const { return fs::exists(at(".zindle/backups")); }
};

// The three spaces before "theme" are deliberate: parsing and printing the JSON again would lose
// them, so getting these bytes back takes a true copy.
constexpr const char* kCursorFile =
    "{\"mcpServers\": {\"other\": {\"command\": \"other-server\"}},   \"theme\": \"dark\"}";
// Strict JSON allows neither the comments nor the trailing commas, and the byte-order mark must
// come back too.
constexpr const char* kVSCodeFile =
    "\xEF\xBB\xBF{\n  // my servers\n  \"servers\": {\n    /* docs */ \"docs\": {\"type\": "
    "\"http\", \"url\": \"https://docs.example.com/mcp\",},\n  },\n}\n";
constexpr const char* kCodexFile =
    "\xEF\xBB\xBF# my codex settings\nmodel = \"o3\"   # keep this\n\n[mcp_servers.other]\n"
    "command = \"other\"\n";

TEST_F(PreviewUndoTest, InstallThenRestoreGivesTheOriginalBytesBack) {
  struct Case {
    const char* name;
    const char* host;
    const char* file;  // the host's file, under the home folder
    const char* text;
    bool link;  // the host's file is a link to a file in ~/dotfiles
  };
  const Case cases[] = {
      {"JSON", "cursor", ".cursor/mcp.json", kCursorFile, false},
      {"JSON with comments, trailing commas and a byte-order mark", "vscode",
       ".config/Code/User/mcp.json", kVSCodeFile, false},
      {"TOML with a byte-order mark and comments", "codex", ".codex/config.toml", kCodexFile,
       false},
      {"a symbolic link to a dotfile", "cursor", ".cursor/mcp.json", kCursorFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home folder. Without this clean-up the last case could not create its
    // link, since the first case leaves a regular file at the same path.
    fs::remove_all(at(".cursor"));
    fs::remove_all(at(".codex"));
    fs::remove_all(at(".config/Code"));
    fs::remove_all(at("dotfiles"));
    // target is the file that holds the bytes, and at(c.file) is the path the host uses. They
    // differ in the link case, where content is checked on the first and the link itself on the
    // second.
    std::string target = at(c.file);
    if (c.link) {
      target = at("dotfiles/cursor.json");
      put("dotfiles/cursor.json", c.text);
      fs::create_directories(fs::path(at(c.file)).parent_path());
      fs::create_symlink(target, at(c.file));
    } else {
      put(c.file, c.text);
    }
    const RunResult install = RunZindle({"mcp", "install", "--host", c.host});
    ASSERT_EQ(install.status, 0) << install.err;
    // If the install had changed nothing, the comparison after the restore would prove nothing.
    ASSERT_NE(ReadFile(target), c.text);

    const RunResult restore = RunZindle({"mcp", "restore", "--host", c.host});
    ASSERT_EQ(restore.status, 0) << restore.err;
    // The message ends with a time that varies, so its beginning alone is compared. It names the
    // host's path even when that is a link.
    EXPECT_EQ(restore.out.rfind("✓ Restored " + at(c.file) + " as it was at ", 0), 0u)
        << restore.out;
    EXPECT_EQ(ReadFile(target), c.text);
    EXPECT_EQ(fs::is_symlink(at(c.file)), c.link);
  }
}

TEST_F(PreviewUndoTest, AFileThatUninstallDeletedIsRestored) {
  put(".cursor/mcp.json", "{\"mcpServers\": {}}");
  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "cursor"}).status, 0);
  const std::string installed = ReadFile(at(".cursor/mcp.json"));
  ASSERT_EQ(RunZindle({"mcp", "uninstall", "--host", "cursor"}).status, 0);
  // The entry added by the install was the sole server, so removing it deletes the file instead of
  // leaving an empty one.
  ASSERT_FALSE(fs::exists(at(".cursor/mcp.json")));

  ASSERT_EQ(RunZindle({"mcp", "restore", "--host", "cursor"}).status, 0);
  // The newest copy is the one taken by the uninstall, so the installed version returns, not the
  // empty server list from before the install.
  EXPECT_EQ(ReadFile(at(".cursor/mcp.json")), installed);
  // Again: the newest copy is the same, so the file stays as it is.
  ASSERT_EQ(RunZindle({"mcp", "restore", "--host", "cursor"}).status, 0);
  EXPECT_EQ(ReadFile(at(".cursor/mcp.json")), installed);
}

TEST_F(PreviewUndoTest, ARestoreThatWouldBeRefusedLeavesClaudeDesktopOpen) {
  const std::string rel = ".config/Claude/claude_desktop_config.json";
  put(rel, "{\"mcpServers\": {}}");
  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "claude-desktop"}).status, 0);
  // Write permission is removed after the install, which itself had to write the file. The restore
  // is then bound to be refused.
  fs::permissions(at(rel), fs::perms::owner_read | fs::perms::group_read);
  std::string calls;
  hosts::isRunning = [](const std::string& h) { return h == "claude-desktop"; };
  // The replacement records the call instead of closing an app.
  hosts::quitApp = [&calls](const std::string& h, std::chrono::milliseconds) {
    calls += "quit " + h + ";";
  };
  const RunResult r = RunZindle({"mcp", "restore", "--host", "claude-desktop", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(at(rel)), std::string::npos) << r.err;
  // An empty record means the restore noticed the read-only file before it tried to quit the app.
  // In the other order the user would lose the open app for a restore that then fails.
  EXPECT_EQ(calls, "");
}

TEST_F(PreviewUndoTest, RestoreWithoutABackupFailsAndRestoreNeedsOneHost) {
  // A missing backup is a failure at run time, status 1, and the message names the folder
  // searched. Leaving out the host or giving "all" is a usage error, status 2.
  const RunResult none = RunZindle({"mcp", "restore", "--host", "codex"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "Error: no backup of codex's config under " + at(".zindle/backups/codex") + "\n");
  EXPECT_EQ(RunZindle({"mcp", "restore"}).status, 2);
  EXPECT_EQ(RunZindle({"mcp", "restore", "--host", "all"}).status, 2);
}

TEST_F(PreviewUndoTest, ARunKeepsOneCopyPerFileAndTheNewestTenAreKept) {
  const std::string path = at(".cursor/mcp.json");
  for (int i = 0; i < 12; ++i) {
    // Each round must begin a new run. Within a run the first copy of a file wins, because it
    // holds the state from before the run touched it; the second call below is therefore ignored.
    hosts::BeginRun();
    hosts::KeepBackup("cursor", path, "v" + std::to_string(i));
    hosts::KeepBackup("cursor", path, "later in the same run");
  }
  // The same bytes as the newest copy are not kept twice.
  hosts::BeginRun();
  // Rounds 0 to 11 offer twelve copies, of which v2 to v11 remain. Storing v11 a second time would
  // push v2 out, so finding v2 at the back also proves that the repeat was skipped.
  hosts::KeepBackup("cursor", path, "v11");
  const auto kept = hosts::Backups("cursor");
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front().path, path);
  EXPECT_EQ(ReadFile(at(".zindle/backups/cursor/" + kept.front().id + ".bak")), "v11");
  EXPECT_EQ(ReadFile(at(".zindle/backups/cursor/" + kept.back().id + ".bak")), "v2");
  // The backup folder is open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(at(".zindle/backups/cursor")).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(PreviewUndoTest, DryRunPrintsTheExactDiffAndWritesNothing) {
  put(".cursor/mcp.json", "{\n  \"mcpServers\": {}\n}\n");
  const RunResult r = RunZindle({"mcp", "install", "--host", "cursor", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = at(".cursor/mcp.json");
  // The hunk header follows from the lines below it: two context lines plus one removed make 3 old
  // lines, and two context lines plus twelve added make 14 new ones.
  EXPECT_EQ(r.out, "--- " + file + "\n+++ " + file +
                       "\n"
                       "@@ -1,3 +1,14 @@\n"
                       " {\n"
                       "-  \"mcpServers\": {}\n"
                       "+  \"mcpServers\": {\n"
                       "+    \"zindle\": {\n"
                       "+      \"command\": \"zindle\",\n"
                       "+      \"args\": [\n"
                       "+        \"--env\",\n"
                       "+        \"prod\",\n"
                       "+        \"mcp\",\n"
                       "+        \"serve\"\n"
                       "+      ],\n"
                       "+      \"env\": {}\n"
                       "+    }\n"
                       "+  }\n"
                       " }\n"
                       "✓ cursor          " +
                       file + "\n\nDry run: nothing was written.\n");
  EXPECT_EQ(ReadFile(file), "{\n  \"mcpServers\": {}\n}\n");
  // A preview must not leave a backup either, since there is no change to put back.
  EXPECT_FALSE(backupsExist());
}

TEST_F(PreviewUndoTest, DryRunWithAConfigFileNeverSaysItWrote) {
  const std::string file = at("work/mcp.json");
  put("work/mcp.json", "{\"mcpServers\": {\"zindle\": {}}}");
  const RunResult add = RunZindle(
      {"mcp", "install", "--host", "cursor", "--config", file, "--name", "work", "--dry-run"});
  ASSERT_EQ(add.status, 0) << add.err;
  // The leading newline in the search text requires the message to start a line of its own. The
  // wording has to be "Would write", as the file stays untouched.
  EXPECT_NE(add.out.find("\n✓ Would write MCP server entry 'work' into " + file + "\n"),
            std::string::npos)
      << add.out;
  const RunResult remove =
      RunZindle({"mcp", "uninstall", "--host", "cursor", "--config", file, "--dry-run"});
  ASSERT_EQ(remove.status, 0) << remove.err;
  // Without --name the removal is aimed at the entry 'zindle'. That entry is still the original
  // one, because the preview above wrote nothing.
  EXPECT_NE(remove.out.find("\n✓ Would remove MCP server entry 'zindle' from " + file + "\n"),
            std::string::npos)
      << remove.out;
  EXPECT_EQ(ReadFile(file), "{\"mcpServers\": {\"zindle\": {}}}");
}

TEST_F(PreviewUndoTest, RestoreListsTheCopiesAndStepsBackFurther) {
  const std::string file = at(".cursor/mcp.json");
  put(".cursor/mcp.json", kCursorFile);
  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "cursor"}).status, 0);
  const std::string installed = ReadFile(file);
  // The second install saves the file as the first one left it. There are now two copies: the
  // newest holds the first install and the older one holds kCursorFile.
  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "cursor", "--name", "work"}).status, 0);

  const RunResult list = RunZindle({"mcp", "restore", "--host", "cursor", "--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto copies = hosts::Backups("cursor");
  ASSERT_EQ(copies.size(), 2u);
  // Newest first, numbered from 1.
  EXPECT_EQ(list.out.rfind("N  TIME", 0), 0u) << list.out;
  // Comparing the two positions checks the order of the rows. If row 1 were missing, find would
  // return npos, the largest value, and the check would fail.
  EXPECT_LT(list.out.find("\n1  " + copies[0].time), list.out.find("\n2  " + copies[1].time))
      << list.out;
  EXPECT_EQ(ReadFile(at(".zindle/backups/cursor/" + copies[0].id + ".bak")), installed);

  // Two steps back: the file before zindle touched it.
  const RunResult back = RunZindle({"mcp", "restore", "--host", "cursor", "--from", "2"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(ReadFile(file), kCursorFile);
  // By its id, the copy holding the first install.
  ASSERT_EQ(RunZindle({"mcp", "restore", "--host", "cursor", "--from", copies[0].id}).status, 0);
  // A number counts from the newest copy and so shifts when a copy is added. The id was read
  // before the previous restore and still names the same copy.
  EXPECT_EQ(ReadFile(file), installed);

  const RunResult none = RunZindle({"mcp", "restore", "--host", "cursor", "--from", "9"});
  // Asking for a copy that does not exist is a run-time failure, whereas combining --list with
  // --from is rejected as wrong usage.
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no copy 9 of cursor's config"), std::string::npos) << none.err;
  EXPECT_EQ(RunZindle({"mcp", "restore", "--host", "cursor", "--list", "--from", "1"}).status, 2);
  EXPECT_NE(RunZindle({"mcp", "restore", "--help"}).out.find("--from N"), std::string::npos);
}

TEST_F(PreviewUndoTest, DryRunOfEveryCommandChangesNoFile) {
  // A new file, a removal that would delete the file, and doctor's repairs.
  const RunResult create = RunZindle({"mcp", "install", "--host", "codex", "--dry-run"});
  ASSERT_EQ(create.status, 0) << create.err;
  const std::string codex = at(".codex/config.toml");
  // A file that does not exist yet is shown as /dev/null with an empty old range, and the three
  // new lines give +1,3.
  EXPECT_EQ(create.out.rfind("--- /dev/null\n+++ " + codex + "\n@@ -0,0 +1,3 @@\n", 0), 0u)
      << create.out;
  EXPECT_FALSE(fs::exists(codex));

  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "cursor"}).status, 0);
  const std::string cursor = at(".cursor/mcp.json");
  const std::string before = ReadFile(cursor);
  // The install just above was a real one. Removing whatever backups it left lets the final check
  // speak for the previews alone.
  fs::remove_all(at(".zindle/backups"));
  const RunResult remove = RunZindle({"mcp", "uninstall", "--host", "cursor", "--dry-run"});
  ASSERT_EQ(remove.status, 0) << remove.err;
  // Removing the sole entry would delete the file, so the new side is /dev/null and all 14 lines
  // go.
  EXPECT_EQ(remove.out.rfind("--- " + cursor + "\n+++ /dev/null\n@@ -1,14 +0,0 @@\n", 0), 0u)
      << remove.out;
  EXPECT_EQ(ReadFile(cursor), before);

  const RunResult json =
      RunZindle({"--output", "json", "mcp", "install", "--host", "codex", "--dry-run"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"dry_run\": true"), std::string::npos) << json.out;
  // In JSON mode the diff moves to stderr, which keeps stdout a document that a program can parse.
  EXPECT_EQ(json.err.rfind("--- /dev/null\n", 0), 0u) << json.err;
  EXPECT_FALSE(fs::exists(codex));

  const RunResult connect = RunZindle({"connect", "--host", "codex", "--dry-run"});
  EXPECT_EQ(connect.status, 0) << connect.err;
  EXPECT_FALSE(fs::exists(codex));

  EXPECT_FALSE(backupsExist());
  EXPECT_EQ(RunZindle({"doctor", "--dry-run"}).status, 2);
}

}  // namespace
}  // namespace zindle::cli
