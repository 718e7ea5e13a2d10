// Residency recovery: two HTTPS stand-ins on 127.0.0.1 answer as the
// zurich and mumbai cells' built-in hosts, trusted through a throw-away
// test CA, and serve both the MCP endpoint and the residency endpoints.
#include "bridge/recovery.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "bridge/methods.h"
#include "bridge/session.h"
#include "bridge_testing.h"
#include "config/credentials.h"
#include "config/env.h"
#include "http/http.h"
#include "residency/residency.h"
#include "support/cells.h"

namespace zindle::bridge {
namespace {

using namespace testing;

const std::string kZurich = config::kProdAPIURL;
const std::string kMumbai = config::kIndiaAPIURL;
const std::string kCellPath = "/api/v1/residency/cell";
// The end of the explanation of a refusal that names no cell, as JSON text.
constexpr const char* kCellsKnown =
    R"(\nCells known to this CLI — mumbai: https://api.in.zindlehq.net, zurich: )"
    R"(https://api.zindlehq.net.\nIf your region is missing here, upgrade the CLI (`zindle )"
    R"(upgrade`) or point ZINDLE_URL at your region's API host.)";

// Builds the body of a 403 by which a cell refuses an organisation. With an empty target the
// target_hosts member is left out, as in
// {"detail":{"code":"ORG_WRONG_RESIDENCY_CELL","this_cell":"zurich"}}, and the bridge has to find
// the right cell by probing.
std::string Refusal(const std::string& thisCell, const std::string& target) {
  std::string hosts = target.empty() ? "" : R"(,"target_hosts":{"api":")" + target + "\"}";
  return R"({"detail":{"code":"ORG_WRONG_RESIDENCY_CELL","this_cell":")" + thisCell + "\"" + hosts +
         "}}";
}

// Builds the answer to the discovery request at kCellPath: whether the asked cell is the
// organisation's home, and which API host is.
std::string HomeAnswer(bool isHome, const std::string& api) {
  return R"({"is_home_cell":)" + std::string(isHome ? "true" : "false") +
         R"(,"cell_hosts":{"api":")" + api + "\"}}";
}

// Counts whole items that are equal to the given one, whereas CapturedLog's count also finds a
// piece of a line.
std::size_t Count(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

// Every test starts signed in at zurich with no ZINDLE_URL set, so the bridge is free to move.
// Both cells accept the handshake, and discovery gets a 404 unless a test provides an answer.
// Tests then look at three things: the lines the host received, the requests each cell saw, and
// the URL left in the credentials file.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Upstream* cell : {&zurich_, &mumbai_}) {
      cell->On("initialize", JSONResult("{}"));
      cell->OnPath(kCellPath, Status(404, "{}"));
    }
    SaveCredentials(kZurich);
  }
  // Runs before the members are destroyed, so both servers stop while the routes and the log still
  // exist.
  void TearDown() override {
    zurich_.Stop();
    mumbai_.Stop();
  }
  static std::string ToolResult(const std::string& id, const std::string& result) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
  }
  // A tool result that reports a failure; `text` as it appears in JSON.
  static std::string ErrorResult(const std::string& text) {
    return R"({"content":[{"text":")" + text + R"(","type":"text"}],"isError":true})";
  }

  support::IsolatedEnv isolated_;
  CapturedLog log_;
  Upstream zurich_{support::CellsPKI().server};
  Upstream mumbai_{support::CellsPKI().server};
  // Must be declared after the two cells, because members are initialised in order of declaration
  // and this one reads their ports.
  support::CellRoutes routes_{zurich_.port(), mumbai_.port()};
};

TEST_F(RecoveryTest, DiscoveryMovesTheRunToTheHomeCellOnceBeforeTheFirstCall) {
  // Zurich says it is not the home cell and names mumbai, which is enough for the bridge to move
  // before it sends any MCP call.
  zurich_.OnPath(kCellPath, Status(200, HomeAnswer(false, kMumbai)));
  mumbai_.On("tools/list", JSONResult(R"({"tools":[]})"));
  RunResult r = RunBridge(Request("1", "initialize", "{}") + Request("2", "tools/list") +
                          Request("3", "tools/list"));
  EXPECT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(StoredURL(), kMumbai);
  // Zurich was asked once and got no MCP call; the handshake went to mumbai.
  EXPECT_EQ(zurich_.paths(), std::vector<std::string>{"GET " + kCellPath});
  // Three requests from the host lead to a single handshake and two listings, all at mumbai.
  EXPECT_EQ(mumbai_.methods(),
            (std::vector<std::string>{"initialize", "tools/list", "tools/list"}));
  // Comparing the whole log shows that the move is reported once, although three requests were
  // served.
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"residency: discovery re-targeted zindle_url to " + kMumbai});
}

