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
#include "support/release_standin.h"
#include "support/testenv.h"

#ifndef ZINDLE_BINARY
#error "ZINDLE_BINARY must name the built program"
#endif

namespace zindle::cli {
namespace {

// The system and processor words of the identification header, written
// out for the machines the suite runs on (Linux on x86-64).
const std::string kBuiltFor = " (linux; amd64)";

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::RunZindle;

const std::string kBinary = ZINDLE_BINARY;

class DoctorBridgeTest : public ::testing::Test {
 protected:
  DoctorBridgeTest() {
    iso_.env().Set("PATH", path_.path() + ":/usr/bin:/bin");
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

  // `zindle` on the temporary PATH: a link to the built program.
  void LinkBinary() { std::filesystem::create_symlink(kBinary, path_.file("zindle")); }
  // `zindle` on the temporary PATH: a shell script.
  void Script(const std::string& body) {
    testing::WriteFile(path_.file("zindle"), "#!/bin/sh\n" + body);
    ::chmod(path_.file("zindle").c_str(), 0755);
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
  testing::ServiceStandIn service_;
  testing::ReleaseListStandIn releases_;
};

TEST_F(DoctorBridgeTest, ThisProgramOnPathStartsAndListsTheServicesTools) {
  LinkBinary();
  ServeMCP();
  json report;
  const auto [status, detail] = Bridge(&report);
  EXPECT_EQ(status, "pass");
  const std::regex want("`zindle --env prod mcp serve` runs " + path_.file("zindle") +
                        R"( \(this program\): initialize \d+\.\d\ds, tools/list \d+\.\d\ds )"
                        R"(\(2 tools\), within the 10s a host allows)");
  EXPECT_TRUE(std::regex_match(detail, want)) << detail;

  // The bridge that answered is the one the entry names, started for the
  // selected environment, and it introduced itself as the doctor's probe.
  bool handshake = false;
  for (const auto& sent : service_.requests()) {
    if (sent.path != "/mcp/v1" || sent.body.find("\"initialize\"") == std::string::npos) continue;
    handshake = true;
    EXPECT_EQ(sent.header("X-Zindle-Client"), "mcp-bridge/0.7.4" + kBuiltFor);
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
    const char* detail;  // after "PATH finds <file>, which "
  } cases[] = {
      {"echo 'zindle, version 0.6.1'\n",
       "reports version 0.6.1, not this program (0.7.4) — a host would start that copy: upgrade "
       "or remove it, or put "},
      {"echo 'usage: zindle-legacy [options]'\nexit 2\n",
       "is not zindle (it reports no zindle version) — a host would start it instead: rename or "
       "remove it, or put "},
      {"exit 0\n",
       "is not zindle (it reports no zindle version) — a host would start it instead: rename or "
       "remove it, or put "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    const auto [status, detail] = Bridge();
    EXPECT_EQ(status, "fail");
    EXPECT_EQ(detail, "PATH finds " + path_.file("zindle") + ", which " + c.detail + dir +
                          " first on PATH");
  }
}

TEST_F(DoctorBridgeTest, AnotherCopyOfThisVersionIsStartedAndTimed) {
  Script("[ \"$1\" = --version ] && { echo 'zindle, version 0.7.4'; exit 0; }\nexec " + kBinary +
         " \"$@\"\n");
  ServeMCP();
  const auto [status, detail] = Bridge();
  EXPECT_EQ(status, "pass") << detail;
  EXPECT_EQ(detail.rfind("`zindle --env prod mcp serve` runs " + path_.file("zindle") +
                             " (another copy of zindle 0.7.4): initialize ",
                         0),
            0u)
      << detail;
}

TEST_F(DoctorBridgeTest, ABridgeThatDoesNotAnswerInTimeOrEndsFails) {
  bridgeStartLimit = 500ms;
  const std::string head =
      "`zindle --env prod mcp serve` runs " + path_.file("zindle") + " (another copy of zindle ";
  const struct {
    const char* script;
    std::string detail;
  } cases[] = {
      {"exec sleep 30\n", head + "0.7.4), but it did not answer `initialize` within the 0.50s a "
                                 "host allows"},
      {"echo 'Error: unknown command \"mcp\" for \"zindle\"' >&2\nexit 2\n",
       head + "0.7.4), but it ended before answering `initialize` (exit status 2); it said: "
              "Error: unknown command \"mcp\" for \"zindle\""},
      {"read line\necho '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\nexec sleep 30\n",
       head + "0.7.4), but it did not answer `tools/list` within the 0.50s a host allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(std::string("[ \"$1\" = --version ] && { echo 'zindle, version 0.7.4'; exit 0; }\n") +
           c.script);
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
