// The "mcp bridge" check of doctor against the built program: a temporary
// PATH that finds it, finds nothing, or finds another program under its
// name. The doctor runs in-process; the bridge it starts is a real process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "cli/cli_testing.h"
#include "cli/doctor.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"
#include "hosts/hosts.h"
#include "platform/fs.h"
#include "support/release_standin.h"
#include "support/testenv.h"

#ifndef ZINDLE_BINARY
#error "ZINDLE_BINARY must name the built program"
#endif

namespace zindle::cli {
namespace {

// The system and processor words of the identification header, written
// out for the machines the suite runs on (Linux and Windows on x86-64).
std::string BuiltFor() {
  return testing::OnWindows() ? " (windows; amd64)" : " (linux; amd64)";
}

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::RunZindle;

const std::string kBinary = ZINDLE_BINARY;

// The first line of a batch file that answers --version as this version.
constexpr const char* kBatchVersion =
    "if \"%~1\"==\"--version\" (echo zindle, version 0.7.4& exit /b 0)\r\n";

class DoctorBridgeTest : public ::testing::Test {
 protected:
  DoctorBridgeTest() {
    // The system's own folders stay on it: a batch file runs through cmd.exe.
    iso_.env().Set("PATH", testing::OnWindows()
                               ? path_.path() + ";" + platform::Getenv("SystemRoot") + "\\system32"
                               : path_.path() + ":/usr/bin:/bin");
    iso_.env().Unset("XDG_CONFIG_HOME");
    iso_.env().Set("ZINDLE_URL", service_.url());
    hosts::executablePath = [] { return kBinary; };
    releases_.Publish({"0.7.4"});
    service_.On("GET", "/health/live", Answer{200, "{}"});
  }
  ~DoctorBridgeTest() override {
    hosts::executablePath = savedExecutable_;
    bridgeStartLimit = 10s;
  }

  // `zindle` on the temporary PATH: a link to the built program. On
  // Windows, where symbolic links need a privilege, a hard link: the same
  // file under another name, which must lie on the program's volume, so
  // the program runs from a copy on the temporary folder's volume.
  void LinkBinary() {
    if (!testing::OnWindows()) {
      std::filesystem::create_symlink(kBinary, Linked());
      return;
    }
    const std::string self = platform::JoinPath(selfDir_.path(), "zindle.exe");
    std::filesystem::copy_file(kBinary, self);
    hosts::executablePath = [self] { return self; };
    std::filesystem::create_hard_link(self, Linked());
  }
  // `zindle` on the temporary PATH: a shell script, or on Windows a batch
  // file (zindle.cmd, found through PATHEXT).
  void Script(const std::string& sh, const std::string& cmd) {
    if (testing::OnWindows()) {
      testing::WriteFile(Scripted(), "@echo off\r\n" + cmd);
      return;
    }
    testing::WriteFile(Scripted(), "#!/bin/sh\n" + sh);
    ::chmod(Scripted().c_str(), 0755);
  }
  // The files the search finds: what LinkBinary and Script made.
  std::string Linked() const {
    return platform::JoinPath(path_.path(), testing::OnWindows() ? "zindle.exe" : "zindle");
  }
  std::string Scripted() const {
    return platform::JoinPath(path_.path(), testing::OnWindows() ? "zindle.cmd" : "zindle");
  }

