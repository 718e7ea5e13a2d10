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
#include "cli/doctor_testing.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"
#include "hosts/hosts.h"
#include "http/http.h"
#include "platform/clock.h"
#include "support/release_standin.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::RunZindle;

// Three checks fail here and the exit status is still 0: a failed check shows in the text, not in
// the status. The whole output is compared, so column widths and blank lines count too. The folder
// in the bridge hint, /opt/zindle/bin, comes from the executable path the fixture substitutes.
TEST_F(DoctorTest, WithoutASignInTheLoginIsSuggestedAndTheRestStillRuns) {
  const auto r = RunZindle({"doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "zindle doctor\n"
            "  os      " +
                testing::OsArch() +
                "\n"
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
  // An exact list: a repeated or additional request to the service fails the test, as does a
  // change of order.
  EXPECT_EQ(asked, (std::vector<std::string>{"/health/live", "/api/v1/me", "/api/v1/agents"}));
  // The refreshed token has to reach the file, and the saved URL has to survive that write.
  const auto stored = config::LoadCredentials("prod");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, "at-fresh");
  EXPECT_EQ(stored->ZindleURL, service_.url());
}

// Each Check call is a run of its own, so the zero calls at the end cover two whole runs.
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

  // Dereferenced without a check, so this step relies on the failed refreshes having left a
  // readable credentials file.
  config::Credentials c = *config::LoadCredentials("prod");
  const std::string issuer =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/realms/test";
  c.Issuer = issuer;
  c.Save();
  const auto [status, detail] = Check("token refresh");
  EXPECT_EQ(status, "fail");
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason after
  // the bracket is left open.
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
  // No sign-in is stored in this test, so the URL comes from ZINDLE_URL. Its trailing slash must
  // not double: the request is for /health/live, not //health/live.
  iso_.env().Set("ZINDLE_URL", down + "/");
  const auto [status, detail] = Check("zindle reachable");
  EXPECT_EQ(status, "fail");
  EXPECT_EQ(detail.rfind("Get \"" + down + "/health/live\": ", 0), 0u) << detail;
}

// Of these four answers only the 401 has advice of its own. The 403 carries no residency code and
// gets the plain status line, and the 302 is reported as it is, not followed.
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

// Fail is kept for a newer release. An equal or older one passes, and whatever prevents the
// comparison (an empty list, a 403, a body that is not an array, no connection, no reply) is a
// skip, so a network problem does not look like an outdated CLI.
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
  // Parsing and dumping again must give the same bytes, which fixes the two-space indent, the
  // single line end and the absence of further text.
  EXPECT_EQ(r.out, doc.dump(2) + "\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // nlohmann::json keeps object members sorted by name, hence the alphabetical list; the array of
  // checks below keeps the report's order.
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
  EXPECT_EQ(r.err.rfind("zindle doctor\n  os      " + testing::OsArch() + "\n", 0), 0u) << r.err;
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
  // A folder in the file's place makes reading fail whatever the user's rights are.
  // create_directory makes just the last part of the path, so the parent must exist already.
  std::filesystem::create_directory(path);
  const auto r = RunZindle({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Windows refuses to open a folder as a file, and says only that.
  EXPECT_EQ(r.err, testing::OnWindows() ? "Error: open " + path + ": Access denied\n"
                                        : "Error: read " + path + ": Is a directory\n");
}

// The date appears once the expiry falls on another calendar day of the local zone, not after a
// number of hours: in India 6 hours ahead is 23:30 the same day, 8 hours is 01:30 the next. An
// expiry equal to now still counts as ahead. For 0 the age is 1709294400 / 86400 = 19783.5 days,
// hence 19783d12h.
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
    // POSIX zone strings count hours west of UTC as positive: PST8 is eight hours behind, so noon
    // UTC is 04:00 there and an hour earlier is 03:00. The zone changes between cases, so expiry
    // has to follow TZ on each call.
    env.Set("TZ", c.zone);
    EXPECT_EQ(expiry(At(c.now), c.expiresAt), c.want);
  }
}

// Converting a double outside an integer type's range is undefined in C++, so the limit has to be
// applied before the conversion. 1e300 ends up in the year 2255, and NaN gives the same text as an
// expiry of 0.
TEST(DoctorExpiryTest, AnExpiryNoClockCanHoldIsClampedNotOverflowed) {
  testing::ScopedEnv env;
  env.Set("TZ", "UTC0");
  EXPECT_EQ(expiry(At(kNow), 1e300).rfind("expires 2255-", 0), 0u);
  EXPECT_EQ(expiry(At(kNow), std::nan("")), "expired 1970-01-01 00:00 (19783d12h ago)");
}

// Below a minute, fractions of a second are cut off (59.9 s is 59s); from there the value is
// rounded to minutes, half upwards: 89 s is 1m, 90 s is 2m. The rounding can carry into the next
// unit, so 23h59m30s is 1d. Once there are days, minutes are dropped, and a second unit of zero is
// left out: 48h30m is 2d.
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

// A body of the wrong shape is summarized, not rejected: an org id that is empty, absent or not a
// string becomes ?, and teams counts only as an array, whose elements are not looked at. So
// [1,2,3] gives 3 and {"a":1} gives 0.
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
