#include "residency/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/env.h"
#include "http/http.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::residency {
namespace {

using zindle::testing::ReceivedRequest;
using zindle::testing::StandIn;
using zindle::testing::StandInOptions;

const std::string kZurich = config::kProdAPIURL;
const std::string kMumbai = config::kIndiaAPIURL;
const std::string kCellPath = "/api/v1/residency/cell";
const std::string kDirectoryPath = "/.well-known/zindle-cells";
// A cell that is not built in.
const std::string kOther = "https://eu2.zindle.example";

// What the stand-in answers on one path; by default "404 Not Found".
struct Answer {
  // Makes {} in the tables below a 404, so a case that leaves the directory out has none.
  Answer() = default;
  Answer(int s, std::string b, std::string loc = "")
      : status(s), body(std::move(b)), location(std::move(loc)) {}
  int status = 404;
  std::string body;
  std::string location;
};

// Both arguments go into the body as raw JSON, so a caller supplies the quotes of a string itself
// and can also pass null or 5. An empty isHome leaves the flag out.
std::string homeAnswer(const std::string& isHome, const std::string& api) {
  std::string body = "{";
  if (!isHome.empty()) body += R"("is_home_cell":)" + isHome + ",";
  return body + R"("cell_hosts":{"api":)" + api + "}}";
}

std::string directoryListing(const std::string& api) {
  return R"({"cells":{"zurich":{"api":"https://api.zindlehq.net"},"eu2":{"api":)" + api + "}}}";
}

// A stand-in for the current cell: the home-cell question, the cell
// directory, and "/moved", which a followed redirect would reach.
class CellStandIn {
 public:
  CellStandIn(const Answer& cell, const Answer& directory, StandInOptions options = {})
      : standIn_(withFewThreads(std::move(options))) {
    serve(kCellPath, cell);
    serve(kDirectoryPath, directory);
    // A home-cell question that followed a redirect would find a convincing answer here and return
    // Mumbai, so the mistake would show in the result as well as in the request list.
    serve("/moved", Answer{200, homeAnswer("false", '"' + kMumbai + '"'), ""});
    standIn_.Start();
  }

  std::string url() const { return standIn_.url(); }
  int port() const { return standIn_.port(); }

