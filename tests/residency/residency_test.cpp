#include "residency/residency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "util/strings.h"

namespace zindle::residency {
namespace {

const std::string kZurich = "https://api.zindlehq.net";
const std::string kMumbai = "https://api.in.zindlehq.net";
const std::string kZurichDash = "https://app.zindlehq.net";
const std::string kMumbaiDash = "https://app.in.zindlehq.net";

TEST(Cells, AreTheProductionAndIndiaEndpointsInCanonicalForm) {
  EXPECT_EQ(cells(),
            (std::map<std::string, std::string>{{"zurich", kZurich}, {"mumbai", kMumbai}}));
  EXPECT_EQ(dashboards(), (std::set<std::string>{kZurichDash, kMumbaiDash}));
  for (const auto& [name, api] : cells()) EXPECT_EQ(normalize(api), api) << name;
  for (const auto& dash : dashboards()) EXPECT_EQ(normalize(dash), dash);
  EXPECT_EQ(sortedRegions(), (std::vector<std::string>{"mumbai", "zurich"}));
}

TEST(Normalize, AcceptsOnlyBareHTTPSOrigins) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {kZurich, kZurich},
      {"https://API.ZindleHQ.net/", kZurich},
      {"HTTPS://api.in.zindlehq.net", kMumbai},
      {"https://example.com", "https://example.com"},  // known or not is not its concern
      {"https://api.zindlehq.net:443", ""},
      {"https://api.zindlehq.net:", ""},  // an empty port is still a port
      {"https://api.zindlehq.net/v1", ""},
      {"https://api.zindlehq.net//", ""},
      {"https://api.zindlehq.net?region=ch", ""},
      {"https://api.zindlehq.net/?region=ch", ""},
      {"https://api.zindlehq.net?", ""},
      {"https://api.zindlehq.net#top", ""},
      {"https://api.zindlehq.net/#", ""},
      {"https://@api.zindlehq.net", ""},
      {"https://user@api.zindlehq.net", ""},
      {"https://user:secret@api.zindlehq.net", ""},
      {"http://api.zindlehq.net", ""},
      {"ftp://api.zindlehq.net", ""},
      {"api.zindlehq.net", ""},
      {"https://", ""},
      {"https:///", ""},
      {"", ""},
      {" https://api.zindlehq.net", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want) << "input: " << c.in;
}

TEST(KnownCell, AllowedIsByteExactSafeIsCanonical) {
  const struct {
    std::string url;
    bool allowed;
    bool safe;
  } cases[] = {
      {kZurich, true, true},
      {kMumbai + "/", true, true},
      {kZurich + "///", true, false},  // "//" is a path, so not a bare origin
      {"https://API.zindlehq.net", false, true},
      {"https://Api.In.ZindleHQ.net/", false, true},
      {"https://api.zindlehq.net:443", false, false},
      {"http://api.zindlehq.net", false, false},
      {"https://api.zindlehq.net/api", false, false},
      {"https://api.zindlehq.net.evil.example", false, false},
      {"http://localhost:8100", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedAPIURL(c.url), c.allowed) << c.url;
    EXPECT_EQ(IsSafeCellTarget(c.url), c.safe) << c.url;
  }
}

TEST(RegionFor, NamesOnlyExactAPIURLs) {
  EXPECT_EQ(RegionFor(kZurich), "zurich");
  EXPECT_EQ(RegionFor(kMumbai), "mumbai");
  EXPECT_EQ(RegionFor(kMumbai + "/"), "");
  EXPECT_EQ(RegionFor("https://API.in.zindlehq.net"), "");
  EXPECT_EQ(RegionFor(""), "");
}

TEST(SelectionOverridesDiscovery, OnlyWhenAnotherOrganisationIsSelected) {
  const struct {
    std::string active, org;
    bool want;
  } cases[] = {
      {"", "", false},          {"", "org-1", false}, {"org-1", "org-1", false},
      {"org-2", "org-1", true}, {"org-2", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectionOverridesDiscovery(c.active, c.org), c.want) << c.active << " / " << c.org;
  }
}

// A 403 refusal body with the given members inside "detail" after "code".
std::string refusalBody(const std::string& rest) {
  return R"({"detail":{"code":"ORG_WRONG_RESIDENCY_CELL")" + (rest.empty() ? "" : "," + rest) +
         "}}";
}

TEST(ParseRefusal, RecognisesOnlyWellFormedResidencyRefusals) {
  const std::string full = refusalBody(
      R"("this_cell":"zurich","target_hosts":{"api":"https://api.in.zindlehq.net","dashboard":"https://app.in.zindlehq.net"})");
  const struct {
    std::string name;
    int status;
    std::string body;
    std::optional<Refusal> want;
  } cases[] = {
      {"full", 403, full, Refusal{"zurich", kMumbai, kMumbaiDash}},
      {"401", 401, full, std::nullopt},
      {"404", 404, full, std::nullopt},
      {"200", 200, full, std::nullopt},
      {"not json", 403, "Forbidden", std::nullopt},
      {"empty body", 403, "", std::nullopt},
      {"trailing data", 403, full + " x", std::nullopt},
      {"json null", 403, "null", std::nullopt},
      {"json list", 403, "[" + full + "]", std::nullopt},
      {"no detail", 403, R"({"code":"ORG_WRONG_RESIDENCY_CELL"})", std::nullopt},
      {"detail string", 403, R"({"detail":"Not allowed"})", std::nullopt},
      {"detail null", 403, R"({"detail":null})", std::nullopt},
      {"detail list", 403, R"({"detail":[]})", std::nullopt},
      {"other code", 403, R"({"detail":{"code":"FORBIDDEN","this_cell":"zurich"}})", std::nullopt},
      {"code case", 403, R"({"detail":{"code":"org_wrong_residency_cell"}})", std::nullopt},
      {"code number", 403, R"({"detail":{"code":7}})", std::nullopt},
      {"code null", 403, R"({"detail":{"code":null}})", std::nullopt},
      {"bare", 403, refusalBody(""), Refusal{}},
      {"white space and extra members", 403,
       "\n { \"error\": true, \"detail\": {\"extra\": [1], \"code\": "
       "\"ORG_WRONG_RESIDENCY_CELL\", \"target_hosts\": {\"api\": \"https://api.zindlehq.net\", "
       "\"region\": \"eu\"}} }\n",
       Refusal{"", kZurich, ""}},
      {"target_hosts null", 403, refusalBody(R"("this_cell":"zurich","target_hosts":null)"),
       Refusal{"zurich", "", ""}},
      {"target_hosts list", 403,
       refusalBody(R"("this_cell":"zurich","target_hosts":["https://api.in.zindlehq.net"])"),
       Refusal{"zurich", "", ""}},
      {"target_hosts string", 403,
       refusalBody(R"("this_cell":"zurich","target_hosts":"https://api.in.zindlehq.net")"),
       Refusal{"zurich", "", ""}},
      {"unknown api, known dashboard", 403,
       refusalBody(
           R"("target_hosts":{"api":"https://api.evil.example","dashboard":"https://app.zindlehq.net/"})"),
       Refusal{"", "", kZurichDash}},
      {"api upper case, trailing slash", 403,
       refusalBody(R"("target_hosts":{"api":"HTTPS://API.IN.ZINDLEHQ.NET/"})"),
       Refusal{"", kMumbai, ""}},
      {"api with port", 403,
       refusalBody(R"("target_hosts":{"api":"https://api.in.zindlehq.net:8443"})"), Refusal{}},
      {"api with path", 403,
       refusalBody(R"("target_hosts":{"api":"https://api.in.zindlehq.net/v1"})"), Refusal{}},
      {"api over http", 403, refusalBody(R"("target_hosts":{"api":"http://api.in.zindlehq.net"})"),
       Refusal{}},
      {"api not a string", 403,
       refusalBody(R"("target_hosts":{"api":["https://api.zindlehq.net"]})"), Refusal{}},
      {"dashboard is an API URL", 403,
       refusalBody(R"("target_hosts":{"dashboard":"https://api.in.zindlehq.net"})"), Refusal{}},
      {"dashboard with path", 403,
       refusalBody(R"("target_hosts":{"dashboard":"https://app.in.zindlehq.net/home"})"),
       Refusal{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRefusal(c.status, c.body), c.want) << c.name;
  }
}

TEST(ParseRefusal, GivesTheRefusingCellAsText) {
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("zurich")", "zurich"},
      {R"("")", ""},
      {"2", "2"},
      {"2.5", "2.5"},
      {"-0.25", "-0.25"},
      {"1e21", "1e+21"},
      {"100000000000000000000", "100000000000000000000"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {R"({ "name" : "zurich" })", R"({"name":"zurich"})"},
      {R"([1, "a"])", R"([1,"a"])"},
  };
  for (const auto& c : cases) {
    const auto refusal = ParseRefusal(403, refusalBody(R"("this_cell":)" + c.json));
    ASSERT_TRUE(refusal.has_value()) << c.json;
    EXPECT_EQ(refusal->ThisCell, c.want) << c.json;
  }
  const auto missing = ParseRefusal(403, refusalBody(R"("target_hosts":{})"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->ThisCell, "");
}

TEST(CandidateHosts, TargetFirstElseTheOtherKnownCells) {
  const struct {
    std::string name;
    Refusal refusal;
    std::string current;
    std::vector<std::string> want;
  } cases[] = {
      {"target differs", {"zurich", kMumbai, ""}, kZurich, {kMumbai}},
      {"target with unknown current", {"", kZurich, ""}, "http://localhost:8100", {kZurich}},
      {"target is current", {"", kMumbai, ""}, kMumbai + "/", {kZurich}},
      {"target is current, refused by the other", {"zurich", kMumbai, ""}, kMumbai, {}},
      {"no target, refused here", {"zurich", "", ""}, kZurich, {kMumbai}},
      {"no target, trailing slash", {"", "", ""}, kZurich + "//", {kMumbai}},
      {"no target, unknown current", {"", "", ""}, "http://localhost:8100", {kMumbai, kZurich}},
      {"no target, refusing cell excluded", {"zurich", "", ""}, "http://localhost:8100", {kMumbai}},
      {"no target, nothing left", {"zurich", "", ""}, kMumbai, {}},
      {"unknown refusing cell", {"atlantis", "", ""}, "http://localhost:8100", {kMumbai, kZurich}},
  };
  for (const auto& c : cases) EXPECT_EQ(CandidateHosts(c.refusal, c.current), c.want) << c.name;
}

TEST(WrongRegionMessage, ExactTexts) {
  const std::string first =
      "This organisation's data is stored in a different residency region, and "
      "https://api.zindlehq.net/ (the 'zurich' cell) cannot serve it.";
  const std::string cellList =
      "Cells known to this CLI — mumbai: https://api.in.zindlehq.net, zurich: "
      "https://api.zindlehq.net.";
  const std::string hint =
      "If your region is missing here, upgrade the CLI (`zindle upgrade`) or point ZINDLE_URL at "
      "your region's API host.";
  const struct {
    std::string name;
    Refusal refusal;
    std::string url;
    std::string want;
    int lines;
  } cases[] = {
      {"both targets",
       {"zurich", kMumbai, kMumbaiDash},
       kZurich + "/",
       first + "\nIts API endpoint is https://api.in.zindlehq.net.\n"
               "Its dashboard is https://app.in.zindlehq.net.",
       3},
      {"API target only",
       {"zurich", kMumbai, ""},
       kZurich + "/",
       first + "\nIts API endpoint is https://api.in.zindlehq.net.",
       2},
      {"neither target",
       {"", "", ""},
       "http://localhost:8100",
       "This organisation's data is stored in a different residency region, and "
       "http://localhost:8100 (the '' cell) cannot serve it.\n" +
           cellList + "\n" + hint,
       3},
      {"dashboard target only",
       {"zurich", "", kMumbaiDash},
       kZurich + "/",
       first + "\nIts dashboard is https://app.in.zindlehq.net.\n" + cellList + "\n" + hint,
       4},
  };
  for (const auto& c : cases) {
    const std::string got = WrongRegionMessage(c.refusal, c.url);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(static_cast<int>(std::count(got.begin(), got.end(), '\n')) + 1, c.lines) << c.name;
  }
}

TEST(WrongRegionMessage, AnUnknownTargetListsTheKnownCells) {
  const auto refusal = ParseRefusal(
      403,
      refusalBody(R"("this_cell":"zurich","target_hosts":{"api":"https://api.evil.example"})"));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->TargetAPI, "");
  const std::string msg = WrongRegionMessage(*refusal, kZurich);
  EXPECT_EQ(msg.find("evil"), std::string::npos);
  EXPECT_TRUE(util::EndsWith(msg, "or point ZINDLE_URL at your region's API host.")) << msg;
  EXPECT_NE(msg.find("\nCells known to this CLI — mumbai: "), std::string::npos) << msg;
}

}  // namespace
}  // namespace zindle::residency
