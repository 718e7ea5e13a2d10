// Residency re-targeting through the real URL rules: two HTTPS stand-ins on
// 127.0.0.1 answer as the zurich and mumbai cells' built-in hosts, trusted
// through a throw-away test CA.
#include "api/retarget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/api.h"
#include "config/credentials.h"
#include "config/env.h"
#include "exits/exits.h"
#include "http/http.h"
#include "platform/fs.h"
#include "render/render.h"
#include "support/cells.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::api {
namespace {

namespace support = zindle::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// These two have to equal the cells' built-in addresses, because the client switches only between
// cells it knows; a refusal from any other URL is merely explained.
constexpr const char* kZurich = "https://api.zindlehq.net";
constexpr const char* kMumbai = "https://api.in.zindlehq.net";

using zindle::testing::ErrorFrom;

// An empty targetAPI leaves target_hosts out altogether, which is the case that forces a probe:
// RefusalBody("mumbai", "") holds only the code and "this_cell":"mumbai".
std::string RefusalBody(const std::string& thisCell, const std::string& targetAPI) {
  json detail = {{"code", "ORG_WRONG_RESIDENCY_CELL"}, {"this_cell", thisCell}};
  if (!targetAPI.empty()) detail["target_hosts"] = {{"api", targetAPI}};
  return json{{"detail", detail}}.dump();
}

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// One cell: every path goes to the handler the test sets.
class Cell {
 public:
  // The pipeline's client keeps connections for the whole process.
  explicit Cell(const support::PemPair& tls)
      : server_(support::StandInOptions{.tls = tls, .closeAfterEachAnswer = true}) {
    // Reads `handler` on each request, so a test can replace it after the server has started. The
    // lambda holds `this`, so a Cell must stay at the address where it was built.
    auto route = [this](const httplib::Request& req, httplib::Response& res) { handler(req, res); };
    server_.server().Get(".*", route);
    server_.server().Post(".*", route);
    server_.Start();
  }
  int port() const { return server_.port(); }
  void Stop() { server_.Stop(); }
  std::vector<support::ReceivedRequest> requests() const { return server_.requests(); }
  // Lists method and path in order of arrival, without the query, so a test can compare the whole
  // exchange, including whether a probe came before the real request.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // A cell that a test did not prepare answers 500, so a stray request cannot pass for a success.
  Handler handler = [](const httplib::Request&, httplib::Response& res) { res.status = 500; };

 private:
  support::StandIn server_;
};

Handler Answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

class RetargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Notify is a global hook. Routing it through render::Accent puts the switch notice, arrow
    // included, into the captured error output; TearDown replaces it with a no-op so that it does
    // not stay active for later tests.
    Notify = [](const std::string& line) { render::Accent(line); };
  }
  void TearDown() override {
    Notify = [](const std::string&) {};
    // Both servers stop while all fixture members still exist, so no request is served while
    // members are being destroyed.
    zurich_.Stop();
    mumbai_.Stop();
  }

  // Signed-in credentials pointing at `url`, saved in the isolated home
  // and read back as a command reads them.
  config::Credentials SignedIn(const std::string& url, const std::string& env = "prod") {
    config::Credentials c;
    c.AccessToken = "tok-secret";
    c.RefreshToken = "refresh";
    c.ExpiresAt = 4102444800;
    c.Issuer = config::kProdIssuer;
    c.ClientID = "zindle-cli";
    c.ZindleURL = url;
    // Stays "prod" whatever `env` is, since `env` only picks the file. The test with india's file
    // needs exactly this mismatch between file name and content.
    c.Env = "prod";
    c.SaveFile(config::CredentialsPath(env));
    return *config::LoadCredentials(env);
  }
  std::string StoredURL(const std::string& env = "prod") {
    // Reads the file afresh, so it shows what was persisted and not what the credentials in memory
    // say. value() throws if the file is gone.
    return config::LoadCredentials(env).value().ZindleURL;
  }

  support::IsolatedEnv isolated_;
  support::CapturedOutput output_;
  Cell zurich_{support::CellsPKI().server};
  Cell mumbai_{support::CellsPKI().server};
  // Needs both ports and is therefore declared last. It is also destroyed first, so the routes
  // disappear before the cells they lead to.
  support::CellRoutes routes_{zurich_.port(), mumbai_.port()};
};

