// `zindle doctor` in-process: stand-ins for the service, the identity
// provider and the release list on 127.0.0.1, a fixed clock and time zone,
// and a PATH without zindle (the bridge check has tests of its own).
#include "cli/doctor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"
#include "hosts/hosts.h"
#include "http/http.h"
#include "platform/clock.h"
#include "support/cells.h"
#include "support/release_standin.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::RunZindle;

// 2024-03-01 12:00:00 UTC.
constexpr std::int64_t kNow = 1709294400;
constexpr const char* kZurich = "https://api.zindlehq.net";
constexpr const char* kMumbai = "https://api.in.zindlehq.net";
constexpr const char* kMe = R"({"org_id":"org-1","teams":[{"name":"a"},{"name":"b"}]})";

platform::TimePoint At(std::int64_t unixSeconds) {
  return platform::TimePoint(std::chrono::seconds(unixSeconds));
}

// The identity provider's token endpoint.
class TokenEndpoint {
 public:
  TokenEndpoint() {
    server_.server().Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++calls_;
      res.status = status_;
      res.set_content(body_, "application/json");
      res.set_header("Connection", "close");
    });
    server_.Start();
  }
  std::string issuer() const { return server_.url() + "/realms/test"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"access_token":"at-fresh","expires_in":300})";
  int calls_ = 0;
  testing::StandIn server_;
};

class DoctorTest : public ::testing::Test {
 protected:
  DoctorTest() {
    iso_.env().Set("TZ", "UTC0");
    iso_.env().Unset("XDG_CONFIG_HOME");
    iso_.env().Set("PATH", noZindle_.path());
    iso_.env().Set("ZINDLE_URL", service_.url());
    hosts::executablePath = [] { return std::string("/opt/zindle/bin/zindle"); };
    platform::SetClock([] { return At(kNow); });
    releases_.Publish({"0.7.4"});
    service_.On("GET", "/health/live", Answer{200, "{}"});
    service_.On("GET", "/api/v1/me", Answer{200, kMe});
  }
  ~DoctorTest() override {
    platform::ResetClock();
    hosts::executablePath = savedExecutable_;
    http::testing::ResetHooks();
  }

  // Stores a sign-in for `prod` and returns the file's path.
  std::string SignIn(const std::string& url, bool local = false) {
    config::Credentials c;
    c.AccessToken = local ? "key-local-1" : "at-stored";
    c.RefreshToken = local ? "" : "rt-stored";
    c.ExpiresAt = static_cast<double>(kNow + 90);
    c.Issuer = local ? "local" : idp_.issuer();
    c.ClientID = local ? "local" : "zindle-cli";
    c.ZindleURL = url;
    c.Env = "prod";
    c.Save();
    return config::CredentialsPath("prod");
  }

  // The checks of a JSON run, by name: status and detail ("null" for none).
  static std::map<std::string, std::pair<std::string, std::string>> Checks(
      const testing::RunResult& r) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    const json doc = json::parse(r.out);
    for (const json& c : doc.at("checks")) {
      out[c.at("check").get<std::string>()] = {
          c.at("status").get<std::string>(),
          c.at("detail").is_null() ? "null" : c.at("detail").get<std::string>()};
    }
    return out;
  }
  static std::pair<std::string, std::string> Check(const std::string& name,
                                                   const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"--output", "json", "doctor"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = RunZindle(all);
    EXPECT_EQ(r.status, 0) << r.err;
    return Checks(r)[name];
  }

  const std::function<std::string()> savedExecutable_ = hosts::executablePath;
  testing::IsolatedEnv iso_;
  testing::TempDir noZindle_;
  testing::ServiceStandIn service_;
  TokenEndpoint idp_;
  testing::ReleaseListStandIn releases_;
};