  std::vector<ReceivedRequest> requestsTo(const std::string& path) const {
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& r : standIn_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::size_t requestCount() const { return standIn_.requests().size(); }

 private:
  static StandInOptions withFewThreads(StandInOptions options) {
    options.threads = 2;
    return options;
  }

  void serve(const std::string& path, const Answer& answer) {
    // The answer is captured by value because the handler outlives this call, and the one for
    // "/moved" is a temporary.
    standIn_.server().Get(path, [answer](const httplib::Request&, httplib::Response& res) {
      res.status = answer.status;
      // The discovery client lives as long as the process and keeps its
      // connections; closing them here lets the stand-in stop at once.
      res.set_header("Connection", "close");
      if (!answer.location.empty()) res.set_header("Location", answer.location);
      // HTML and broken bodies are sent as application/json too, so it is their content that makes
      // the lookup refuse them.
      res.set_content(answer.body, "application/json");
    });
  }

  StandIn standIn_;
};

// A URL is returned only for status 200 with is_home_cell exactly false and an api that is a bare
// https origin. "false" in quotes, null or a missing flag mean no change. A port or path is
// refused before the directory is asked, even if the directory lists the same text. Scheme and
// host are compared without regard to case or a trailing slash.
TEST(DiscoverHomeCell, TrustsOnlyKnownOrListedCells) {
  const std::string listsOther = directoryListing(R"("https://EU2.Zindle.Example/")");
  const struct {
    std::string name;
    Answer cell;
    Answer directory;
    std::string want;
    std::size_t directoryRequests;
  } cases[] = {
      {"home cell", {200, homeAnswer("true", R"("https://api.in.zindlehq.net")")}, {}, "", 0},
      {"flag missing", {200, homeAnswer("", R"("https://api.in.zindlehq.net")")}, {}, "", 0},
      {"flag null", {200, homeAnswer("null", R"("https://api.in.zindlehq.net")")}, {}, "", 0},
      {"flag as text",
       {200, homeAnswer(R"("false")", R"("https://api.in.zindlehq.net")")},
       {},
       "",
       0},
      {"built-in cell",
       {200, homeAnswer("false", R"("https://api.in.zindlehq.net")")},
       {200, listsOther},
       kMumbai,
       0},
      {"built-in cell, other spelling",
       {200, homeAnswer("false", R"("HTTPS://Api.In.ZindleHQ.net/")")},
       {},
       kMumbai,
       0},
      {"only the first JSON value counts",
       {200, homeAnswer("false", R"("https://api.in.zindlehq.net")") + R"( {"is_home_cell":true})"},
       {},
       kMumbai,
       0},
      {"api not a string", {200, homeAnswer("false", "5")}, {}, "", 0},
      {"no cell_hosts", {200, R"({"is_home_cell":false})"}, {}, "", 0},
      {"api over http", {200, homeAnswer("false", R"("http://api.in.zindlehq.net")")}, {}, "", 0},
      {"unknown cell, not listed",
       {200, homeAnswer("false", '"' + kOther + '"')},
       {200, directoryListing(R"("https://eu3.zindle.example")")},
       "",
       1},
      {"unknown cell, listed in another spelling",
       {200, homeAnswer("false", '"' + kOther + '"')},
       {200, listsOther},
       kOther,
       1},
      {"unknown cell named with a slash, listed",
       {200, homeAnswer("false", R"("https://EU2.zindle.example/")")},
       {200, directoryListing('"' + kOther + '"')},
       kOther,
       1},
      {"unknown cell, directory missing",
       {200, homeAnswer("false", '"' + kOther + '"')},
       {},
       "",
       1},
      {"unknown cell, directory not JSON",
       {200, homeAnswer("false", '"' + kOther + '"')},
       {200, "<html>cells</html>"},
       "",
       1},
      {"unknown cell, directory redirects",
       {200, homeAnswer("false", '"' + kOther + '"')},
       {302, "", "/moved"},
       "",
       1},
      {"cell with a port, listed",
       {200, homeAnswer("false", R"("https://eu2.zindle.example:8443")")},
       {200, directoryListing(R"("https://eu2.zindle.example:8443")")},
       "",
       0},
      {"cell with a path, listed",
       {200, homeAnswer("false", R"("https://eu2.zindle.example/v1")")},
       {200, directoryListing(R"("https://eu2.zindle.example/v1")")},
       "",
       0},
      {"redirect", {302, "", "/moved"}, {}, "", 0},
      {"401", {401, R"({"detail":"Not authenticated"})"}, {}, "", 0},
      {"500", {500, homeAnswer("false", R"("https://api.in.zindlehq.net")")}, {}, "", 0},
      {"not JSON", {200, "<html>ok</html>"}, {}, "", 0},
      {"empty body", {200, ""}, {}, "", 0},
      {"a list",
       {200, "[" + homeAnswer("false", R"("https://api.in.zindlehq.net")") + "]"},
       {},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellStandIn cell(c.cell, c.directory);
    EXPECT_EQ(DiscoverHomeCell(cell.url(), http::Headers{}), c.want);
    // One question per lookup, also after 401 or 500: a failed answer is not retried.
    EXPECT_EQ(cell.requestsTo(kCellPath).size(), 1u);
    EXPECT_EQ(cell.requestsTo(kDirectoryPath).size(), c.directoryRequests);
    // A redirect is an ordinary answer, never followed.
    EXPECT_TRUE(cell.requestsTo("/moved").empty());
  }
}

TEST(DiscoverHomeCell, CredentialsGoToTheQuestionButNotToTheDirectory) {
  // kOther is named because a built-in cell would be accepted without a directory request, and
  // there would be no second set of headers to check.
  CellStandIn cell({200, homeAnswer("false", '"' + kOther + '"')},
                   {200, directoryListing('"' + kOther + '"')});
  const http::Headers headers{{"Authorization", "Bearer secret-token"},
                              {"X-Organization-ID", "org-7"},
                              {"X-Zindle-Client", "zindle-cli/0.7.4"}};

  ASSERT_EQ(DiscoverHomeCell(cell.url() + "//", headers), kOther);

  const auto question = cell.requestsTo(kCellPath);
  ASSERT_EQ(question.size(), 1u);
  EXPECT_EQ(question[0].method, "GET");
  const auto directory = cell.requestsTo(kDirectoryPath);
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0].method, "GET");
  // Nothing else was asked: the trailing "/" of the current URL is not
  // doubled into the paths.
  EXPECT_EQ(cell.requestCount(), 2u);
  for (const auto& [name, value] : headers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(question[0].headers.count(name) == 1);
    EXPECT_EQ(question[0].headers.find(name)->second, value);
    EXPECT_EQ(directory[0].headers.count(name), 0u);
  }
}

// A refused connection is an ordinary outcome for both functions: they give "" and nullopt and do
// not throw.
TEST(DiscoverHomeCell, UnreachableCellMeansNoChange) {
  const std::string url = "http://127.0.0.1:" + std::to_string(zindle::testing::ClosedPort());
  EXPECT_EQ(DiscoverHomeCell(url, http::Headers{{"Authorization", "Bearer t"}}), "");
  EXPECT_EQ(fetchCellDirectory(url), std::nullopt);
}

// The current cell is the built-in zurich cell itself, answered over HTTPS
// by a stand-in that a throw-away CA vouches for.
class BuiltInCellTest : public ::testing::Test {
 protected:
  // The hooks belong to the whole process; left set, later lookups would keep the test CA and the
  // rerouted host.
  void TearDown() override { http::testing::ResetHooks(); }

  // Serves the given answers as https://api.zindlehq.net.
  std::unique_ptr<CellStandIn> serveAsZurich(const Answer& cell, const Answer& directory) {
    // The certificate has to carry the real host name, because the client still asks for that host
    // and checks the name.
    const auto pki = zindle::testing::MakeTestPKI({"api.zindlehq.net"});
    zindle::testing::WriteFile(dir_.file("ca.pem"), pki.ca.cert);
    StandInOptions options;
    options.tls = pki.server;
    auto standIn = std::make_unique<CellStandIn>(cell, directory, options);
    http::testing::SetCAFile(dir_.file("ca.pem"));
    http::testing::SetConnectTo(
        {"api.zindlehq.net:443:127.0.0.1:" + std::to_string(standIn->port())});
    return standIn;
  }

 private:
  // Holds the CA file, which has to exist while the hook names it; TearDown resets the hooks
  // before this member is destroyed.
  zindle::testing::TempDir dir_;
};

TEST_F(BuiltInCellTest, NamesTheOtherBuiltInCell) {
  auto cell = serveAsZurich({200, homeAnswer("false", '"' + kMumbai + "/\"")}, {});
  EXPECT_EQ(DiscoverHomeCell(kZurich, http::Headers{}), kMumbai);
  EXPECT_EQ(cell->requestsTo(kCellPath).size(), 1u);
  EXPECT_TRUE(cell->requestsTo(kDirectoryPath).empty());
}

// The named URL differs from the current one in case and a slash, and the second round adds a
// slash to the current one too. Both still mean the same cell, so the directory is not asked
// although it lists it.
TEST_F(BuiltInCellTest, NamingItselfIsNoChange) {
  for (const std::string& current : {kZurich, kZurich + "/"}) {
    SCOPED_TRACE(current);
    auto cell = serveAsZurich({200, homeAnswer("false", R"("https://API.zindlehq.net/")")},
                              {200, directoryListing('"' + kZurich + '"')});
    EXPECT_EQ(DiscoverHomeCell(current, http::Headers{}), "");
    EXPECT_TRUE(cell->requestsTo(kDirectoryPath).empty());
  }
}

// An unusable entry is dropped without spoiling the others: of the nine in the mixed list, seven
// fail as text, number, null, empty object, port, http or path, and zurich and eu2 remain. eu2 is
// stored in lower case and without its slash.
TEST(FetchCellDirectory, KeepsEntriesWithABareHTTPSOrigin) {
  const std::string mixed =
      R"({"version":2,"cells":{)"
      R"("zurich":{"api":"https://api.zindlehq.net","region":"eu"},)"
      R"("eu2":{"api":"HTTPS://EU2.zindle.example/"},)"
      R"("text":"https://a.example","number":{"api":7},"none":null,"empty":{},)"
      R"("port":{"api":"https://b.example:1"},"plain":{"api":"http://c.example"},)"
      R"("path":{"api":"https://d.example/x"}}})";
  const std::map<std::string, std::string> both{{"zurich", kZurich}, {"eu2", kOther}};
  const struct {
    std::string name;
    Answer directory;
    // nullopt also covers a valid directory with no usable entry, so a caller does not get an
    // empty map.
    std::optional<std::map<std::string, std::string>> want;
  } cases[] = {
      {"mixed entries", {200, mixed}, both},
      {"first JSON value only", {200, mixed + "\n]]garbage"}, both},
      {"no usable entry", {200, R"({"cells":{"a":{"api":"http://x.example"}}})"}, std::nullopt},
      {"no cells", {200, R"({"cells":{}})"}, std::nullopt},
      {"cells a list", {200, R"({"cells":[{"api":"https://x.example"}]})"}, std::nullopt},
      {"cells missing", {200, "{}"}, std::nullopt},
      {"not JSON", {200, "cells"}, std::nullopt},
      {"404", {}, std::nullopt},
      {"500", {500, mixed}, std::nullopt},
      {"redirect", {301, mixed, "/moved"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellStandIn cell({}, c.directory);
    EXPECT_EQ(fetchCellDirectory(cell.url() + "/"), c.want);
    EXPECT_EQ(cell.requestsTo(kDirectoryPath).size(), 1u);
    // Together with the line above this shows that the redirect target was not asked.
    EXPECT_EQ(cell.requestCount(), 1u);
  }
}

}  // namespace
}  // namespace zindle::residency
