/*
 * Checks the parsing of RFC 3339 times and the decision whether a host is already connected by
 * another route. The fixture starts a local HTTP server, whose status and body the tests set, and
 * points the credentials at it, so the code under test makes real requests. The current time is
 * passed in as a constant, which keeps the age limits independent of the day the tests run.
 */
#include "hosts/coverage.h"

#include <gtest/gtest.h>

#include "hosts_testing.h"
#include "support/standin.h"

namespace zindle::hosts {
namespace {

using namespace std::chrono_literals;
using testing::HostsEnv;

// A text that does not parse is recorded as a failure and replaced by the epoch, so the calling
// test carries on.
platform::TimePoint at(const char* text) {
  const auto t = parseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(platform::TimePoint{});
}

TEST(RFC3339Test, Forms) {
  EXPECT_EQ(at("1970-01-01T00:00:01Z").time_since_epoch(), 1s);
  // An offset ahead of UTC is subtracted: midnight less 5:30 is 18:30 the day before, which is 29
  // February because 2024 is a leap year.
  EXPECT_EQ(at("2024-03-01T00:00:00+05:30"), at("2024-02-29T18:30:00Z"));
  EXPECT_EQ(at("2024-03-01T00:00:00.123456789-01:00") - at("2024-03-01T01:00:00Z"), 123456789ns);
  // Beyond what the clock holds (1677 to 2262): the nearest end, no overflow.
  EXPECT_EQ(at("9999-12-31T23:59:59.999999999-23:59"), platform::TimePoint::max());
  // The last instant a signed 64-bit nanosecond count can hold falls late on 2262-04-11, so that
  // day's midnight still fits and the next one does not.
  EXPECT_EQ(at("2262-04-12T00:00:00Z"), platform::TimePoint::max());
  EXPECT_EQ(at("0000-01-01T00:00:00+23:59"), platform::TimePoint::min());
  EXPECT_LT(at("2262-04-11T00:00:00Z"), platform::TimePoint::max());
  for (const char* bad :
       {"", "2024-03-01", "2024-03-01 00:00:00Z", "2024-02-30T00:00:00Z", "2024-03-01T00:00:00",
        "2024-03-01T00:00:00.Z", "2024-03-01T00:00:00.1234567891Z", "2024-03-01T24:00:00Z",
        "2024-03-01T00:00:00Zx", "2024-03-01T00:00:00+0530"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

class CoverageTest : public ::testing::Test {
 protected:
  CoverageTest() {
    // The handler reads status_ and body_ when a request arrives, so a test can change the answer
    // after the server has started.
    service_.server().Get("/api/v1/agents", [this](const httplib::Request&, httplib::Response& r) {
      r.status = status_;
      r.set_content(body_, "application/json");
      r.set_header("Connection", "close");
    });
    service_.Start();
    creds_.AccessToken = "tok";
    creds_.ExpiresAt = 4e9;
    creds_.ZindleURL = service_.url();
    creds_.Env = "prod";
  }

  // The values are pasted in without JSON escaping, so they must not contain quotes or
  // backslashes.
  std::string agent(const char* status, const char* kind, const char* slug, const char* last) {
    return std::string(R"({"id":"a1","status":")") + status + R"(","agent_kind":")" + kind +
           R"(","client_slug":")" + slug + R"(","last_active_at":")" + last + R"("})";
  }

  HostsEnv env_;
  testing::StandIn service_;
  config::Credentials creds_;
  int status_ = 200;
  std::string body_ = "[]";
  const platform::TimePoint now_ = at("2025-06-30T12:00:00Z");
};

TEST_F(CoverageTest, ARecentlyUsedClaudeWebConnector) {
  struct Case {
    int status;
    std::string body;
    bool covered;
  };
  // Seen from 30 June 12:00, 1 June 12:00 is 29 days old and counts, while 31 May 12:00 is exactly
  // 30 days old and does not. A time in the future counts too. A null element or an unreadable
  // time is passed over and the search goes on; a body of the wrong shape, broken JSON or a 401
  // gives false.
  const Case cases[] = {
      {200, "[" + agent("active", "oauth", "claude-web", "2025-06-01T12:00:00Z") + "]", true},
      {200, "[" + agent("active", "oauth", "claude-web", "2025-05-31T12:00:00Z") + "]", false},
      {200, "[" + agent("active", "oauth", "claude-web", "2025-07-30T12:00:00Z") + "]", true},
      {200, "[null," + agent("active", "oauth", "claude-web", "2025-06-29T23:59:59.5+02:00") + "]",
       true},
      {200, "[" + agent("suspended", "oauth", "claude-web", "2025-06-29T00:00:00Z") + "]", false},
      {200, "[" + agent("active", "oauth", "chatgpt", "2025-06-29T00:00:00Z") + "]", false},
      {200, "[" + agent("active", "api_key", "claude-web", "2025-06-29T00:00:00Z") + "]", false},
      {200,
       "[" + agent("active", "oauth", "claude-web", "yesterday") + "," +
           agent("active", "oauth", "claude-web", "2025-06-29T00:00:00Z") + "]",
       true},
      {200,
       R"([{"status":"active","agent_kind":"oauth","client_slug":"claude-web","last_active_at":1}])",
       false},
      {200, R"({"agents":[]})", false},
      {200, "not json", false},
      {401, "[" + agent("active", "oauth", "claude-web", "2025-06-29T00:00:00Z") + "]", false},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    body_ = c.body;
    EXPECT_EQ(hasClaudeAIConnector(creds_, now_), c.covered) << c.status << " " << c.body;
  }
}

TEST_F(CoverageTest, ReasonsPerHost) {
  body_ = "[" + agent("active", "oauth", "claude-web", "2025-06-29T00:00:00Z") + "]";
  env_.put(".claude/settings.json", R"({"enabledPlugins":{"zindle@zindle":true}})");
  const auto covered = coveredElsewhere("prod", &creds_, now_);
  EXPECT_EQ(covered.size(), 2u);
  EXPECT_EQ(covered.at("claude-code"),
            "connected through the Zindle plugin (" + env_.at(".claude/settings.json") + ")");
  EXPECT_EQ(covered.at("claude-desktop"), "connected through the claude.ai connector");

  // The plugin serves prod only; without credentials nothing is asked.
  const std::size_t asked = service_.requests().size();
  // The settings file still enables the plugin, so the empty result comes from the environment.
  // The request count is compared as well, because an empty result alone would not show that the
  // service was left alone.
  const auto india = coveredElsewhere("india", nullptr, now_);
  EXPECT_TRUE(india.empty());
  EXPECT_EQ(service_.requests().size(), asked);
}

}  // namespace
}  // namespace zindle::hosts
