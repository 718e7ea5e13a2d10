// The MCP-host lines of doctor and the repairs of --fix, in-process, with a
// temporary home holding hosts installed or not, wired, covered by another
// connection or duplicated, and fakes in the app-control slots.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"
#include "hosts/entries.h"
#include "hosts/hosts.h"
#include "hosts/running.h"
#include "platform/clock.h"
#include "support/release_standin.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::RunZindle;
using Line = std::tuple<std::string, std::string, std::string>;  // check, status, detail

// 2024-03-01 12:00:00 UTC.
constexpr std::int64_t kNow = 1709294400;

// Returns one member of a JSON object without the braces around it, so a caller wraps it in its
// own object and joins several with commas. Entry("mine", "prod") gives "mine" with the args --env
// prod mcp serve. Both arguments are pasted in unescaped, so neither may hold a quote or a
// backslash.
std::string Entry(const std::string& name, const std::string& env) {
  return "\"" + name + R"(":{"command":"zindle","args":["--env",")" + env +
         R"(","mcp","serve"],"env":{}})";
}

class DoctorHostsTest : public ::testing::Test {
 protected:
  DoctorHostsTest() {
    iso_.env().Unset("XDG_CONFIG_HOME");
    testing::HostPlacesEnv(iso_.env(), iso_.home());
    // PATH is a temporary folder nothing is put into, so no installed copy of the program can be
    // found and started. The bridge check this affects is dropped by HostLines.
    iso_.env().Set("PATH", noZindle_.path());
    // A fixed clock keeps dates in the tests meaningful: the saved key's expiry, 4102444800, lies
    // well after it, and the connector's last activity on 20 February 2024 lies ten days before
    // it.
    platform::SetClock([] { return platform::TimePoint(std::chrono::seconds(kNow)); });
    service_.On("GET", "/health/live", Answer{200, "{}"});
    service_.On("GET", "/api/v1/me", Answer{200, R"({"org_id":"org-1","teams":[]})"});
    service_.On("GET", "/api/v1/agents", Answer{200, "[]"});
    releases_.Publish({"0.7.4"});

    config::Credentials c;
    c.AccessToken = "key-local-1";
    c.ExpiresAt = 4102444800;
    c.Issuer = "local";
    c.ClientID = "local";
    c.ZindleURL = service_.url();
    c.Env = "prod";
    c.Save();

    // Only Claude Desktop can appear to be running, and only while the flag is set. The fake quit
    // below clears the flag, so a later question in the same run gets the answer that the app is
    // closed.
    hosts::isRunning = [this](const std::string& h) {
      return h == "claude-desktop" && desktopRunning_;
    };
    hosts::insideApp = [this](const std::string&) { return inside_; };
    hosts::quitApp = [this](const std::string& h, std::chrono::milliseconds) {
      calls_ += "quit " + h + ";";
      desktopRunning_ = false;
    };
    // The call is logged before the throw, so `calls_` shows the attempt even though reopening
    // Claude Desktop always fails. That leads to the report asking the user to open the app again.
    hosts::openApp = [this](const std::string& h) {
      calls_ += "open " + h + ";";
      if (h == "claude-desktop") throw hosts::errCannotQuitOrStart();
    };
  }
  // The fakes capture `this`, so they must leave the global slots before the fixture is gone;
  // otherwise a later test would call into a destroyed object. The clock is global too.
  ~DoctorHostsTest() override {
    hosts::ResetAppControl();
    platform::ResetClock();
  }

  // `rel` as written on Linux, at this system's place for it.
  std::string at(const std::string& rel) const {
    return testing::Native(iso_.home(), testing::HostPlace(rel));
  }
  // Creates the missing parent folders first. A second call for the same file replaces its
  // content, which lets a test change a config between two runs.
  void put(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    testing::WriteFile(at(rel), data);
  }

