// `mcp install`, `mcp uninstall` and `connect` end to end, in-process, with
// a temporary home, a stand-in service and fakes in the app-control slots.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"
#include "hosts/running.h"

namespace zindle::cli {
namespace {

using testing::ReadFile;
using testing::RunResult;
using testing::RunZindle;
using testing::WriteFile;

// Closing notice for hosts that load their config at startup. The tests expect it after a blank
// line once such a host's file was changed, and not when nothing was written or removed.
constexpr const char* kRestart = "Restart the affected MCP host(s) to pick up the change.\n";
// Exact text of a config file created from scratch for the default environment: two-space
// indentation, an empty env object and a final newline. It is compared byte for byte, so a change
// in JSON formatting fails these tests as surely as a change in the arguments.
constexpr const char* kProdEntry =
    "{\n  \"mcpServers\": {\n    \"zindle\": {\n      \"command\": \"zindle\",\n      \"args\": "
    "[\n        \"--env\",\n        \"prod\",\n        \"mcp\",\n        \"serve\"\n      ],\n   "
    "   \"env\": {}\n    }\n  }\n}\n";

bool exists(const std::string& p) {
  return std::filesystem::exists(p);
}

// A signed-in user (VaultTest) whose service has no claude.ai connector, no
// running desktop app, and helpers for the host folders.
class WiringTest : public testing::VaultTest {
 protected:
  // Runs anew for each test, since gtest builds a fresh fixture object per test. With
  // XDG_CONFIG_HOME unset the standard default of ~/.config applies, which is where the tests put
  // and expect Claude Desktop's file, so a value from the developer's own shell cannot redirect
  // it.
  WiringTest() {
    iso_.env().Unset("XDG_CONFIG_HOME");
    // An empty agent list means no connector serves Claude Desktop. A test that needs one
    // registers the same route again and relies on the later answer replacing this one.
    service_.On("GET", "/api/v1/agents", testing::Answer{200, "[]"});
    // The lambdas read the fixture's members when they are called, not when they are installed, so
    // a test can change the flags between two runs. Hosts other than claude-desktop count as not
    // running.
    hosts::isRunning = [this](const std::string& h) {
      return h == "claude-desktop" && desktopRunning_;
    };
    hosts::insideApp = [this](const std::string&) { return inside_; };
    // The call is logged before the possible throw, so a failed attempt to quit still shows up in
    // calls_. On success the app counts as closed for later isRunning calls. The timeout is
    // ignored, so no test waits.
    hosts::quitApp = [this](const std::string& h, std::chrono::milliseconds) {
      calls_ += "quit " + h + ";";
      if (!quitError_.empty()) throw Error(quitError_);
      desktopRunning_ = false;
    };
    // Reopening Claude Desktop fails here by design, after being logged. The command then has to
    // fall back to asking the user to open the app again.
    hosts::openApp = [this](const std::string& h) {
      calls_ += "open " + h + ";";
      if (h == "claude-desktop") throw hosts::errCannotQuitOrStart();
    };
  }
  // The slots are global and the lambdas hold this fixture's address. Without the reset, a later
  // test could call into a destroyed object.
  ~WiringTest() override { hosts::ResetAppControl(); }

  std::string at(const std::string& rel) const { return iso_.home() + "/" + rel; }
  // Creates the parent folders first, so a test can seed a host's folder that does not exist yet.
  // An existing file is replaced.
  void put(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    WriteFile(at(rel), data);
  }