TEST_F(DoctorTest, WithoutASignInTheLoginIsSuggestedAndTheRestStillRuns) {
  const auto r = RunZindle({"doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "zindle doctor\n"
            "  os      linux/amd64\n"
            "  cli     0.7.4\n"
            "  zindle  " +
                service_.url() +
                "\n\n"
                "FAIL  credentials cached          run `zindle login` (or `zindle login --local`)\n"
                "PASS  zindle reachable            GET /health/live → 200\n"
                "SKIP  token refresh               no credentials\n"
                "SKIP  auth round-trip             no usable credentials\n"
                "FAIL  mcp host config             no installed MCP host has a zindle entry\n"
                "FAIL  mcp bridge                  no `zindle` on PATH, so a host cannot start the "
                "bridge — add /opt/zindle/bin to the PATH the host sees (desktop apps often get "
                "a shorter PATH than a terminal)\n"
                "PASS  cli up-to-date              latest is 0.7.4\n"
                "\n"
                "To connect every installed MCP host and clean up the rest, run:\n"
                "  zindle doctor --fix\n"
                "\n"
                "Done. If a check failed, the hint after FAIL tells you what to do.\n");
}

TEST_F(DoctorTest, ASignInIsRefreshedAndProvedWithoutChangingItsURL) {
  const std::string path = SignIn(service_.url());
  const auto r = RunZindle({"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& line :
       {"PASS  credentials cached          " + path + ", access token expires 12:01 (in 2m)\n",
        std::string("PASS  token refresh               new access token expires 12:05 (in 5m)\n"),
        std::string("PASS  auth round-trip             org=org-1, teams=2\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  // The identity request and the host checks' connector question carry the
  // refreshed token.
  std::vector<std::string> asked;
  for (const auto& sent : service_.requests()) {
    asked.push_back(sent.path);
    if (sent.path == "/health/live") continue;
    EXPECT_EQ(sent.header("Authorization"), "Bearer at-fresh") << sent.path;
    EXPECT_EQ(sent.header("X-Zindle-Command"), "doctor") << sent.path;
    EXPECT_EQ(sent.header("User-Agent"), "zindle-cli/0.7.4") << sent.path;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/health/live", "/api/v1/me", "/api/v1/agents"}));
  const auto stored = config::LoadCredentials("prod");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, "at-fresh");
  EXPECT_EQ(stored->ZindleURL, service_.url());
}

TEST_F(DoctorTest, ALocalSignInSkipsTheRefreshAndStillMakesTheRoundTrip) {
  SignIn(service_.url(), /*local=*/true);
  EXPECT_EQ(Check("token refresh"),
            std::make_pair(std::string("skip"),
                           std::string("local-mode credential — refresh not applicable")));
  EXPECT_EQ(Check("auth round-trip"),
            std::make_pair(std::string("pass"), std::string("org=org-1, teams=2")));
  EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer key-local-1");
  EXPECT_EQ(idp_.calls(), 0);
}

TEST_F(DoctorTest, ARefreshThatFailsLeavesNoCredentialsForTheRoundTrip) {
  SignIn(service_.url());
  idp_.Answer(400, R"({"error":"invalid_grant"})");
  EXPECT_EQ(Check("token refresh"),
            std::make_pair(std::string("fail"),
                           std::string("refresh failed — the session expired or was revoked. Run "
                                       "`zindle login`.")));
  EXPECT_EQ(Check("auth round-trip"),
            std::make_pair(std::string("skip"), std::string("no usable credentials")));

  config::Credentials c = *config::LoadCredentials("prod");
  const std::string issuer =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/realms/test";
  c.Issuer = issuer;
  c.Save();
  const auto [status, detail] = Check("token refresh");
  EXPECT_EQ(status, "fail");
  EXPECT_EQ(detail.rfind("Cannot reach " + issuer + " (", 0), 0u) << detail;
}

TEST_F(DoctorTest, ReachabilityReportsTheStatusOrTheFailure) {
  service_.On("GET", "/health/live", Answer{503, "{}"});
  const auto r = RunZindle({"--output", "json", "doctor"});
  const auto checks = Checks(r);
  EXPECT_EQ(checks.at("zindle reachable"),
            std::make_pair(std::string("fail"), std::string("GET /health/live → 503")));
  EXPECT_EQ(checks.size(), 7u) << "the other checks still run";

  const std::string down = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  iso_.env().Set("ZINDLE_URL", down + "/");
  const auto [status, detail] = Check("zindle reachable");
  EXPECT_EQ(status, "fail");
  EXPECT_EQ(detail.rfind("Get \"" + down + "/health/live\": ", 0), 0u) << detail;
}

TEST_F(DoctorTest, TheRoundTripExplainsWhatTheServiceAnswered) {
  SignIn(service_.url(), /*local=*/true);
  const struct {
    int status;
    const char* body;
    const char* detail;
  } cases[] = {
      {401, "{}",
       "401 — the server rejected a fresh token. Check that the Zindle server trusts this identity "
       "provider and that the token's audience includes the Zindle API."},
      {500, "oops", "GET /api/v1/me → 500"},
      {403, R"({"detail":"forbidden"})", "GET /api/v1/me → 403"},
      {302, "", "GET /api/v1/me → 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service_.On("GET", "/api/v1/me", Answer{c.status, c.body});
    EXPECT_EQ(Check("auth round-trip"), std::make_pair(std::string("fail"), std::string(c.detail)));
  }
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  SignIn(down, /*local=*/true);
  const auto [status, detail] = Check("auth round-trip");
  EXPECT_EQ(status, "fail");
  EXPECT_EQ(detail.rfind("Cannot reach " + down + " (", 0), 0u) << detail;
}

// The two built-in cells answered by HTTPS stand-ins through a throw-away CA.
class DoctorResidencyTest : public DoctorTest {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  DoctorResidencyTest() {
    for (auto* cell : {&zurich_, &mumbai_}) {
      Handler* h = cell == &zurich_ ? &zurichMe_ : &mumbaiMe_;
      cell->server().Get(".*", [h](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Connection", "close");
        if (req.path == "/api/v1/me") return (*h)(req, res);
        res.set_content("{}", "application/json");
      });
      cell->Start();
    }
  }
  void TearDown() override {
    zurich_.Stop();
    mumbai_.Stop();
  }

  static Handler Answering(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  static int AgentQuestions(const testing::StandIn& cell) {
    int n = 0;
    for (const auto& r : cell.requests()) n += r.path == "/api/v1/agents" ? 1 : 0;
    return n;
  }
  static std::string Refusal(const std::string& target) {
    json detail = {{"code", "ORG_WRONG_RESIDENCY_CELL"}, {"this_cell", "zurich"}};
    if (!target.empty()) detail["target_hosts"] = {{"api", target}};
    return json{{"detail", detail}}.dump();
  }

  Handler zurichMe_;
  Handler mumbaiMe_;
  testing::StandIn zurich_{testing::StandInOptions{4, testing::CellsPKI().server}};
  testing::StandIn mumbai_{testing::StandInOptions{4, testing::CellsPKI().server}};
  testing::CellRoutes routes_{zurich_.port(), mumbai_.port()};
};

TEST_F(DoctorResidencyTest, ARefusalIsConfirmedAtTheOtherCellAndNothingIsSaved) {
  const std::string path = SignIn(kZurich, /*local=*/true);
  const std::string before = testing::ReadFile(path);
  mumbaiMe_ = Answering(200, R"({"org_id":"org-in","teams":[]})");
  for (const std::string& target : {std::string(kMumbai), std::string()}) {
    SCOPED_TRACE(target);
    zurichMe_ = Answering(403, Refusal(target));
    EXPECT_EQ(Check("auth round-trip"),
              std::make_pair(std::string("pass"),
                             std::string("org=org-in, teams=0 — served by "
                                         "https://api.in.zindlehq.net. This CLI's saved URL still "
                                         "points at https://api.zindlehq.net (the 'zurich' cell); "
                                         "the next command switches and saves it.")));
  }
  EXPECT_EQ(testing::ReadFile(path), before);
  // The host checks asked their own question at the cell that answered,
  // where no refusal could make the pipeline save another URL.
  EXPECT_EQ(AgentQuestions(zurich_), 0);
  EXPECT_EQ(AgentQuestions(mumbai_), 2);

  mumbaiMe_ = Answering(403, Refusal(kZurich));
  zurichMe_ = Answering(403, Refusal(kMumbai));
  EXPECT_EQ(Check("auth round-trip"),
            std::make_pair(std::string("fail"),
                           std::string("403 — this org's data lives in a different residency "
                                       "cell (this CLI points at https://api.zindlehq.net, the "
                                       "'zurich' cell; the org is served by "
                                       "https://api.in.zindlehq.net). No allowlisted cell could "
                                       "confirm it.")));
  EXPECT_EQ(testing::ReadFile(path), before);
  EXPECT_EQ(AgentQuestions(zurich_) + AgentQuestions(mumbai_), 2)
      << "without a confirmed cell the host checks ask nothing";
}

TEST_F(DoctorTest, FreshnessComparesWithTheNewestRelease) {
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/r";
  // Takes the request and never answers: the check's own deadline ends it.
  testing::RawServer silent(
      [](int, const std::string&, testing::RawServer& self) { self.WaitForStop(30s); });
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string url;  // replaces the list's URL when not empty
    const char* want;
    std::string detail;
  } cases[] = {
      {"newer", 200, testing::ReleaseList({testing::ReleaseJSON("cli-v0.8.0")}), "", "fail",
       "version 0.8.0 is available — run `zindle upgrade`"},
      {"same", 200, testing::ReleaseList({testing::ReleaseJSON("cli-v0.7.4")}), "", "pass",
       "latest is 0.7.4"},
      {"older", 200, testing::ReleaseList({testing::ReleaseJSON("cli-v0.7.3")}), "", "pass",
       "latest is 0.7.3"},
      {"none", 200, "[]", "", "skip", "no release published yet"},
      {"refused", 403, "{}", "", "skip", "could not check: GitHub returned HTTP 403"},
      {"undecodable", 200, "{}", "", "skip",
       "could not check: decoding the release list: expected an array, got object"},
      {"unreachable", 200, "[]", down, "skip", "could not reach 127.0.0.1 in time"},
      {"silent", 200, "[]", silent.url() + "/r", "skip", "could not reach 127.0.0.1 in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    releases_.Answer(c.status, c.body);
    releases::SetReleasesURL(c.url.empty() ? releases_.url() : c.url);
    const auto r = RunZindle({"--output", "json", "doctor"});
    EXPECT_EQ(Checks(r).at("cli up-to-date"), std::make_pair(std::string(c.want), c.detail));
  }
}

TEST_F(DoctorTest, TheJSONReportIsAloneOnStandardOutput) {
  SignIn(service_.url(), /*local=*/true);
  const auto r = RunZindle({"--output", "json", "doctor"});
  EXPECT_EQ(r.status, 0);
  const json doc = json::parse(r.out);
  EXPECT_EQ(r.out, doc.dump(2) + "\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"checks", "cli", "ok", "zindle_url"}));
  EXPECT_EQ(doc.at("cli"), "0.7.4");
  EXPECT_EQ(doc.at("zindle_url"), service_.url());
  EXPECT_EQ(doc.at("ok"), false) << "the bridge check fails without zindle on PATH";
  std::vector<std::string> names;
  for (const json& c : doc.at("checks")) {
    names.push_back(c.at("check"));
    std::vector<std::string> members;
    for (const auto& [key, value] : c.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"check", "detail", "status"}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"credentials cached", "zindle reachable",
                                             "token refresh", "auth round-trip", "mcp host config",
                                             "mcp bridge", "cli up-to-date"}));
  EXPECT_EQ(r.err.rfind("zindle doctor\n  os      linux/amd64\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("PASS  auth round-trip             org=org-1, teams=2\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Done."), std::string::npos) << "closing lines are for text mode";
}

TEST_F(DoctorTest, ServiceTextIsShownHarmlessAndReportedAsReceived) {
  SignIn(service_.url(), /*local=*/true);
  service_.On("GET", "/api/v1/me", Answer{200, R"({"org_id":"\u001b[2Jorg"})"});
  const auto text = RunZindle({"doctor"});
  EXPECT_NE(text.out.find("org=\\x1b[2Jorg, teams=0\n"), std::string::npos) << text.out;
  EXPECT_EQ(Check("auth round-trip").second, "org=\x1b[2Jorg, teams=0");
}

TEST_F(DoctorTest, AnUnusableCredentialsFileIsNamed) {
  const std::string path = SignIn(service_.url());
  testing::WriteFile(path, "{not json");
  EXPECT_EQ(Check("credentials cached"),
            std::make_pair(std::string("fail"),
                           path + " holds no usable sign-in (damaged, or written by an older "
                                  "version) — run `zindle login` (or `zindle login --local`)"));
  EXPECT_EQ(testing::ReadFile(path), "{not json") << "doctor does not replace it";
}

TEST_F(DoctorTest, AnUnreadableCredentialsFileEndsTheCommandBeforeAnyCheck) {
  const std::string path = config::CredentialsPath("prod");
  std::filesystem::create_directory(path);
  const auto r = RunZindle({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: read " + path + ": Is a directory\n");
}

TEST(DoctorExpiryTest, ShowsTheTimeOfDayOrTheDateInTheLocalZone) {
  testing::ScopedEnv env;
  const struct {
    const char* zone;
    std::int64_t now;
    double expiresAt;
    const char* want;
  } cases[] = {
      {"UTC0", kNow, kNow + 90, "expires 12:01 (in 2m)"},
      {"UTC0", kNow, kNow + 90.9, "expires 12:01 (in 2m)"},
      {"UTC0", kNow, kNow - 30 * 3600, "expired 2024-02-29 06:00 (1d6h ago)"},
      {"UTC0", kNow, kNow, "expires 12:00 (in 0s)"},
      {"UTC0", kNow, kNow - 1, "expired 11:59 (1s ago)"},
      {"UTC0", kNow, kNow + 13 * 3600, "expires 2024-03-02 01:00 (in 13h)"},
      // 12:00 UTC is 17:30 in India, so eight hours later is the next day there.
      {"IST-5:30", kNow, kNow + 8 * 3600, "expires 2024-03-02 01:30 (in 8h)"},
      {"IST-5:30", kNow, kNow + 6 * 3600, "expires 23:30 (in 6h)"},
      {"PST8", kNow, kNow - 3600, "expired 03:00 (1h ago)"},
      {"UTC0", kNow, 0, "expired 1970-01-01 00:00 (19783d12h ago)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.want);
    env.Set("TZ", c.zone);
    EXPECT_EQ(expiry(At(c.now), c.expiresAt), c.want);
  }
}

TEST(DoctorExpiryTest, AnExpiryNoClockCanHoldIsClampedNotOverflowed) {
  testing::ScopedEnv env;
  env.Set("TZ", "UTC0");
  EXPECT_EQ(expiry(At(kNow), 1e300).rfind("expires 2255-", 0), 0u);
  EXPECT_EQ(expiry(At(kNow), std::nan("")), "expired 1970-01-01 00:00 (19783d12h ago)");
}

TEST(DoctorRoughDurationTest, ShortTexts) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {59900ms, "59s"},
      {60s, "1m"},
      {89s, "1m"},
      {90s, "2m"},
      {3h + 20s, "3h"},
      {3h + 29min + 30s, "3h30m"},
      {48h + 30min, "2d"},
      {25h, "1d1h"},
      {23h + 59min + 30s, "1d"},
      {std::chrono::hours(24 * 400) + 5h, "400d5h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roughDuration(c.d), c.want) << c.d.count();
  }
}

TEST(DoctorMeSummaryTest, ReadsTheOrgAndCountsTeams) {
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {kMe, "org=org-1, teams=2"},
      {R"({"org_id":"","teams":[]})", "org=?, teams=0"},
      {R"({"org_id":5,"teams":[1,2,3]})", "org=?, teams=3"},
      {R"({"org_id":"o","teams":{"a":1}})", "org=o, teams=0"},
      {"not json", "org=?, teams=0"},
      {"", "org=?, teams=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meSummary(c.body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace zindle::cli