TEST_F(RetargetTest, RefusalNamingTheOtherCellSwitchesWithoutAProbe) {
  // The refusal itself names the target, so no GET /api/v1/me is needed: zurich sees the POST
  // once, and mumbai then receives the same POST with the same body.
  zurich_.handler = Answer(403, RefusalBody("zurich", kMumbai));
  mumbai_.handler = Answer(201, R"({"id":"m1"})");
  config::Credentials creds = SignedIn(kZurich);

  const Response r = Post(creds, "/api/v1/memories", json{{"content", "x"}}, 5s);

  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, R"({"id":"m1"})");
  // The switch shows in two places, the caller's credentials object and the saved file, so later
  // calls in this run and later runs both go to mumbai.
  EXPECT_EQ(creds.ZindleURL, kMumbai);
  EXPECT_EQ(StoredURL(), kMumbai);
  EXPECT_EQ(zurich_.paths(), std::vector<std::string>{"POST /api/v1/memories"});
  ASSERT_EQ(mumbai_.paths(), std::vector<std::string>{"POST /api/v1/memories"});
  EXPECT_EQ(mumbai_.requests()[0].body, R"({"content":"x"})");
  EXPECT_EQ(output_.err(),
            "→ Your organisation's data lives in the mumbai cell; switched this CLI to "
            "https://api.in.zindlehq.net (saved).\n");
  // The notice goes to the error stream only, so that standard output carries nothing but the
  // command's own result.
  EXPECT_EQ(output_.out(), "");
}