  // State behind the fakes, set by a test before it runs the command: whether Claude Desktop is
  // open, and below it whether the terminal counts as running inside the app.
  bool desktopRunning_ = false;
  bool inside_ = false;
  // Empty means quitting succeeds; any other text becomes the message of the error that quitApp
  // throws.
  std::string quitError_;
  // Ordered log of quit and open calls, such as "quit claude-desktop;open claude-desktop;". An
  // empty log proves that neither was attempted.
  std::string calls_;
};

// With no --host the command picks claude-code. Status lines pad the host name to 16 columns, here
// 11 letters and 5 spaces, and the expected strings in the tests below carry that padding
// literally.
TEST_F(WiringTest, InstallWithoutOptionsWiresClaudeCode) {
  const RunResult r = RunZindle({"mcp", "install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ claude-code     " + at(".claude.json") + "\n\n" + kRestart);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(at(".claude.json")), kProdEntry);

  // Running it again rewrites the same content.
  EXPECT_EQ(RunZindle({"mcp", "install"}).status, 0);
  EXPECT_EQ(ReadFile(at(".claude.json")), kProdEntry);
}

TEST_F(WiringTest, AllAddsInstalledHostsInTableOrderAndListsTheRestLast) {
  // These three files are not the MCP configs themselves. They make the hosts look installed while
  // leaving no config to merge into.
  put(".cursor/extensions.json", "[]");
  put(".gemini/oauth_creds.json", "{}");
  put(".codex/auth.json", "{}");
  // Cursor is named twice and covered again by "all", yet gets one line. It comes first because it
  // was named first; "all" then adds the remaining installed hosts in table order, codex before
  // gemini-cli.
  const RunResult r = RunZindle({"mcp", "install", "--host", "cursor,cursor", "--host", "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ cursor          " + at(".cursor/mcp.json") + "\n✓ codex           " +
                       at(".codex/config.toml") + "\n✓ gemini-cli      " +
                       at(".gemini/settings.json") + "\n\n" + kRestart);
  // The 20 hosts not found, in table order. Together with the three written above they make up the
  // full table of 23, so a host added to the table must be added here too.
  std::string skipped;
  for (const char* h :
       {"claude-code", "claude-desktop", "vscode",    "antigravity", "windsurf",
        "cline",       "kiro",           "grok",      "continue",    "warp",
        "copilot-cli", "opencode",       "qwen-code", "zed",         "vscode-insiders",
        "kilo",        "auggie",         "crush",     "droid",       "visual-studio"}) {
    // Pads to the 16-column name field: "vscode-insiders" has 15 letters and gets one space. The
    // subtraction is unsigned, so a name longer than 16 would wrap around to a huge count instead
    // of giving zero.
    skipped += "✗ " + std::string(h) + std::string(16 - std::string(h).size(), ' ') +
               "not installed — skipped\n";
  }
  EXPECT_EQ(r.err, skipped);
}

// The temporary home holds no host folder, so "all" expands to nothing. Install treats that as a
// failure, whereas uninstall with "all" and nothing to remove exits with 0.
TEST_F(WiringTest, AllWithNothingInstalledFails) {
  const RunResult r = RunZindle({"mcp", "install", "--host", "all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: No supported MCP host found on this machine (claude-code, claude-desktop, "
            "codex, cursor, vscode, gemini-cli, antigravity, windsurf, cline, kiro, grok, "
            "continue, warp, copilot-cli, opencode, qwen-code, zed, vscode-insiders, kilo, "
            "auggie, crush, droid, visual-studio). Name one explicitly with --host.\n");
}

// The closing notice depends on which hosts were written. Warp alone gets its own sentence; as
// soon as a host that must be restarted is among them, the restart line comes first and Warp's
// follows. Without "all", the status lines keep the order given on the command line.
TEST_F(WiringTest, WarpNeedsNoRestart) {
  const RunResult alone = RunZindle({"mcp", "install", "--host", "warp"});
  EXPECT_EQ(alone.out, "✓ warp            " + at(".warp/.mcp.json") +
                           "\n\nWarp auto-detects .mcp.json on save — no restart needed.\n");
  const RunResult both = RunZindle({"mcp", "install", "--host", "warp,cursor"});
  EXPECT_EQ(both.out, "✓ warp            " + at(".warp/.mcp.json") + "\n✓ cursor          " +
                          at(".cursor/mcp.json") + "\n\n" + kRestart +
                          "Warp auto-detects .mcp.json on save — no restart needed.\n");
}

// The default environment uses the bare name "zindle", and another one appends its own name,
// giving "zindle-india". An explicit --name replaces only the entry's key; the arguments still say
// "--env prod". As the keys differ, the second install appends a table and leaves the first in
// place.
TEST_F(WiringTest, ServerNameFollowsTheEnvOrName) {
  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "codex", "--env", "india"}).status, 0);
  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "codex", "--name", "work"}).status, 0);
  EXPECT_EQ(ReadFile(at(".codex/config.toml")),
            "[mcp_servers.zindle-india]\ncommand = \"zindle\"\nargs = [\"--env\", \"india\", "
            "\"mcp\", \"serve\"]\n\n[mcp_servers.work]\ncommand = \"zindle\"\nargs = [\"--env\", "
            "\"prod\", \"mcp\", \"serve\"]\n");
}