  // The host lines of a JSON run: "mcp host: …" and "mcp host config".
  std::vector<Line> HostLines(std::vector<std::string> args = {}) {
    // The fixed words go in front, so {"--fix"} runs as `--output json doctor --fix`. `args` is a
    // copy, and the caller's list stays as it was. The exit status must be 0 even when lines of
    // the report say fail.
    args.insert(args.begin(), {"--output", "json", "doctor"});
    const auto r = RunZindle(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Line> out;
    const json report = json::parse(r.out);
    for (const json& c : report.at("checks")) {
      const std::string name = c.at("check");
      // A match at position 0 is a prefix test: it keeps "mcp host: cursor" and "mcp host config"
      // and drops the rest, "mcp bridge" among them. The report's order is kept, and the tests
      // compare it.
      if (name.rfind("mcp host", 0) != 0) continue;
      out.emplace_back(name, c.at("status"), c.at("detail").is_null() ? "" : c.at("detail"));
    }
    return out;
  }

  static constexpr const char* kSuggestion =
      "To connect every installed MCP host and clean up the rest, run:\n"
      "  zindle doctor --fix\n\n";

  testing::IsolatedEnv iso_;
  testing::TempDir noZindle_;
  testing::ServiceStandIn service_;
  testing::ReleaseListStandIn releases_;
  bool desktopRunning_ = false;
  bool inside_ = false;
  // The quits and opens in the order they happened, as in "quit claude-desktop;open
  // claude-desktop;", so one comparison checks both the calls and their order.
  std::string calls_;
};

TEST_F(DoctorHostsTest, NoHostAnywhereIsOneFailedLineAndTheFixIsSuggested) {
  EXPECT_EQ(
      HostLines(),
      (std::vector<Line>{{"mcp host config", "fail", "no installed MCP host has a zindle entry"}}));
  const auto text = RunZindle({"doctor"});
  // Compares the end of the text, so the suggestion has to stand directly before the closing line,
  // with nothing between them.
  const std::string tail = std::string("\n") + kSuggestion +
                           "Done. If a check failed, the hint after FAIL tells you what to do.\n";
  EXPECT_EQ(text.out.substr(text.out.size() - tail.size()), tail) << text.out;
}

TEST_F(DoctorHostsTest, AnInstalledHostWithoutAnEntryIsWiredByFix) {
  // This file makes Cursor count as installed; the config that would hold the entry does not exist
  // yet.
  put(".cursor/extensions.json", "[]");
  const std::string path = at(".cursor/mcp.json");
  EXPECT_EQ(
      HostLines(),
      (std::vector<Line>{{"mcp host: cursor", "skip", "installed, not connected"},
                         {"mcp host config", "fail", "no installed MCP host has a zindle entry"}}));
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written without --fix";

  const auto fixed = RunZindle({"doctor", "--fix"});
  // In the text report the name is padded to 28 characters, hence the run of spaces after
  // "cursor".
  EXPECT_NE(fixed.out.find("PASS  mcp host: cursor            wrote zindle entry into " + path +
                           " — restart cursor\n"),
            std::string::npos)
      << fixed.out;
  EXPECT_EQ(fixed.out.find("zindle doctor --fix"), std::string::npos) << fixed.out;
  EXPECT_EQ(hosts::ServerNames("cursor", path), std::vector<std::string>{"zindle"});

  // A fresh run without --fix reads the written file back. The detail of a connected host is just
  // its path, and the "mcp host config" line is gone now that one host is wired.
  EXPECT_EQ(HostLines(), (std::vector<Line>{{"mcp host: cursor", "pass", path}}));
}

TEST_F(DoctorHostsTest, FixWithDryRunPrintsTheDiffAndWritesNothing) {
  put(".cursor/extensions.json", "[]");
  const std::string path = at(".cursor/mcp.json");
  const auto r = RunZindle({"doctor", "--fix", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no config yet, the diff starts from /dev/null and the hunk header counts 0 old lines and
  // 14 new ones.
  EXPECT_NE(r.out.find("--- /dev/null\n+++ " + path + "\n@@ -0,0 +1,14 @@\n+{\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("PASS  mcp host: cursor            would write zindle entry into " + path),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(at(".zindle/backups")));
}

// Each environment is judged by its own entry: another environment's bridge
// does not connect this one, and --fix adds this one's beside it.
TEST_F(DoctorHostsTest, AnEntryOfAnotherEnvironmentDoesNotConnectThisOne) {
  put(".cursor/extensions.json", "[]");
  const std::string path = at(".cursor/mcp.json");
  put(".cursor/mcp.json", "{\"mcpServers\":{" + Entry("zindle-india", "india") + "}}");
  EXPECT_EQ(
      HostLines(),
      (std::vector<Line>{{"mcp host: cursor", "skip", "installed, not connected"},
                         {"mcp host config", "fail", "no installed MCP host has a zindle entry"}}));
  RunZindle({"doctor", "--fix"});
  // The new entry comes after the existing one, and the names are compared in file order.
  EXPECT_EQ(hosts::ServerNames("cursor", path),
            (std::vector<std::string>{"zindle-india", "zindle"}));
  EXPECT_EQ(HostLines(), (std::vector<Line>{{"mcp host: cursor", "pass", path}}));
}

// An entry is this program's by the bridge it launches, not by its name: a
// bridge the user named `work` connects the host, and a server of the
// user's own whose name holds "zindle" is never touched.
TEST_F(DoctorHostsTest, EntriesAreOursByTheirCommandNotTheirName) {
  put(".cursor/extensions.json", "[]");
  const std::string path = at(".cursor/mcp.json");
  // Asserted, because without the `work` entry the checks below would say nothing about names.
  ASSERT_EQ(RunZindle({"mcp", "install", "--host", "cursor", "--name", "work"}).status, 0);
  // A detail of the bare path, not "wrote zindle entry", shows that --fix took `work` for this
  // environment's bridge and added no second one.
  EXPECT_EQ(HostLines({"--fix"}), (std::vector<Line>{{"mcp host: cursor", "pass", path}}));
  EXPECT_EQ(hosts::ServerNames("cursor", path), std::vector<std::string>{"work"});

  // Windsurf is not installed: --fix takes out this environment's bridge
  // only, whatever it is called.
  const std::string windsurf = at(".codeium/windsurf/mcp_config.json");
  // Three cases in one file: `zindle-notes` has the name but launches node, `mine` launches the
  // prod bridge, and `zindle-india` launches another environment's. Only `mine` may go.
  put(".codeium/windsurf/mcp_config.json",
      "{\"mcpServers\":{\"zindle-notes\":{\"command\":\"node\",\"args\":[\"n.js\"]}," +
          Entry("mine", "prod") + "," + Entry("zindle-india", "india") + "}}");
  RunZindle({"doctor", "--fix"});
  EXPECT_EQ(hosts::ServerNames("windsurf", windsurf),
            (std::vector<std::string>{"zindle-notes", "zindle-india"}));
}

// An entry written before Claude Desktop ever ran, at another system's
// place, is found, reported with the file the app does read, and moved
// there by --fix.
TEST_F(DoctorHostsTest, AnEntryWhereTheHostNeverReadsItIsReportedAndMoved) {
  const std::string stale = at("Library/Application Support/Claude/claude_desktop_config.json");
  put("Library/Application Support/Claude/claude_desktop_config.json",
      "{\"mcpServers\":{" + Entry("zindle", "prod") + "}}");
  put(".config/Claude/Preferences", "{}");  // the app has run since
  const std::string path = at(".config/Claude/claude_desktop_config.json");
  // The stale entry does not count as a connection, so the summary line fails as well.
  EXPECT_EQ(
      HostLines(),
      (std::vector<Line>{{"mcp host: claude-desktop", "fail",
                          stale + " has a zindle entry, but claude-desktop reads " + path +
                              " on this system. `zindle doctor --fix` moves it."},
                         {"mcp host config", "fail", "no installed MCP host has a zindle entry"}}));
  EXPECT_EQ(HostLines({"--fix"}),
            (std::vector<Line>{{"mcp host: claude-desktop", "pass",
                                "moved the zindle entry from " + stale + " to " + path +
                                    " — restart claude-desktop"}}));
  EXPECT_EQ(hosts::ServerNames("claude-desktop", path), std::vector<std::string>{"zindle"});
  // The moved entry was all the old file held, so the file itself goes and no empty config stays
  // behind.
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(HostLines(), (std::vector<Line>{{"mcp host: claude-desktop", "pass", path}}));
}

// A file that cannot be read is reported as such, not as a host without an
// entry, and --fix leaves it alone.
TEST_F(DoctorHostsTest, AnUnreadableFileIsReportedAsUnreadable) {
  put(".cursor/extensions.json", "[]");
  put(".cursor/mcp.json", "{ // mine\n}");
  const std::string why =
      at(".cursor/mcp.json") + " is not valid JSON: refusing to change it — fix it first";
  EXPECT_EQ(
      HostLines(),
      (std::vector<Line>{{"mcp host: cursor", "fail", "unreadable: " + why},
                         {"mcp host config", "fail", "no installed MCP host has a zindle entry"}}));
  // The lines are not compared here; what matters is that the file keeps the same text afterwards.
  HostLines({"--fix"});
  EXPECT_EQ(testing::ReadFile(at(".cursor/mcp.json")), "{ // mine\n}");
}

// VS Code reads its file as JSON with comments: an entry there connects it,
// and --fix writes one into such a file keeping the comments.
TEST_F(DoctorHostsTest, AFileWithCommentsOfAHostThatReadsThemIsRead) {
  put(".config/Code/User/settings.json", "{}");
  const std::string path = at(".config/Code/User/mcp.json");
  // Besides the comment, the trailing commas would be errors in strict JSON. The entries of this
  // host sit under "servers", not "mcpServers".
  put(".config/Code/User/mcp.json",
      "{\n  // mine\n  \"servers\": {" + Entry("zindle", "prod") + ",},\n}\n");
  EXPECT_EQ(HostLines(), (std::vector<Line>{{"mcp host: vscode", "pass", path}}));

  put(".config/Code/User/mcp.json", "{\n  // mine\n  \"servers\": {},\n}\n");
  EXPECT_EQ(HostLines({"--fix"}),
            (std::vector<Line>{{"mcp host: vscode", "pass",
                                "wrote zindle entry into " + path + " — restart vscode"}}));
  const std::string fixed = testing::ReadFile(path);
  // A prefix test again: the comment must still be in its place, and the new entry must be the
  // first thing inside "servers".
  EXPECT_EQ(fixed.rfind("{\n  // mine\n  \"servers\": {\n    \"zindle\": {", 0), 0u) << fixed;
  EXPECT_EQ(HostLines(), (std::vector<Line>{{"mcp host: vscode", "pass", path}}));
}

TEST_F(DoctorHostsTest, AnEntryLeftInAHostThatIsGoneIsRemovedByFix) {
  // The config alone does not make Cursor installed, even though writing it creates the .cursor
  // folder.
  put(".cursor/mcp.json", "{\"mcpServers\":{" + Entry("zindle", "prod") + "}}");
  const std::string path = at(".cursor/mcp.json");
  EXPECT_EQ(
      HostLines(),
      (std::vector<Line>{{"mcp host: cursor", "skip",
                          "cursor is not installed but " + path + " has a zindle entry"},
                         {"mcp host config", "fail", "no installed MCP host has a zindle entry"}}));
  EXPECT_TRUE(std::filesystem::exists(path));

  EXPECT_EQ(HostLines({"--fix"}),
            (std::vector<Line>{
                {"mcp host: cursor", "pass", "removed zindle entry — cursor is not installed"},
                {"mcp host config", "fail", "no installed MCP host has a zindle entry"}}));
  EXPECT_FALSE(std::filesystem::exists(at(".cursor"))) << "the emptied folder goes too";
}

TEST_F(DoctorHostsTest, AnEntryBesideThePluginIsADuplicateAndFixRemovesOnlyThisEnvironments) {
  put(".claude/settings.json", R"({"enabledPlugins":{"zindle@zindle":true}})");
  put(".claude.json", "{\"theme\":\"dark\",\"mcpServers\":{" + Entry("zindle-india", "india") +
                          "," + Entry("zindle", "prod") + "}}");
  const std::string path = at(".claude.json");
  const std::string reason =
      "connected through the Zindle plugin (" + at(".claude/settings.json") + ")";
  // There is no "mcp host config" failure here: the plugin already connects the host, and the
  // entry is merely one too many.
  EXPECT_EQ(
      HostLines(),
      (std::vector<Line>{{"mcp host: claude-code", "skip",
                          "duplicate: already " + reason + ", and " + path +
                              " also has a zindle entry. `zindle doctor --fix` removes it."}}));
  // The suggestion is printed for a duplicate too, although its line is a skip and not a fail.
  const auto text = RunZindle({"doctor"});
  EXPECT_NE(text.out.find(kSuggestion), std::string::npos) << text.out;

  EXPECT_EQ(HostLines({"--fix"}),
            (std::vector<Line>{{"mcp host: claude-code", "pass",
                                "removed the duplicate entry from " + path + "; " + reason +
                                    " — restart claude-code"}}));
  EXPECT_EQ(hosts::ServerNames("claude-code", path), std::vector<std::string>{"zindle-india"});
}

TEST_F(DoctorHostsTest, ClaudeDesktopServedByTheConnectorIsConnected) {
  put(".config/Claude/Preferences", "{}");
  // Replaces the empty agent list from the constructor with one active connector, last used ten
  // days before the fixed clock.
  service_.On("GET", "/api/v1/agents",
              Answer{200, R"([{"status":"active","agent_kind":"oauth","client_slug":"claude-web",
                              "last_active_at":"2024-02-20T09:00:00Z"}])"});
  EXPECT_EQ(HostLines(), (std::vector<Line>{{"mcp host: claude-desktop", "pass",
                                             "connected through the claude.ai connector"}}));
  // The header is checked inside the loop, which would pass unnoticed if the list were never
  // requested; the flag rules that out.
  bool asked = false;
  for (const auto& sent : service_.requests()) {
    if (sent.path == "/api/v1/agents") {
      asked = true;
      EXPECT_EQ(sent.header("Authorization"), "Bearer key-local-1");
    }
  }
  EXPECT_TRUE(asked);
}

TEST_F(DoctorHostsTest, ARunningClaudeDesktopIsOnlyQuitWhenAllowed) {
  put(".config/Claude/Preferences", "{}");
  desktopRunning_ = true;
  const std::string path = hosts::ResolveConfig("claude-desktop");
  // Without --yes the running app is left alone and nothing is written, because the app would
  // overwrite the change from memory.
  EXPECT_EQ(HostLines({"--fix"}),
            (std::vector<Line>{
                {"mcp host: claude-desktop", "skip",
                 "installed, not connected — The app is open and rewrites its config from "
                 "memory, which would drop the change. Quit it completely (⌘Q on macOS), then run "
                 "`zindle mcp install --host claude-desktop`."},
                {"mcp host config", "fail", "no installed MCP host has a zindle entry"}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(calls_, "");

  // With --yes the app is quit, the entry written and a reopening tried. That last step throws in
  // the fake, yet the line passes and asks the user to open the app.
  EXPECT_EQ(HostLines({"--fix", "--yes"}),
            (std::vector<Line>{{"mcp host: claude-desktop", "pass",
                                "wrote zindle entry into " + path +
                                    " — open Claude Desktop again to load the change"}}));
  EXPECT_EQ(calls_, "quit claude-desktop;open claude-desktop;");
  EXPECT_EQ(hosts::ServerNames("claude-desktop", path), std::vector<std::string>{"zindle"});
}

TEST_F(DoctorHostsTest, InsideTheAppNothingIsQuit) {
  put(".config/Claude/Preferences", "{}");
  desktopRunning_ = true;
  inside_ = true;
  const std::string inside =
      "This terminal runs inside Claude Desktop, so quitting the app would stop zindle too. Run "
      "the command from Terminal or iTerm instead.";
  // The same line is expected from a plain run and from --fix with -y: consent to quitting does
  // not count when the app hosts the terminal.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--fix", "-y"}}) {
    const auto lines = HostLines(args);
    // Asserted before `front()`, which must not be called on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              Line("mcp host: claude-desktop", "skip", "installed, not connected — " + inside));
  }
  EXPECT_EQ(calls_, "");
}

TEST_F(DoctorHostsTest, AFileThatCannotBeChangedFailsItsLineAndTheRestAreStillFixed) {
  put(".cursor/extensions.json", "[]");
  put(".cursor/mcp.json", "{not json");
  // Makes Codex count as installed, giving --fix a host it can wire beside the broken one.
  put(".codex/auth.json", "{}");
  const auto lines = HostLines({"--fix"});
  // Exactly two lines, so no "mcp host config" failure: Codex is wired in spite of Cursor's bad
  // file. Asserted because the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::get<0>(lines[0]), "mcp host: codex");
  EXPECT_EQ(std::get<1>(lines[0]), "pass");
  EXPECT_EQ(std::get<0>(lines[1]), "mcp host: cursor");
  EXPECT_EQ(std::get<1>(lines[1]), "fail");
  const std::string detail = std::get<2>(lines[1]);
  EXPECT_EQ(detail.rfind("unreadable: " + at(".cursor/mcp.json") + " ", 0), 0u) << detail;
  EXPECT_NE(detail.find("refusing to change it — fix it first"), std::string::npos) << detail;
  EXPECT_EQ(testing::ReadFile(at(".cursor/mcp.json")), "{not json");
}

}  // namespace
}  // namespace zindle::cli