TEST_F(RetargetTest, RefusalWithoutTargetProbesTheOtherCell) {
  mumbai_.handler = Answer(403, RefusalBody("mumbai", ""));
  // This one answer serves two requests: the probe, where the 200 marks zurich as the right cell,
  // and then the repeated GET /api/v1/namespaces.
  zurich_.handler = Answer(200, R"({"email":"a@b.c"})");
  // A trailing "/" on the stored URL still counts as the known cell.
  config::Credentials creds = SignedIn(std::string(kMumbai) + "/");

  const Response r = Get(creds, "/api/v1/namespaces");

  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(StoredURL(), kZurich);
  EXPECT_EQ(zurich_.paths(),
            (std::vector<std::string>{"GET /api/v1/me", "GET /api/v1/namespaces"}));
  EXPECT_EQ(zurich_.requests()[0].header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(mumbai_.paths(), std::vector<std::string>{"GET /api/v1/namespaces"});
  EXPECT_EQ(output_.err(),
            "→ Your organisation's data lives in the zurich cell; switched this CLI to "
            "https://api.zindlehq.net (saved).\n");
}

TEST_F(RetargetTest, ProbeThatFailsLeavesTheExplanation) {
  // Each of these answers to the probe means no switch. SignedIn writes the file anew in each
  // round, so the rounds start from the same state.
  for (int probeStatus : {401, 403, 404, 500}) {
    SCOPED_TRACE(probeStatus);
    mumbai_.handler = Answer(403, RefusalBody("mumbai", ""));
    zurich_.handler = Answer(probeStatus, R"({"detail":"no"})");
    config::Credentials creds = SignedIn(kMumbai);
    const std::string before = support::ReadFile(config::CredentialsPath("prod"));

    const Error err = ErrorFrom([&] { Get(creds, "/api/v1/namespaces"); });

    // The refusal arrived as a 403, but an unresolved residency refusal exits with kFailure;
    // kForbidden is left to a plain 403.
    EXPECT_EQ(exits::Code(err), exits::kFailure);
    EXPECT_EQ(err.message(),
              "This organisation's data is stored in a different residency region, and "
              "https://api.in.zindlehq.net (the 'mumbai' cell) cannot serve it.\n"
              "Cells known to this CLI — mumbai: https://api.in.zindlehq.net, zurich: "
              "https://api.zindlehq.net.\n"
              "If your region is missing here, upgrade the CLI (`zindle upgrade`) or point "
              "ZINDLE_URL at your region's API host.");
    EXPECT_EQ(support::ReadFile(config::CredentialsPath("prod")), before);
    EXPECT_EQ(creds.ZindleURL, kMumbai);
    EXPECT_EQ(output_.err(), "");
  }
  // Each round probed zurich once and never repeated the refused request.
  EXPECT_EQ(zurich_.requests().size(), 4u);
  EXPECT_EQ(mumbai_.requests().size(), 4u);
}

TEST_F(RetargetTest, DevelopmentURLIsLeftUntouched) {
  // Its local address belongs to no known cell. The refusal names a valid target, yet the client
  // only reports it and keeps the configured URL. The 'zurich' in the expected message comes from
  // the refusal's this_cell, not from the address.
  support::StandIn dev{support::StandInOptions{.closeAfterEachAnswer = true}};
  const std::string refusal = RefusalBody("zurich", kMumbai);
  dev.server().Get(".*", [&refusal](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(refusal, "application/json");
  });
  dev.Start();
  config::Credentials creds = SignedIn(dev.url());
  const std::string before = support::ReadFile(config::CredentialsPath("prod"));

  const Error err = ErrorFrom([&] { Get(creds, "/api/v1/me"); });

  EXPECT_EQ(exits::Code(err), exits::kFailure);
  EXPECT_TRUE(err.message().starts_with(
      "This organisation's data is stored in a different residency region, and " + dev.url() +
      " (the 'zurich' cell) cannot serve it.\nIts API endpoint is https://api.in.zindlehq.net."))
      << err.message();
  EXPECT_TRUE(err.message().ends_with("\nYour configured URL was left untouched."));
  EXPECT_EQ(support::ReadFile(config::CredentialsPath("prod")), before);
  EXPECT_EQ(dev.requests().size(), 1u);
  EXPECT_TRUE(zurich_.requests().empty());
  EXPECT_TRUE(mumbai_.requests().empty());
}

TEST_F(RetargetTest, SecondRefusalStopsAfterTwoRequests) {
  // The two cells point at each other, which would go on for ever if each refusal were followed.
  // One call may switch once; the second refusal ends it.
  zurich_.handler = Answer(403, RefusalBody("zurich", kMumbai));
  mumbai_.handler = Answer(403, RefusalBody("mumbai", kZurich));
  config::Credentials creds = SignedIn(kZurich);

  const Error err = ErrorFrom([&] { Get(creds, "/api/v1/me"); });

  EXPECT_EQ(exits::Code(err), exits::kFailure);
  EXPECT_EQ(err.message(),
            "This organisation's data is stored in a different residency region, and "
            "https://api.in.zindlehq.net (the 'mumbai' cell) cannot serve it.\n"
            "Its API endpoint is https://api.zindlehq.net.");
  // The first switch was saved before the second refusal came and is not rolled back. The message
  // accordingly describes mumbai's refusal, not zurich's.
  EXPECT_EQ(StoredURL(), kMumbai);
  EXPECT_EQ(zurich_.requests().size(), 1u);
  EXPECT_EQ(mumbai_.requests().size(), 1u);
}

TEST_F(RetargetTest, SaveFailureIsReturnedUnchanged) {
  zurich_.handler = Answer(403, RefusalBody("zurich", kMumbai));
  // mumbai_ keeps its default handler because no request may get there: the switch is saved before
  // the refused request is repeated, so a failed save ends the call.
  config::Credentials creds = SignedIn(kZurich);
  const std::string before = support::ReadFile(config::CredentialsPath("prod"));

  Error err("none");
  {
    // No file may grow past 16 bytes: the new file cannot be written.
    support::ScopedFileSizeLimit full(16);
    err = ErrorFrom([&] { Get(creds, "/api/v1/me"); });
  }

  EXPECT_NE(err.message().find("File too large"), std::string::npos) << err.message();
  // The save error travels on as it is, without an exit status attached on the way.
  EXPECT_FALSE(exits::HasCode(err));
  EXPECT_EQ(creds.ZindleURL, kZurich);
  EXPECT_TRUE(mumbai_.requests().empty());
  EXPECT_EQ(output_.err(), "");
  EXPECT_EQ(support::ReadFile(config::CredentialsPath("prod")), before);
  // The directory listing shows that the failed write left no partial or temporary file beside the
  // credentials and their lock.
  EXPECT_EQ(support::DirEntries(config::Dir()),
            (std::vector<std::string>{"credentials-prod", "credentials-prod.lock"}));
}

TEST_F(RetargetTest, TheSwitchIsSavedInTheFileOfTheRunsEnvironment) {
  // india's file says it is prod's; the switch belongs in india's file.
  const std::string prodFile = config::CredentialsPath("prod");
  SignedIn(kMumbai, "prod");
  const std::string prodBefore = support::ReadFile(prodFile);
  config::Credentials creds = SignedIn(kZurich, "india");
  // Confirms the precondition: the credentials loaded from india's file claim to be prod's, so a
  // client that trusted this field would save to the wrong file.
  ASSERT_EQ(creds.Env, "prod");
  zurich_.handler = Answer(403, RefusalBody("zurich", kMumbai));
  mumbai_.handler = Answer(200, "{}");

  EXPECT_EQ(Get(creds, "/api/v1/me").Status, 200);

  EXPECT_EQ(StoredURL("india"), kMumbai);
  EXPECT_EQ(support::ReadFile(prodFile), prodBefore);
}

TEST_F(RetargetTest, TheSwitchChangesOnlyTheURLOfTheFileAsItIsNow) {
  config::Credentials creds = SignedIn(kZurich);
  // While the request is under way another process refreshes the sign-in
  // (a provider that rotates refresh tokens has spent "refresh" now) and
  // selects an organisation.
  zurich_.handler = [](const httplib::Request&, httplib::Response& res) {
    // Runs before the 403 is sent, so the newer sign-in is already on disk when the client comes
    // to save its switch. `creds` still holds the older tokens at that point.
    config::Credentials other = *config::LoadCredentials("prod");
    other.AccessToken = "tok-newer";
    other.RefreshToken = "refresh-rotated";
    other.ActiveOrgID = "org-other";
    other.Save();
    res.status = 403;
    res.set_content(RefusalBody("zurich", kMumbai), "application/json");
  };
  mumbai_.handler = Answer(200, "{}");

  EXPECT_EQ(Get(creds, "/api/v1/me").Status, 200);

  const config::Credentials saved = *config::LoadCredentials("prod");
  EXPECT_EQ(saved.ZindleURL, kMumbai);
  // Had the client written back its own copy, "tok-secret" and "refresh" would have replaced these
  // values, and the user would be left with a spent refresh token.
  EXPECT_EQ(saved.AccessToken, "tok-newer");
  EXPECT_EQ(saved.RefreshToken, "refresh-rotated");
  EXPECT_EQ(saved.ActiveOrgID, "org-other");
}

TEST_F(RetargetTest, ASignOutMeanwhileIsNotUndone) {
  config::Credentials creds = SignedIn(kZurich);
  zurich_.handler = [](const httplib::Request&, httplib::Response& res) {
    // Removed before the refusal goes out, so the client finds no file to update when it wants to
    // save the switch.
    platform::RemoveFile(config::CredentialsPath("prod"));
    res.status = 403;
    res.set_content(RefusalBody("zurich", kMumbai), "application/json");
  };
  mumbai_.handler = Answer(200, R"({"ok":true})");

  const Response r = Get(creds, "/api/v1/me");

  // The command still gets its answer; the file stays gone and nothing
  // claims a saved switch.
  EXPECT_EQ(r.Body, R"({"ok":true})");
  // In memory the switch still applies, which is how the repeated request reached mumbai.
  EXPECT_EQ(creds.ZindleURL, kMumbai);
  EXPECT_FALSE(config::LoadCredentials("prod").has_value());
  EXPECT_EQ(support::DirEntries(config::Dir()), std::vector<std::string>{"credentials-prod.lock"});
  EXPECT_EQ(output_.err(), "");
}

TEST_F(RetargetTest, ResolveCellTargetTriesCandidatesInOrder) {
  config::Credentials creds = SignedIn("https://api.zindlehq.net");
  zurich_.handler = Answer(200, "{}");
  mumbai_.handler = Answer(200, "{}");
  // The refusing cell is unknown, so both other cells are candidates; the
  // current one is skipped and mumbai answers first.
  EXPECT_EQ(resolveCellTarget(creds, residency::Refusal{"elsewhere", "", ""}), kMumbai);
  // A named known target is taken without asking it.
  EXPECT_EQ(resolveCellTarget(creds, residency::Refusal{"zurich", kMumbai, ""}), kMumbai);
  // One entry covers both calls: the first probed mumbai once, and the second sent nothing. zurich
  // would also have answered 200, so its empty list below means it was skipped, not that it
  // failed.
  EXPECT_EQ(mumbai_.paths(), std::vector<std::string>{"GET /api/v1/me"});
  EXPECT_TRUE(zurich_.requests().empty());
}

}  // namespace
}  // namespace zindle::api