TEST_F(RecoveryTest, AFailedDiscoveryIsNotRepeated) {
  // A server error is an answer that settles nothing: the bridge stays at zurich, and later
  // requests must not ask again.
  zurich_.OnPath(kCellPath, Status(500, "no"));
  zurich_.On("tools/list", JSONResult(R"({"tools":[]})"));
  RunResult r = RunBridge(Request("1", "tools/list") + Request("2", "tools/list") +
                          Request("3", "initialize", "{}") + Request("4", "tools/list"));
  EXPECT_EQ(r.lines.size(), 4u);
  // The initialize sent as the third request must not set off a second discovery either.
  EXPECT_EQ(Count(zurich_.paths(), "GET " + kCellPath), 1u);
  EXPECT_EQ(StoredURL(), kZurich);
}

TEST_F(RecoveryTest, NoDiscoveryWhenItCannotApply) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"pinned by ZINDLE_URL", [&] { isolated_.env().Set("ZINDLE_URL", kZurich); }},
      {"a development address",
       [&] { SaveCredentials("http://127.0.0.1:" + std::to_string(zurich_.port())); }},
      {"another organisation selected",
       [&] { SaveCredentials(kZurich, "prod", "org-other", "org-home"); }},
  };
  // Zurich would send the run to mumbai if it were asked, so a discovery that wrongly ran would
  // also change the stored URL.
  zurich_.OnPath(kCellPath, Status(200, HomeAnswer(false, kMumbai)));
  for (auto& c : cases) {
    // Undoes what the previous case arranged. It has to come before arrange(), which would
    // otherwise be overwritten.
    SaveCredentials(kZurich);
    isolated_.env().Unset("ZINDLE_URL");
    c.arrange();
    // Read after arrange(), since two of the cases store credentials of their own.
    const std::string before = StoredURL();
    RunBridge(Request("1", "initialize", "{}") + Request("2", "tools/list"));
    // The list of paths is not cleared between cases, so one wrong discovery would also fail the
    // cases after it.
    EXPECT_EQ(Count(zurich_.paths(), "GET " + kCellPath), 0u) << c.name;
    EXPECT_EQ(StoredURL(), before) << c.name;
  }
}

TEST_F(RecoveryTest, ARefusalNamingAKnownCellSwitchesWithoutAProbe) {
  // The refusal names mumbai's host, which the bridge knows, so it can switch and repeat the call
  // straight away.
  zurich_.On("tools/call", Status(403, Refusal("zurich", kMumbai)));
  mumbai_.On("tools/call", JSONResult(R"({"content":[{"type":"text","text":"saved"}]})"));
  RunResult r = RunBridge(Request("1", "tools/call", R"({"name":"remember"})"));
  // The host sees one answer, the one from mumbai, with a note about the switch placed before its
  // content. The refusal itself is not shown.
  EXPECT_EQ(r.out, ToolResult("1", R"({"content":[{"text":"(zindle: re-targeted to your org's )"
                                   R"(data region at https://api.in.zindlehq.net)\n",)"
                                   R"("type":"text"},{"type":"text","text":"saved"}]})") +
                       "\n");
  EXPECT_EQ(StoredURL(), kMumbai);
  // /api/v1/me is the path used to probe a cell; neither cell may see it here.
  EXPECT_EQ(Count(zurich_.paths(), "GET /api/v1/me") + Count(mumbai_.paths(), "GET /api/v1/me"),
            0u);
  EXPECT_EQ(log_.count("residency: 403 recovery re-targeted zindle_url to " + kMumbai), 1u);
}

