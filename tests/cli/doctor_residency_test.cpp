// doctor's round-trip against the two built-in residency cells, answered
// by HTTPS stand-ins through a throw-away authority (OpenSSL: built only
// natively).
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cli/doctor_testing.h"
#include "support/cells.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

using nlohmann::json;

// The two built-in cells answered by HTTPS stand-ins through a throw-away CA.
class DoctorResidencyTest : public DoctorTest {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The catch-all route holds a pointer to each Handler member rather than a copy, so a test can
  // change a cell's identity answer by plain assignment while the server is running. Both handlers
  // start empty, and calling an empty std::function throws, so a test assigns a cell's handler
  // before a run can ask that cell for /api/v1/me.
  DoctorResidencyTest() {
    for (auto* cell : {&zurich_, &mumbai_}) {
      Handler* h = cell == &zurich_ ? &zurichMe_ : &mumbaiMe_;
      cell->server().Get(".*", [h](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Connection", "close");
        if (req.path == "/api/v1/me") return (*h)(req, res);
        res.set_content("{}", "application/json");
      });
      // Started after Get, so no request can arrive before its route exists. routes_ has read the
      // ports by then, since members are initialized before this body runs.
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
  // The recorded requests add up over a test's runs, so the expected values are running totals.
  static int AgentQuestions(const testing::StandIn& cell) {
    int n = 0;
    for (const auto& r : cell.requests()) n += r.path == "/api/v1/agents" ? 1 : 0;
    return n;
  }
  // An empty target leaves target_hosts out, which gives
  // {"detail":{"code":"ORG_WRONG_RESIDENCY_CELL","this_cell":"zurich"}}: a refusal that does not
  // say where the org lives.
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
  // With the empty target the refusal names no other cell, yet the same result is expected:
  // Mumbai's 200 confirms the move, not the hint in the 403.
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
  // Two runs so far, with one question each.
  EXPECT_EQ(AgentQuestions(mumbai_), 2);

  // Each cell now points at the other and neither gives a 200, so the run must end in a failure
  // rather than go round between them.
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

}  // namespace
}  // namespace zindle::cli