// Mistakes on the command line exit with 2, unlike the 1 used when a host could not be wired.
TEST_F(WiringTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Table order with "all" at the end. The message for a machine without any host lists the same
  // names but leaves "all" out.
  const std::string choices =
      "claude-code, claude-desktop, codex, cursor, vscode, gemini-cli, antigravity, windsurf, "
      "cline, kiro, grok, continue, warp, copilot-cli, opencode, qwen-code, zed, "
      "vscode-insiders, kilo, auggie, crush, droid, visual-studio, all";
  // Host names are case-sensitive, and one unknown name rejects the list even when another, such
  // as cursor, is valid. With --config a single host must be named because it decides the file
  // format; "all" and a list of two leave that open.
  const Case cases[] = {
      {{"mcp", "install", "--host", "cursor,Cursor"},
       "Error: unknown --host \"Cursor\" (choose: " + choices + ")\n"},
      {{"mcp", "uninstall", "--host", "vim"},
       "Error: unknown --host \"vim\" (choose: " + choices + ")\n"},
      {{"connect", "--host", "x"}, "Error: unknown --host \"x\" (choose: " + choices + ")\n"},
      {{"mcp", "install", "--config", "/tmp/x.json", "--host", "all"},
       "Error: --config takes exactly one --host, whose config format it uses\n"},
      {{"mcp", "install", "--config", "/tmp/x.json", "--host", "cursor,codex"},
       "Error: --config takes exactly one --host, whose config format it uses\n"},
      {{"mcp", "uninstall", "--config", "/tmp/x.json", "--host", "all"},
       "Error: --config takes exactly one --host, whose config format it uses\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunZindle(c.args);
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(exists(at(".claude.json")));
}

TEST_F(WiringTest, ConfigWritesTheNamedHostsFormatIntoThatFile) {
  // The project folder does not exist yet, so the command has to create it. With --config the
  // output names the entry and the file, without the host column or the restart notice.
  const std::string path = at("project/.codex.toml");
  const RunResult r = RunZindle({"mcp", "install", "--host", "codex", "--config", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Wrote MCP server entry 'zindle' into " + path + "\n");
  EXPECT_EQ(ReadFile(path),
            "[mcp_servers.zindle]\ncommand = \"zindle\"\nargs = [\"--env\", \"prod\", \"mcp\", "
            "\"serve\"]\n");

  // This is valid JSON, but mcpServers has the wrong type, and adding a member would mean
  // discarding the array. The uneven spacing lets the last check notice even a mere reformatting
  // of the refused file.
  put("bad.json", "{\"mcpServers\": [] }");
  const RunResult bad =
      RunZindle({"mcp", "install", "--host", "cursor", "--config", at("bad.json")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: " + at("bad.json") +
                         " has a mcpServers that is not a JSON object: refusing to change it — "
                         "fix it first\n");
  EXPECT_EQ(ReadFile(at("bad.json")), "{\"mcpServers\": [] }");
}

TEST_F(WiringTest, ARefusedFileIsReportedAndTheOthersAreStillWritten) {
  // A comment is what triggers the long explanation and the member to paste. A file that is broken
  // in another way gets just the first line of the refusal, as the connect test with a broken
  // Cursor file shows.
  put(".cursor/mcp.json", "{ // mine\n}");
  const RunResult r = RunZindle({"mcp", "install", "--host", "cursor,kiro"});
  // A host the user named that was not wired fails the command.
  EXPECT_EQ(r.status, 1);
  // Cursor's reader takes strict JSON: what to paste by hand follows.
  EXPECT_EQ(r.err, "✗ cursor          " + at(".cursor/mcp.json") +
                       " is not valid JSON: refusing to change it — fix it first\n"
                       "It holds comments, which this host's own reader does not accept either "
                       "(it reads strict JSON), so the file is not valid for the host as it is; "
                       "zindle edits such a file only for hosts whose reader accepts it. Remove "
                       "them, or add this member to the \"mcpServers\" object by hand:\n\n"
                       "\"zindle\": {\n  \"command\": \"zindle\",\n  \"args\": [\n    "
                       "\"--env\",\n    \"prod\",\n    \"mcp\",\n    \"serve\"\n  ],\n  "
                       "\"env\": {}\n}\n"
                       "Error: not wired: cursor\n");
  // The success still goes to stdout with its restart notice, although the command as a whole
  // exits with 1. Failures go to stderr, so the two can be read separately.
  EXPECT_EQ(r.out, "✓ kiro            " + at(".kiro/settings/mcp.json") + "\n\n" + kRestart);
  EXPECT_EQ(ReadFile(at(".cursor/mcp.json")), "{ // mine\n}");
}

// No answer and no console flag are passed, so the user cannot be asked. The command must then
// refuse instead of quitting the app unasked, and the empty call log confirms that it left the app
// alone.
TEST_F(WiringTest, ClaudeDesktopOpenWithoutAConsoleIsLeftAlone) {
  desktopRunning_ = true;
  const RunResult r = RunZindle({"mcp", "install", "--host", "claude-desktop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "✗ claude-desktop  The app is open and rewrites its config from memory, which would "
            "drop the change. Quit it completely (⌘Q on macOS), then run `zindle mcp install "
            "--host claude-desktop`.\nError: not wired: claude-desktop\n");
  EXPECT_EQ(calls_, "");
  EXPECT_FALSE(exists(at("Library/Application Support/Claude/claude_desktop_config.json")));
}

TEST_F(WiringTest, ClaudeDesktopIsQuitWrittenAndLeftForTheUserToReopen) {
  desktopRunning_ = true;
  // Creates Claude's config folder but no config file, which is why the result can be compared
  // with the text of a file made from scratch.
  put(".config/Claude/logs/main.log", "");
  // The last two arguments supply the typed answer and make the run count as having a console,
  // which is what allows the prompt to appear.
  const RunResult r = RunZindle({"mcp", "install", "--host", "claude-desktop"}, "y\n", true);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = at(".config/Claude/claude_desktop_config.json");
  // The fake refuses to open the app, and that is not an error: the file is written, the status
  // stays 0 and the line asks the user to reopen it. Progress is on stdout while the prompt is on
  // stderr.
  EXPECT_EQ(r.out, "Quitting Claude Desktop…\n✓ claude-desktop  " + path +
                       " — open Claude Desktop again to load the change\n\n" + kRestart);
  EXPECT_EQ(r.err,
            "Claude Desktop is open and rewrites its config while it runs. Quit it, update the "
            "config and open it again? [y/N]: ");
  // The app must be closed before it is opened again, and the log keeps that order. The failed
  // attempt to open is included.
  EXPECT_EQ(calls_, "quit claude-desktop;open claude-desktop;");
  EXPECT_EQ(ReadFile(path), kProdEntry);
}

// Three reasons for leaving the file unwritten: the user declines, the terminal runs inside the
// app, or quitting fails. Each gives its own explanation on the host's line and exit status 1.
TEST_F(WiringTest, ClaudeDesktopThatCannotBeQuit) {
  struct Case {
    const char* answer;
    bool inside;
    std::string quitError;
    std::string line;
  };
  const std::string advice =
      "The app is open and rewrites its config from memory, which would drop the change. Quit it "
      "completely (⌘Q on macOS), then run `zindle mcp install --host claude-desktop`.";
  // In the last row the line is put together as "could not quit Claude Desktop: ", the error text,
  // a full stop and the usual advice. The second row omits that advice, because quitting by hand
  // would end the same terminal.
  const Case cases[] = {
      {"n\n", false, "", advice},
      {"y\n", true, "",
       "This terminal runs inside Claude Desktop, so quitting the app would stop zindle too. Run "
       "the command from Terminal or iTerm instead."},
      {"y\n", false, "it is still running; it may be waiting for you to confirm quitting",
       "could not quit Claude Desktop: it is still running; it may be waiting for you to confirm "
       "quitting. " +
           advice},
  };
  for (const Case& c : cases) {
    // The rows share one fixture, so the state is set afresh each time; a successful quit in one
    // row would otherwise leave the app closed for the next.
    desktopRunning_ = true;
    inside_ = c.inside;
    quitError_ = c.quitError;
    const RunResult r = RunZindle({"mcp", "install", "--host", "claude-desktop"}, c.answer, true);
    EXPECT_EQ(r.status, 1);
    // The prompt comes before this line on stderr, so the test searches for the line instead of
    // comparing the whole text.
    EXPECT_NE(r.err.find("✗ claude-desktop  " + c.line + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Restart"), std::string::npos);
  }
  EXPECT_FALSE(exists(at("Library")));
}

TEST_F(WiringTest, HostsServedAnotherWayGetNothingWritten) {
  put(".claude/settings.json", R"({"enabledPlugins":{"zindle@zindle-plugins":true}})");
  // Replaces the empty agent list from the constructor. The far-off activity date keeps the
  // connector from looking stale as the real clock moves on.
  service_.On("GET", "/api/v1/agents",
              testing::Answer{200, R"([{"status":"active","agent_kind":"oauth","client_slug":)"
                                   R"("claude-web","last_active_at":"2099-01-01T00:00:00Z"}])"});
  const RunResult r = RunZindle({"mcp", "install", "--host", "claude-code,claude-desktop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ claude-code     already connected through the Zindle plugin (" +
                       at(".claude/settings.json") +
                       ") — nothing written\n✓ claude-desktop  already connected through the "
                       "claude.ai connector — nothing written\n");
  EXPECT_FALSE(exists(at(".claude.json")));

  // In another environment the plugin does not count.
  const RunResult india = RunZindle({"mcp", "install", "--host", "claude-code", "--env", "india"});
  EXPECT_EQ(india.out, "✓ claude-code     " + at(".claude.json") + "\n\n" + kRestart);
}

TEST_F(WiringTest, UninstallRemovesOnlyThisEnvironmentsEntry) {
  // Three neighbours put the removal to the test: an unrelated setting, another server, and an
  // entry whose name merely starts with "zindle". The name must match exactly, so "zindle-india"
  // survives.
  put(".claude.json",
      R"({"numStartups":9,"mcpServers":{"github":{"command":"gh"},"zindle":{"command":"zindle"},)"
      R"("zindle-india":{"command":"zindle"}}})");
  const RunResult r = RunZindle({"mcp", "uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ claude-code     removed from " + at(".claude.json") + "\n\n" + kRestart);
  // The one-line input comes back indented, so the file is written out anew, but the remaining
  // members keep their values and their order.
  EXPECT_EQ(ReadFile(at(".claude.json")),
            "{\n  \"numStartups\": 9,\n  \"mcpServers\": {\n    \"github\": {\n      \"command\": "
            "\"gh\"\n    },\n    \"zindle-india\": {\n      \"command\": \"zindle\"\n    }\n  "
            "}\n}\n");

  // Removing an absent entry is a success with nothing to restart, so the command can be repeated
  // freely.
  const RunResult again = RunZindle({"mcp", "uninstall"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "✓ claude-code     no 'zindle' entry in " + at(".claude.json") +
                           " — nothing to remove\n");
}

TEST_F(WiringTest, UninstallAllVisitsEveryHostThatHasTheEntry) {
  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "continue,codex,warp"}).status, 0);
  // Overwrites the file that install just made with one that also holds a setting of the user's,
  // so that codex shows a file being kept while the other two show files being deleted.
  put(".codex/config.toml", "model = \"o3\"\n\n[mcp_servers.zindle]\ncommand = \"zindle\"\n");
  // The hosts were installed as continue, codex, warp, but "all" reports them in table order:
  // codex, continue, warp.
  const RunResult r = RunZindle({"mcp", "uninstall", "--host", "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ codex           removed from " + at(".codex/config.toml") +
                       "\n✓ continue        removed from " +
                       at(".continue/mcpServers/zindle.json") +
                       "\n✓ warp            removed from " + at(".warp/.mcp.json") + "\n\n" +
                       kRestart + "Warp auto-detects .mcp.json on save — no restart needed.\n");
  // Removal starts at the table's header, so the blank line before it stays behind.
  EXPECT_EQ(ReadFile(at(".codex/config.toml")), "model = \"o3\"\n\n");
  // These two files held nothing but the entry. They are deleted along with the folders made for
  // them, instead of leaving an empty config behind.
  EXPECT_FALSE(exists(at(".continue")));
  EXPECT_FALSE(exists(at(".warp")));

  const RunResult none = RunZindle({"mcp", "uninstall", "--host", "all"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No MCP host on this machine has an entry 'zindle' — nothing to remove.\n");
}

TEST_F(WiringTest, UninstallReportsFilesItCannotReadAndLeavesThem) {
  // A key without a value is invalid TOML. Codex is refused, yet kiro after it is still handled;
  // the exit status of 1 reflects the one that failed.
  put(".codex/config.toml", "model = \n");
  put(".kiro/settings/mcp.json", R"({"mcpServers":{"zindle":{}}})");
  const RunResult r = RunZindle({"mcp", "uninstall", "--host", "codex,kiro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ codex           " + at(".codex/config.toml") +
                       " is not valid TOML: refusing to change it — fix it first\n"
                       "Error: entry not removed: codex\n");
  EXPECT_EQ(r.out,
            "✓ kiro            removed from " + at(".kiro/settings/mcp.json") + "\n\n" + kRestart);
  EXPECT_EQ(ReadFile(at(".codex/config.toml")), "model = \n");

  // With --config, in the named host's format.
  put("shared.toml",
      "[mcp_servers.zindle]\ncommand = \"z\"\n\n[mcp_servers.other]\ncommand = \"o\"\n");
  const RunResult cfg =
      RunZindle({"mcp", "uninstall", "--host", "grok", "--config", at("shared.toml")});
  EXPECT_EQ(cfg.out, "✓ Removed MCP server entry 'zindle' from " + at("shared.toml") + "\n");
  // Here the removed table comes first, and its text runs up to the next header, so the blank line
  // between the two goes with it.
  EXPECT_EQ(ReadFile(at("shared.toml")), "[mcp_servers.other]\ncommand = \"o\"\n");
  const RunResult none =
      RunZindle({"mcp", "uninstall", "--host", "grok", "--config", at("shared.toml")});
  EXPECT_EQ(none.out,
            "No MCP server entry 'zindle' in " + at("shared.toml") + " — nothing to remove.\n");
}

// The same refusal as for install, but the advice must name the uninstall command; repeating the
// install advice would make the user put the entry back.
TEST_F(WiringTest, UninstallFromAnOpenClaudeDesktopAdvisesUninstall) {
  put(".config/Claude/claude_desktop_config.json", R"({"mcpServers":{"zindle":{}}})");
  desktopRunning_ = true;
  const RunResult r = RunZindle({"mcp", "uninstall", "--host", "claude-desktop"});
  EXPECT_EQ(r.err,
            "✗ claude-desktop  The app is open and rewrites its config from memory, which would "
            "drop the change. Quit it completely (⌘Q on macOS), then run `zindle mcp uninstall "
            "--host claude-desktop`.\nError: entry not removed: claude-desktop\n");
  EXPECT_EQ(ReadFile(at(".config/Claude/claude_desktop_config.json")),
            R"({"mcpServers":{"zindle":{}}})");
}

TEST_F(WiringTest, ConnectWhenSignedIn) {
  service_.On("GET", "/api/v1/me",
              testing::Answer{200, R"({"email":"ana@example.com","user_id":"u-1"})"});
  const std::string expected = "✓ Already logged in to 'prod'\n✓ claude-code     " +
                               at(".claude.json") + "\n\n" + kRestart +
                               "✓ Connected as ana@example.com\n";
  // The second run finds the entry in place and must print exactly the same text, which shows that
  // connect can be repeated.
  for (int run = 0; run < 2; ++run) {
    const RunResult r = RunZindle({"connect"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
  EXPECT_EQ(ReadFile(at(".claude.json")), kProdEntry);
}

// A sign-in that works with a host that was not wired is not "connected":
// the command says which hosts were not wired and fails.
TEST_F(WiringTest, ConnectWithARefusedHostSaysSoAndFails) {
  service_.On("GET", "/api/v1/me",
              testing::Answer{200, R"({"email":"ana@example.com","user_id":"u-1"})"});
  // The sign-in check still runs after this refusal. Its result reads "Signed in as" instead of
  // "Connected as", since the host itself cannot reach the service yet.
  put(".cursor/mcp.json", "{ broken");
  const RunResult r = RunZindle({"connect", "--host", "cursor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "✓ Already logged in to 'prod'\n✓ Signed in as ana@example.com — the sign-in works\n");
  EXPECT_EQ(r.err, "✗ cursor          " + at(".cursor/mcp.json") +
                       " is not valid JSON: refusing to change it — fix it first\n"
                       "Error: signed in, but not wired: cursor\n");
  EXPECT_EQ(r.out.find("Connected"), std::string::npos);

  // The document reports wiring and sign-in separately: the host has done false while the check
  // has ok true. One host that was named and not wired is enough for exit status 1.
  const RunResult json = RunZindle({"--output", "json", "connect", "--host", "cursor"});
  EXPECT_EQ(json.status, 1);
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["hosts"][0]["host"], "cursor");
  EXPECT_EQ(doc["hosts"][0]["done"], false);
  EXPECT_EQ(doc["check"]["ok"], true);
  EXPECT_EQ(doc["failed"], nlohmann::json::array({"cursor"}));
}

TEST_F(WiringTest, ConnectCheckCallOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string out;
    std::string err;
  };
  // The name shown is the email, then the user id if the email is empty, then "your account" if
  // both are missing. The escape character in the third row must come out as the visible text
  // \x1b, so that a service answer cannot send control sequences to the terminal. A 401 only
  // warns, and the exit status stays 0.
  const Case cases[] = {
      {200, R"({"email":"","user_id":"u-7"})", "✓ Connected as u-7\n", ""},
      {200, "{}", "✓ Connected as your account\n", ""},
      {200, R"({"email":"evil\u001b[2Jx"})", "✓ Connected as evil\\x1b[2Jx\n", ""},
      {401, "{}", "",
       "⚠ Host config written, but the check call returned 401. Run `zindle doctor` to "
       "diagnose.\n"},
  };
  for (const Case& c : cases) {
    service_.On("GET", "/api/v1/me", testing::Answer{c.status, c.body});
    const RunResult r = RunZindle({"connect", "--host", "cursor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "✓ Already logged in to 'prod'\n✓ cursor          " + at(".cursor/mcp.json") +
                         "\n\n" + kRestart + c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The warning after a failed check call says whether a file was written.
TEST_F(WiringTest, ConnectCheckWarningSaysWhatWasWritten) {
  service_.On("GET", "/api/v1/me", testing::Answer{401, "{}"});
  // With the plugin enabled, the claude-code row succeeds without writing, which gives the first
  // of the three wordings.
  put(".claude/settings.json", R"({"enabledPlugins":{"zindle@zindle-plugins":true}})");
  struct Case {
    std::vector<std::string> args;
    std::string start;
  };
  // The dry run comes before the real run for the same host, so no Cursor config exists yet at
  // that point.
  for (const Case& c : {
           Case{{"connect", "--host", "claude-code"}, "⚠ No host config written, and"},
           Case{{"connect", "--host", "cursor", "--dry-run"}, "⚠ Dry run, nothing written; and"},
           Case{{"connect", "--host", "cursor"}, "⚠ Host config written, but"},
       }) {
    const RunResult r = RunZindle(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.start + " the check call returned 401. Run `zindle doctor` to diagnose.\n");
  }
}

TEST_F(WiringTest, ConnectWithTheServiceDownStillWiresAndWarns) {
  // Points the stored sign-in at a port where nothing listens, so the connection itself fails
  // instead of returning an HTTP status.
  SignInAt("http://127.0.0.1:" + std::to_string(testing::ClosedPort()));
  const RunResult r = RunZindle({"connect", "--host", "warp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(at(".warp/.mcp.json")));
  // Searching backwards from position 0 tests for a prefix. The port and the reason for the
  // failure vary between runs and systems, so only the start and the end of the warning are
  // compared.
  EXPECT_EQ(
      r.err.rfind("⚠ Host config written, but the check call failed (Cannot reach http://", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("). Run `zindle doctor`.\n"), std::string::npos) << r.err;
}

TEST_F(WiringTest, ConnectLocalSignsInWithTheKeyFirst) {
  // Drops the credential that the fixture set up; otherwise connect would report "Already logged
  // in" and never reach the local sign-in.
  SignOut();
  iso_.env().Set("ZINDLE_URL", service_.url());
  service_.On("GET", "/api/v1/me", testing::Answer{200, R"({"email":"dev@example.com"})"});
  // Without a key in the environment the sign-in fails, and connect stops before it writes any
  // host file.
  const RunResult none = RunZindle({"connect", "--local"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "No credentials for env 'prod' — starting login…\n");
  EXPECT_FALSE(exists(at(".claude.json")));

  iso_.env().Set("ZINDLE_API_KEY", "dev-key");
  const RunResult r = RunZindle({"connect", "--local"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "No credentials for env 'prod' — starting login…\n✓ Local credential stored. "
            "The MCP bridge will forward X-API-Key to " +
                service_.url() + ".\n✓ claude-code     " + at(".claude.json") + "\n\n" + kRestart +
                "✓ Connected as dev@example.com\n");
  // The last request received must carry the key from the environment as a bearer token, which
  // shows that the newly stored credential is the one in use.
  const auto sent = service_.requests();
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer dev-key");
}

TEST_F(WiringTest, HelpAndCompletionListTheCommands) {
  const RunResult root = RunZindle({"--help"});
  EXPECT_NE(root.out.find("Getting started:\n  connect "), std::string::npos) << root.out;
  const RunResult mcp = RunZindle({"mcp", "--help"});
  EXPECT_NE(mcp.out.find("  uninstall   Remove the zindle MCP server entry from one or more MCP "
                         "hosts.\n"),
            std::string::npos)
      << mcp.out;
  // The empty last word asks for everything that can follow "mcp".
  const RunResult words = RunZindle({"__complete", "mcp", ""});
  EXPECT_NE(words.out.find("uninstall"), std::string::npos) << words.out;
  // Completion filters the host table by the typed prefix and keeps table order. Each value ends
  // with a tab, after which the description is empty.
  const RunResult values = RunZindle({"__complete", "mcp", "uninstall", "--host", "co"});
  EXPECT_EQ(values.out, "codex\t\ncontinue\t\ncopilot-cli\t\n");
}

// A host the user named that ends with ✗ fails the command; `--host all`
// and the default host keep the lines alone. In JSON mode one document
// tells each host's outcome.
TEST_F(WiringTest, NamedHostsThatFailFailTheCommandAndJSONTellsEachOutcome) {
  // Codex and Claude Code both get a file that cannot be parsed. The same kind of refusal is then
  // met by way of the default host, "all" and an explicit name, and only the last one changes the
  // exit status.
  put(".codex/config.toml", "model = \n");
  put(".codex/sessions/x", "");
  put(".claude.json", "{ broken");
  const RunResult def = RunZindle({"mcp", "install"});
  EXPECT_EQ(def.status, 0) << def.err;
  const RunResult all = RunZindle({"mcp", "install", "--host", "all"});
  EXPECT_EQ(all.status, 0) << all.err;

  // The hosts array follows the command line, codex and then kiro. The failed list repeats just
  // the names that were not wired, and the error line still goes to stderr, so stdout remains one
  // parsable document.
  const RunResult json = RunZindle({"--output", "json", "mcp", "install", "--host", "codex,kiro"});
  EXPECT_EQ(json.status, 1);
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["hosts"].size(), 2u) << json.out;
  EXPECT_EQ(doc["hosts"][0]["host"], "codex");
  EXPECT_EQ(doc["hosts"][0]["file"], at(".codex/config.toml"));
  EXPECT_EQ(doc["hosts"][0]["done"], false);
  EXPECT_EQ(doc["hosts"][0]["detail"],
            at(".codex/config.toml") + " is not valid TOML: refusing to change it — fix it first");
  EXPECT_EQ(doc["hosts"][1]["host"], "kiro");
  EXPECT_EQ(doc["hosts"][1]["done"], true);
  EXPECT_EQ(doc["failed"], nlohmann::json::array({"codex"}));
  EXPECT_NE(json.err.find("Error: not wired: codex"), std::string::npos) << json.err;
}

// Claude Desktop's file is read and checked before the app is asked to
// quit: a file that would be refused leaves the app open.
TEST_F(WiringTest, ARefusedClaudeDesktopFileLeavesTheAppOpen) {
  desktopRunning_ = true;
  const std::string path = at(".config/Claude/claude_desktop_config.json");
  put(".config/Claude/claude_desktop_config.json", "{ not json");
  // The console and the "y" are supplied so that quitting would go ahead if the command got that
  // far. The empty call log therefore shows that the file was refused first, not that the user was
  // never able to agree.
  const RunResult r = RunZindle({"mcp", "install", "--host", "claude-desktop"}, "y\n", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(calls_, "") << "the app was quit for a file that is then refused";
  EXPECT_NE(r.err.find(path + " is not valid JSON"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(path), "{ not json");
}

}  // namespace
}  // namespace zindle::cli
