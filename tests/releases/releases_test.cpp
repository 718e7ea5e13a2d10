// The release lookup against a stand-in release list on 127.0.0.1, and the
// version order.
#include "releases/releases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "support/release_standin.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::releases {
namespace {

using namespace std::chrono_literals;
using zindle::testing::ErrorFrom;
using zindle::testing::ReleaseJSON;
using zindle::testing::ReleaseList;
using zindle::testing::ReleaseListStandIn;

// The lookup keeps tags of the form "cli-v<version>" that are neither draft nor pre-release and
// that have a "zindle-" asset, then takes the highest by number. For 0.8.0, 0.10.0 and 0.9.1 the
// second parts 8, 10 and 9 decide, so 0.10.0 wins, where a text comparison would pick 0.9.1.
TEST(LatestTest, PicksTheNewestQualifyingRelease) {
  const struct {
    const char* name;
    // Served in this order, which matters for ties: "cli-v1.2" listed before "cli-v1.2.0" compares
    // equal to it, and the earlier one is returned with its own text.
    std::vector<std::string> records;
    const char* want;
  } cases[] = {
      {"numeric order, not text order",
       {ReleaseJSON("cli-v0.8.0"), ReleaseJSON("cli-v0.10.0"), ReleaseJSON("cli-v0.9.1")},
       "0.10.0"},
      {"a bare v tag and another component's tag do not count",
       {ReleaseJSON("v9.0.0"), ReleaseJSON("bridge-v9.0.0"), ReleaseJSON("cli-v0.8.0")},
       "0.8.0"},
      {"drafts and pre-releases do not count",
       {ReleaseJSON("cli-v9.0.0", /*draft=*/true), ReleaseJSON("cli-v8.0.0", false, true),
        ReleaseJSON("cli-v0.8.0")},
       "0.8.0"},
      {"a release without a zindle- asset does not count",
       {ReleaseJSON("cli-v9.0.0", false, false, {"checksums.txt", "other-zindle.tar.gz"}),
        ReleaseJSON("cli-v9.1.0", false, false, {}), ReleaseJSON("cli-v0.8.0")},
       "0.8.0"},
      {"one zindle- asset among others is enough",
       {ReleaseJSON("cli-v0.9.0", false, false, {"checksums.txt", "zindle-darwin-arm64.zip"})},
       "0.9.0"},
      {"a pre-release suffix is ignored for the order and kept in the text",
       {ReleaseJSON("cli-v1.1.9"), ReleaseJSON("cli-v1.2.0-rc1"), ReleaseJSON("cli-v1.1.10")},
       "1.2.0-rc1"},
      {"among equal versions the first listed wins",
       {ReleaseJSON("cli-v1.2"), ReleaseJSON("cli-v1.2.0"), ReleaseJSON("cli-v1.0")},
       "1.2"},
      {"a tag whose rest is no version is skipped",
       {ReleaseJSON("cli-vnext"), ReleaseJSON("cli-v"), ReleaseJSON("cli-v0.7.5")},
       "0.7.5"},
      {"nothing qualifies", {ReleaseJSON("v1.0.0"), ReleaseJSON("cli-v2.0.0", true)}, ""},
      {"an empty list", {}, ""},
  };
  ReleaseListStandIn list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list.Answer(200, ReleaseList(c.records));
    EXPECT_EQ(Latest(3s), c.want);
  }
}

// A null release is passed over, a null "draft" or "prerelease" counts as false, and whatever
// follows the first JSON value is ignored. Other wrong types in the members that are read are
// errors, as FailuresSayWhatWentWrong shows.
TEST(LatestTest, ToleratesNullsAndMembersItDoesNotRead) {
  ReleaseListStandIn list;
  list.Answer(200,
              R"([null,{"tag_name":null,"assets":null},
                  {"tag_name":"cli-v0.9.0","draft":null,"prerelease":null,"id":7,
                   "assets":[null,{"name":"zindle-linux-amd64","size":1}]}] trailing text)");
  EXPECT_EQ(Latest(3s), "0.9.0");
  // A body of null reads as an empty list, so the result is "" and not the error that an object in
  // its place gives.
  list.Answer(200, "null");
  EXPECT_EQ(Latest(3s), "");
}

TEST(LatestTest, AsksForOnePageOfGitHubJSON) {
  ReleaseListStandIn list;
  Latest(3s);
  const auto requests = list.requests();
  // ASSERT stops the test here, because the lines below index the first request. Exactly one
  // request also means that no second page is fetched.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/repos/TarnwickLabs/homebrew-vyr/releases");
  EXPECT_EQ(requests[0].query, "per_page=50");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("User-Agent"), "zindle-cli/0.7.4");
}

TEST(LatestTest, TheBuiltInEndpointIsGitHubsReleaseList) {
  EXPECT_EQ(ReleasesURL(),
            "https://api.github.com/repos/TarnwickLabs/homebrew-vyr/releases?per_page=50");
  EXPECT_EQ(ReleasesHost(), "api.github.com");
}

TEST(LatestTest, FollowsRedirects) {
  zindle::testing::StandIn server;
  server.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/new?per_page=50");
    res.set_header("Connection", "close");
  });
  server.server().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReleaseList({ReleaseJSON("cli-v0.9.0")}), "application/json");
    res.set_header("Connection", "close");
  });
  server.Start();
  SetReleasesURL(server.url() + "/old");
  EXPECT_EQ(Latest(3s), "0.9.0");
  SetReleasesURL("");
}