  // The bridge check of a JSON run, and the whole report.
  std::pair<std::string, std::string> Bridge(json* report = nullptr) {
    const auto r = RunZindle({"--output", "json", "doctor"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    if (report != nullptr) *report = doc;
    for (const json& c : doc.at("checks")) {
      if (c.at("check") == "mcp bridge") return {c.at("status"), c.at("detail")};
    }
    ADD_FAILURE() << "no mcp bridge check in " << r.out;
    return {};
  }

  // Answers the bridge's calls to the service's MCP endpoint.
  void ServeMCP() {
    service_.On("POST", "/mcp/v1", [](const httplib::Request& req, httplib::Response& res) {
      const json call = json::parse(req.body);
      json result = json::object();
      if (call.at("method") == "tools/list") {
        result = {{"tools", json::array({{{"name", "remember"}}, {{"name", "recall"}}})}};
      }
      res.set_content(json{{"jsonrpc", "2.0"}, {"id", call.at("id")}, {"result", result}}.dump(),
                      "application/json");
    });
  }

  const std::function<std::string()> savedExecutable_ = hosts::executablePath;
  testing::IsolatedEnv iso_;
  testing::TempDir path_;
  testing::TempDir selfDir_;
  testing::ServiceStandIn service_;
  testing::ReleaseListStandIn releases_;
};

TEST_F(DoctorBridgeTest, ThisProgramOnPathStartsAndListsTheServicesTools) {
  LinkBinary();
  ServeMCP();
  json report;
  const auto [status, detail] = Bridge(&report);
  EXPECT_EQ(status, "pass");
  const std::regex want("`zindle --env prod mcp serve` runs " +
                        std::regex_replace(Linked(), std::regex(R"([\\.])"), R"(\$&)") +
                        R"( \(this program\): initialize \d+\.\d\ds, tools/list \d+\.\d\ds )"
                        R"(\(2 tools\), within the 10s a host allows)");
  EXPECT_TRUE(std::regex_match(detail, want)) << detail;

  // The bridge that answered is the one the entry names, started for the
  // selected environment, and it introduced itself as the doctor's probe.
  bool handshake = false;
  for (const auto& sent : service_.requests()) {
    if (sent.path != "/mcp/v1" || sent.body.find("\"initialize\"") == std::string::npos) continue;
    handshake = true;
    EXPECT_EQ(sent.header("X-Zindle-Client"), "mcp-bridge/0.7.4" + BuiltFor());
    EXPECT_NE(sent.body.find("zindle-doctor"), std::string::npos) << sent.body;
  }
  EXPECT_TRUE(handshake);
}

TEST_F(DoctorBridgeTest, AServiceThatDoesNotAnswerStillProvesTheBridgeStarts) {
  LinkBinary();
  // No MCP route: the stand-in refuses every call, so the bridge offers
  // its stand-in tool instead of the service's list.
  const auto [status, detail] = Bridge();
  EXPECT_EQ(status, "pass");
  const std::string tail =
      "within the 10s a host allows; the service did not list its tools, so a host would see "
      "only zindle_unreachable — the checks above say why";
  EXPECT_EQ(detail.substr(detail.size() - tail.size()), tail) << detail;
}

TEST_F(DoctorBridgeTest, OnlyPassesAndSkipsMakeTheReportOK) {
  LinkBinary();
  ServeMCP();
  config::Credentials c;
  c.AccessToken = "key-1";
  c.ExpiresAt = 4102444800;
  c.Issuer = "local";
  c.ClientID = "local";
  c.ZindleURL = service_.url();
  c.Env = "prod";
  c.Save();
  // One host wired, so the host checks pass too.
  std::filesystem::create_directories(iso_.home() + "/.cursor");
  testing::WriteFile(iso_.home() + "/.cursor/extensions.json", "[]");
  testing::WriteFile(
      iso_.home() + "/.cursor/mcp.json",
      R"({"mcpServers":{"zindle":{"command":"zindle","args":["--env","prod","mcp","serve"]}}})");
  const std::string before = testing::ReadFile(config::CredentialsPath("prod"));
  service_.On("GET", "/api/v1/me", Answer{200, R"({"org_id":"org-1","teams":[]})"});
  json report;
  Bridge(&report);
  EXPECT_EQ(report.at("ok"), true) << report.dump(2);
  EXPECT_EQ(testing::ReadFile(config::CredentialsPath("prod")), before)
      << "neither doctor nor the bridge it started saved anything";

  releases_.Publish({"0.9.0"});
  Bridge(&report);
  EXPECT_EQ(report.at("ok"), false) << "a newer release fails the freshness check";
}

TEST_F(DoctorBridgeTest, ABridgeStartedThroughNpxIsNotLookedFor) {
  LinkBinary();
  iso_.env().Set("ZINDLE_LAUNCHER", "npx");
  EXPECT_EQ(Bridge(), std::make_pair(std::string("skip"),
                                     std::string("hosts start the bridge as `npx -y zindle --env "
                                                 "prod mcp serve`, which fetches zindle when it "
                                                 "runs; not checked here")));
}

TEST_F(DoctorBridgeTest, ANameMissingFromPathFails) {
  const auto [status, detail] = Bridge();
  EXPECT_EQ(status, "fail");
  EXPECT_EQ(detail, "no `zindle` on PATH, so a host cannot start the bridge — add " +
                        std::filesystem::canonical(kBinary).parent_path().string() +
                        " to the PATH the host sees (desktop apps often get a shorter PATH than "
                        "a terminal)");
}

TEST_F(DoctorBridgeTest, AnotherProgramUnderTheNameFailsWithWhatItIs) {
  const std::string dir = std::filesystem::canonical(kBinary).parent_path().string();
  const struct {
    const char* script;
    const char* batch;
    const char* detail;  // after "PATH finds <file>, which "
  } cases[] = {
      {"echo 'zindle, version 0.6.1'\n", "echo zindle, version 0.6.1\r\n",
       "reports version 0.6.1, not this program (0.7.4) — a host would start that copy: upgrade "
       "or remove it, or put "},
      {"echo 'usage: zindle-legacy [options]'\nexit 2\n",
       "echo usage: zindle-legacy [options]\r\nexit /b 2\r\n",
       "is not zindle (it reports no zindle version) — a host would start it instead: rename or "
       "remove it, or put "},
      {"exit 0\n", "exit /b 0\r\n",
       "is not zindle (it reports no zindle version) — a host would start it instead: rename or "
       "remove it, or put "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script, c.batch);
    const auto [status, detail] = Bridge();
    EXPECT_EQ(status, "fail");
    EXPECT_EQ(detail, "PATH finds " + Scripted() + ", which " + c.detail + dir + " first on PATH");
  }
}

TEST_F(DoctorBridgeTest, AnotherCopyOfThisVersionIsStartedAndTimed) {
  Script("[ \"$1\" = --version ] && { echo 'zindle, version 0.7.4'; exit 0; }\nexec " + kBinary +
             " \"$@\"\n",
         std::string(kBatchVersion) + "\"" + std::filesystem::canonical(kBinary).string() +
             "\" %*\r\n");
  ServeMCP();
  const auto [status, detail] = Bridge();
  EXPECT_EQ(status, "pass") << detail;
  EXPECT_EQ(detail.rfind("`zindle --env prod mcp serve` runs " + Scripted() +
                             " (another copy of zindle 0.7.4): initialize ",
                         0),
            0u)
      << detail;
}

TEST_F(DoctorBridgeTest, ABridgeThatDoesNotAnswerInTimeOrEndsFails) {
  ZINDLE_SKIP_ON_WINDOWS(
      "under Wine, cmd.exe takes longer than the half second this check allows to run a batch "
      "file, so the stand-in that ends at once reads as one that never answers");
  bridgeStartLimit = 500ms;
  const std::string head =
      "`zindle --env prod mcp serve` runs " + Scripted() + " (another copy of zindle ";
  // A batch file waits by reading its input line by line until the end,
  // which never comes before the check gives up.
  const std::string waitForever =
      ":more\r\nset /p line=\r\nif errorlevel 1 exit /b 0\r\ngoto more\r\n";
  const struct {
    const char* script;
    std::string batch;
    std::string detail;
  } cases[] = {
      {"exec sleep 30\n", waitForever,
       head + "0.7.4), but it did not answer `initialize` within the 0.50s a host allows"},
      {"echo 'Error: unknown command \"mcp\" for \"zindle\"' >&2\nexit 2\n",
       ">&2 echo Error: unknown command \"mcp\" for \"zindle\"\r\nexit /b 2\r\n",
       head + "0.7.4), but it ended before answering `initialize` (exit status 2); it said: "
              "Error: unknown command \"mcp\" for \"zindle\""},
      {"read line\necho '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\nexec sleep 30\n",
       "set /p line=\r\necho {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\r\n" + waitForever,
       head + "0.7.4), but it did not answer `tools/list` within the 0.50s a host allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(std::string("[ \"$1\" = --version ] && { echo 'zindle, version 0.7.4'; exit 0; }\n") +
               c.script,
           kBatchVersion + c.batch);
    const auto start = std::chrono::steady_clock::now();
    const auto [status, detail] = Bridge();
    EXPECT_EQ(status, "fail");
    EXPECT_EQ(detail, c.detail);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s)
        << "the silent program was not waited for";
  }
}

}  // namespace
}  // namespace zindle::cli