TEST_F(RecoveryTest, CallsRefusedAtTheSameMomentSwitchOnceAndSaveOnce) {
  // Neither call is refused before both have reached zurich.
  struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  // Shared ownership, because the handler stays registered until TearDown stops the server, after
  // this function's locals are gone.
  auto arrivals = std::make_shared<Arrivals>();
  const Answer refuse = Status(403, Refusal("zurich", kMumbai));
  zurich_.On("tools/call", [arrivals, refuse](const UpstreamCall& call, httplib::Response& res) {
    {
      std::unique_lock lock(arrivals->mu);
      ++arrivals->count;
      arrivals->cv.notify_all();
      // The limit keeps the test from hanging if calls were handled one after another. The first
      // would then be refused alone after 10 seconds and the second would go straight to mumbai,
      // leaving the count at 1 for the check below to report.
      arrivals->cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals->count >= 2; });
    }
    // Outside the block, so the lock is not held while the refusal is written.
    refuse(call, res);
  });
  mumbai_.On("tools/call", JSONResult(R"({"content":[{"type":"text","text":"saved"}]})"));

  RunResult r = RunBridge(Request("1", "tools/call", R"({"name":"remember"})") +
                          Request("2", "tools/call", R"({"name":"remember"})"));

  for (const std::string id : {"1", "2"}) {
    // Both answers carry the note, also the one whose call found the switch already made by the
    // other.
    EXPECT_EQ(r.byID(id), ToolResult(id, R"({"content":[{"text":"(zindle: re-targeted to your )"
                                         R"(org's data region at https://api.in.zindlehq.net)\n",)"
                                         R"("type":"text"},{"type":"text","text":"saved"}]})"));
  }
  {
    std::lock_guard lock(arrivals->mu);
    EXPECT_EQ(arrivals->count, 2);
  }
  // Each call is repeated exactly once at the new cell.
  EXPECT_EQ(Count(mumbai_.methods(), "tools/call"), 2u);
  EXPECT_EQ(StoredURL(), kMumbai);
  // One log line for two refusals: the call that comes second must notice the new URL and neither
  // switch nor save again.
  EXPECT_EQ(log_.count("re-targeted zindle_url"), 1u);
  EXPECT_EQ(log_.count("could not save"), 0u);
}

TEST_F(RecoveryTest, ARefusalWithoutTargetProbesTheOtherCell) {
  // No target is named, so the bridge asks the other known cell at /api/v1/me and takes its 200 as
  // a sign that the account is served there.
  zurich_.On("tools/list", Status(403, Refusal("zurich", "")));
  mumbai_.OnPath("/api/v1/me", Status(200, R"({"email":"a@b"})"));
  mumbai_.On("tools/list", JSONResult(R"({"tools":[{"name":"recall"}]})"));
  RunResult r = RunBridge(Request("1", "tools/list"));
  // A listing is relayed as it is; the note about the switch is added to tool results only.
  EXPECT_EQ(r.out, ToolResult("1", R"({"tools":[{"name":"recall"}]})") + "\n");
  EXPECT_EQ(Count(mumbai_.paths(), "GET /api/v1/me"), 1u);
  EXPECT_EQ(StoredURL(), kMumbai);
}

TEST_F(RecoveryTest, ASecondRefusalIsReportedAfterOneRecovery) {
  // Both cells refuse. Zurich's refusal leads to a successful probe of mumbai and a second
  // attempt, and mumbai's refusal must then end the matter, or the call could bounce between the
  // cells for ever.
  zurich_.On("tools/call", Status(403, Refusal("zurich", "")));
  mumbai_.OnPath("/api/v1/me", Status(200, "{}"));
  mumbai_.On("tools/call", Status(403, Refusal("mumbai", "")));
  RunResult r = RunBridge(Request("1", "tools/call", R"({"name":"recall"})"));
  // The report names mumbai, the cell that refused last, and not zurich, where the call began.
  EXPECT_EQ(r.out, ToolResult("1", ErrorResult(R"(This organisation's data is stored in a )"
                                               R"(different residency region, and )"
                                               R"(https://api.in.zindlehq.net (the 'mumbai' )"
                                               R"(cell) cannot serve it.)" +
                                               std::string(kCellsKnown))) +
                       "\n");
  // The first attempt and one repeat, no more.
  EXPECT_EQ(Count(zurich_.methods(), "tools/call") + Count(mumbai_.methods(), "tools/call"), 2u);
  EXPECT_EQ(Count(mumbai_.paths(), "GET /api/v1/me"), 1u);
  // Zurich is not probed after mumbai's refusal, so no second recovery was started.
  EXPECT_EQ(Count(zurich_.paths(), "GET /api/v1/me"), 0u);
}

TEST_F(RecoveryTest, NoCandidateAnsweringLeavesTheURLAndReportsTheRefusal) {
  zurich_.On("tools/call", Status(403, Refusal("zurich", "")));
  // The probe is answered, but not with success, so mumbai is no candidate and the run stays at
  // zurich.
  mumbai_.OnPath("/api/v1/me", Status(401, "{}"));
  zurich_.On("tools/list", Status(403, Refusal("zurich", "")));
  RunResult r =
      RunBridge(Request("1", "tools/call", R"({"name":"recall"})") + Request("2", "tools/list"));
  EXPECT_EQ(r.byID("1"), ToolResult("1", ErrorResult(R"(This organisation's data is stored )"
                                                     R"(in a different residency region, and )"
                                                     R"(https://api.zindlehq.net (the 'zurich' )"
                                                     R"(cell) cannot serve it.)" +
                                                     std::string(kCellsKnown))));
  // A refused listing does not become an error: the host gets one made-up tool whose description
  // explains the region problem.
  EXPECT_EQ(
      r.byID("2"),
      ToolResult("2", R"({"tools":[{"description":"This organisation's memories live in a )"
                      R"(different residency region. Automatic re-targeting failed; run `zindle )"
                      R"(doctor` or upgrade the CLI.","inputSchema":{"properties":{},)"
                      R"("type":"object"},"name":"zindle_wrong_region"}]})"));
  EXPECT_EQ(StoredURL(), kZurich);
  // Only the listing is logged this way; the failed tool call explains itself in its result.
  EXPECT_EQ(log_.count("tools/list refused for residency: HTTP 403: "), 1u);
}