// Three sources in order of precedence: the URL given to SetReleasesURL, then the environment
// variable, then the built-in kReleasesURL. A variable that is set but empty counts as not set.
TEST(LatestTest, TheEnvironmentNamesAnotherEndpointUnlessOneIsSet) {
  zindle::testing::StandIn server;
  server.server().Get("/mirror", [](const httplib::Request&, httplib::Response& res) {
    // Closed after the answer: a kept connection would hold the stand-in's
    // worker, and its shutdown, until the keep-alive time-out.
    res.set_header("Connection", "close");
    res.set_content(ReleaseList({ReleaseJSON("cli-v0.9.2")}), "application/json");
  });
  server.Start();
  zindle::testing::ScopedEnv env;
  env.Set(kReleasesURLVariable, server.url() + "/mirror");
  EXPECT_EQ(ReleasesURL(), server.url() + "/mirror");
  EXPECT_EQ(Latest(3s), "0.9.2");

  // Nothing is fetched from this address; reading back ReleasesURL is enough to show that it wins
  // over the variable, which is still set.
  SetReleasesURL("http://127.0.0.1:1/set");
  EXPECT_EQ(ReleasesURL(), "http://127.0.0.1:1/set");
  SetReleasesURL("");

  env.Set(kReleasesURLVariable, "");
  EXPECT_EQ(ReleasesURL(), kReleasesURL);
}

// The status is judged before the body: 404 fails although "[]" is a valid empty list. With status
// 200 the message names what did not decode, be it the JSON syntax, the outer type or a member
// with its actual type.
TEST(LatestTest, FailuresSayWhatWentWrong) {
  const struct {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {403, R"({"message":"API rate limit exceeded"})", "GitHub returned HTTP 403"},
      {404, "[]", "GitHub returned HTTP 404"},
      {200, R"({"message":"not a list"})",
       "decoding the release list: expected an array, got object"},
      {200, R"([{"tag_name":7}])",
       R"(decoding the release list: "tag_name" is number, not a string)"},
      {200, R"([{"tag_name":"cli-v1.0.0","draft":"no"}])",
       R"(decoding the release list: "draft" is string, not a boolean)"},
      {200, R"([{"tag_name":"cli-v1.0.0","assets":[{"name":1}]}])",
       R"(decoding the release list: "name" is number, not a string)"},
      {200, "[1]", "decoding the release list: a release is number"},
      {200, "<html>",
       "decoding the release list: invalid character '<' looking for beginning of value"},
      {200, "", "decoding the release list: unexpected end of JSON input"},
  };
  ReleaseListStandIn list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    list.Answer(c.status, c.body);
    const Error err = ErrorFrom([] { Latest(3s); });
    EXPECT_EQ(err.message(), c.want);
    // A reply did arrive, so no transport kind is attached; a caller can tell these failures from
    // connection failures that way.
    EXPECT_FALSE(http::KindOf(err).has_value());
  }
}

TEST(LatestTest, ATransportFailureNamesTheURLAndKeepsItsKind) {
  const std::string url = "http://127.0.0.1:" + std::to_string(zindle::testing::ClosedPort()) +
                          "/repos/TarnwickLabs/homebrew-vyr/releases?per_page=50";
  SetReleasesURL(url);
  const Error refused = ErrorFrom([] { Latest(3s); });
  // rfind with start position 0 matches at the very beginning or not at all, so this is a prefix
  // test. What follows the colon is left open.
  EXPECT_EQ(refused.message().rfind("Get \"" + url + "\": ", 0), 0u) << refused.message();
  EXPECT_EQ(http::KindOf(refused), http::TransportError::Kind::kConnect);

  zindle::testing::FullBacklogPort silent;
  SetReleasesURL("http://127.0.0.1:" + std::to_string(silent.port()) + "/releases");
  const Error late = ErrorFrom([] { Latest(300ms); });
  EXPECT_TRUE(http::IsTimeout(late)) << late.message();
  SetReleasesURL("");
}

// Text from the first '-' or '+' on is cut off, and the rest must be decimal numbers joined by
// single dots. "-1" leaves nothing before the cut and is refused, while "01.002" becomes 1, 2. A
// part may be at most 9223372036854775807; one more gives nullopt instead of wrapping.
TEST(VersionTest, ParseTakesDottedNumbersOnly) {
  const struct {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"0.10.0", Version{0, 10, 0}},
      {"7", Version{7}},
      {"01.002", Version{1, 2}},
      {"1.2.0-rc.1", Version{1, 2, 0}},
      {"1.2.0+build.5", Version{1, 2, 0}},
      {"1.2+meta-with-hyphen", Version{1, 2}},
      {"9223372036854775807", Version{9223372036854775807ULL}},
      {"", std::nullopt},
      {"v1.2.0", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"1.x", std::nullopt},
      {"1. 2", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

TEST(VersionTest, IsNewerComparesNumerically) {
  const struct {
    const char* a;
    const char* b;
    bool newer;
    // False when either text does not parse; newer is then false too, even for "1.0" against
    // "v0.9".
    bool comparable;
  } cases[] = {
      {"1.10", "1.9", true, true},         {"1.9", "1.10", false, true},
      {"1.2", "1.2.0", false, true},       {"1.2.0", "1.2", false, true},
      {"1.2.0.1", "1.2", true, true},      {"0.8.0", "0.7.4", true, true},
      {"1.2.0-rc1", "1.2.0", false, true}, {"", "1.0", false, false},
      {"1.0", "v0.9", false, false},       {"1.a", "1.0", false, false},
      {"1..0", "0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Newer got = IsNewer(c.a, c.b);
    EXPECT_EQ(got.newer, c.newer);
    EXPECT_EQ(got.comparable, c.comparable);
  }
}

}  // namespace
}  // namespace zindle::releases