TEST_F(RecoveryTest, PinnedURLIsNeverRetargeted) {
  isolated_.env().Set("ZINDLE_URL", kZurich);
  // The refusal names a known cell, which would normally cause a switch. With ZINDLE_URL set, that
  // host is only mentioned in the text given to the host.
  zurich_.On("tools/call", Status(403, Refusal("zurich", kMumbai)));
  zurich_.On("tools/list", Status(403, Refusal("zurich", kMumbai)));
  RunResult r =
      RunBridge(Request("1", "tools/call", R"({"name":"recall"})") + Request("2", "tools/list"));
  EXPECT_EQ(r.byID("1"),
            ToolResult("1", ErrorResult(R"(This organisation's data is stored in a different )"
                                        R"(residency region, and https://api.zindlehq.net (the )"
                                        R"('zurich' cell) cannot serve it.\nIts API endpoint is )"
                                        R"(https://api.in.zindlehq.net.\nZINDLE_URL is set and )"
                                        R"(pins this bridge to that URL — unset it or point it )"
                                        R"(at the org's region.)")));
  EXPECT_EQ(
      r.byID("2"),
      ToolResult("2", R"({"tools":[{"description":"This organisation's memories live in a )"
                      R"(different residency region (API endpoint https://api.in.zindlehq.net). )"
                      R"(ZINDLE_URL is set and pins this bridge to the wrong cell — unset it or )"
                      R"(point it at the org's region.","inputSchema":{"properties":{},)"
                      R"("type":"object"},"name":"zindle_wrong_region"}]})"));
  // Not even a probe or a handshake may reach the other cell.
  EXPECT_TRUE(mumbai_.paths().empty());
  EXPECT_EQ(Count(zurich_.paths(), "GET " + kCellPath), 0u);
  EXPECT_EQ(StoredURL(), kZurich);
}

TEST_F(RecoveryTest, ANewURLIsSavedInTheFileOfTheRunsEnvironment) {
  // A file without "env" loads as prod's; the switch must still land in
  // india's file and leave prod's sign-in alone.
  support::WriteFile(config::CredentialsPath("india"),
                     R"({"access_token":"t","refresh_token":"r","expires_at":4102444800,)"
                     R"("issuer":"local","client_id":"local","zindle_url":")" +
                         kMumbai + R"(","version":2})");
  mumbai_.OnPath(kCellPath, Status(200, HomeAnswer(false, kZurich)));
  // The second argument selects the environment, so the run starts from india's file and its
  // mumbai URL, and discovery sends it to zurich.
  RunBridge(Request("1", "initialize", "{}"), "india");
  EXPECT_EQ(StoredURL("india"), kZurich);
  // This alone would not reveal a save into the wrong file, since SetUp had already stored zurich
  // for prod.
  EXPECT_EQ(StoredURL("prod"), kZurich);
  // The token does reveal it: india's file holds "t", which would have replaced prod's token.
  EXPECT_EQ(config::LoadCredentials("prod")->AccessToken, "access-token-1");
}

TEST_F(RecoveryTest, RefusalOfRecognisesOnlyResidencyRefusals) {
  // An error without an upstream cause is no refusal, and neither is a 403 whose body lacks the
  // residency code; the status alone is not enough.
  EXPECT_FALSE(refusalOf(Error("plain")).has_value());
  EXPECT_FALSE(refusalOf(Error("x", std::make_shared<upstreamError>(403, "{}"))).has_value());
  // Wrapping adds context around the error, so refusalOf has to look through it to the upstream
  // cause.
  auto wrapped = Error("HTTP 403", std::make_shared<upstreamError>(403, Refusal("zurich", kMumbai)))
                     .Wrap("context");
  auto refusal = refusalOf(wrapped);
  // Stops the test here if there is no value, because the next line dereferences it.
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->TargetAPI, kMumbai);
}

}  // namespace
}  // namespace zindle::bridge
