// `zindle login`, run in-process against a stand-in identity provider and a
// stand-in service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "cli/cli_testing.h"
#include "config/credentials.h"
#include "http/http.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::testing {
namespace {

using nlohmann::json;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

constexpr const char* kAccessToken = "at-3c9e-secret";

// The status and body are captured by value, so the handler stays usable after the caller's
// arguments are gone and gives the same reply to each request.
Handler Answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

const char* kChecklistTail =
    " reachable from this network?\n"
    "  • is the zindle-cli client enabled in your Keycloak realm?\n"
    "  • for self-hosted setups without Keycloak, try `zindle login --local`.\n";

// A stand-in server whose routes answer through handlers the test may
// replace before the run.
class Server {
 public:
  // The program's clients keep connections for the whole process; a
  // stand-in that kept its side open would wait for them when stopping.
  explicit Server(StandInOptions options = {}) : server_(closing(std::move(options))) {
    // The lookup happens when a request arrives, not when the server starts, so a test can add or
    // replace entries after construction. The lambda holds this object's address, so a Server must
    // stay where it was built.
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> h;
      {
        auto it = routes.find(req.path);
        // A path without an entry gets a 404. Tests rely on this for endpoints they leave out,
        // such as the residency question in most logins.
        h = it != routes.end() ? it->second : Answer(404, R"({"detail":"Not Found"})");
      }
      h(req, res);
    };
    // The pattern matches any path, which leaves the choice of answer to the map.
    server_.server().Get(".*", route);
    server_.server().Post(".*", route);
    server_.Start();
  }
  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  // Also true for a path that had no route and was answered with 404.
  bool asked(const std::string& path) const {
    for (const auto& r : server_.requests()) {
      if (r.path == path) return true;
    }
    return false;
  }

  // Keyed by the exact request path. Assigning to an existing path replaces its handler, which is
  // how a test overrides a default from SetUp.
  std::map<std::string, Handler> routes;

 private:
  // Static because it runs while server_ is still being initialised.
  static StandInOptions closing(StandInOptions options) {
    options.closeAfterEachAnswer = true;
    return options;
  }
  // Declared after the routes, so it is destroyed before the map that its handlers read.
  StandIn server_;
};

// Runs the whole login command against two local servers, one as issuer and one as service. SetUp
// prepares a device flow that succeeds at once. A test then adjusts routes or environment
// variables, runs the command, and checks its output, the stored credentials and the requests each
// server received.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two verification addresses differ on purpose: the plain one is expected in the printed
    // text, the complete one in the browser call.
    idp_.routes["/realms/test/protocol/openid-connect/auth/device"] =
        Answer(200, R"({"device_code":"dc-1","user_code":"WXYZ-1234",
                 "verification_uri":"https://idp.example/device",
                 "verification_uri_complete":"https://idp.example/device?user_code=WXYZ-1234",
                 "expires_in":600,"interval":5})");
    // The first poll already returns tokens, so no test passes through a pending state unless it
    // replaces this route.
    idp_.routes["/realms/test/protocol/openid-connect/token"] =
        Answer(200, std::string(R"({"access_token":")") + kAccessToken +
                        R"(","refresh_token":"rt-1","expires_in":300})");
    iso_.env().Set("ZINDLE_OIDC_ISSUER", issuer());
    iso_.env().Set("ZINDLE_URL", service_.url());
    // Records the address instead of starting a browser. The lambda refers to this fixture, so
    // TearDown has to clear it before the fixture goes away.
    auth::SetBrowserOpener([this](const std::string& url) { opened_.push_back(url); });
    // The device answer asks for an interval of 5, and a real wait between polls would slow each
    // login down.
    auth::SetPollWait([](std::chrono::nanoseconds) {});
  }
  void TearDown() override {
    auth::SetBrowserOpener(nullptr);
    auth::SetPollWait(nullptr);
    // Needed for the home cell test, whose CA file and connection override would otherwise still
    // apply to later tests.
    http::testing::ResetHooks();
  }

  std::string issuer() const { return idp_.url() + "/realms/test"; }

  // The service's identity answers for a user in `orgs`.
  void ServeUser(const std::string& me, const std::string& orgs) {
    service_.routes["/api/v1/me"] = Answer(200, me);
    service_.routes["/api/v1/me/orgs"] = Answer(200, orgs);
  }

  // A missing record is reported as a failure, but the caller gets empty credentials, so its
  // remaining checks still run instead of reading an empty optional.
  config::Credentials Stored(const std::string& env = "prod") {
    auto c = config::LoadCredentials(env);
    EXPECT_TRUE(c.has_value());
    return c.value_or(config::Credentials{});
  }

  IsolatedEnv iso_;
  Server idp_;
  Server service_;
  std::vector<std::string> opened_;
};

// An empty variable counts as not set. In the second row ZINDLE_API_KEY is empty, so the search
// moves on and stores "vk". Each pass also has to replace the record left by the one before.
TEST_F(LoginTest, LocalTakesTheFirstKeyVariableSet) {
  const struct {
    const char* zindle;
    const char* vodod;
    const char* wexa;
    const char* stored;
  } cases[] = {
      {"zk", "vk", "wk", "zk"},
      {"", "vk", "wk", "vk"},
      {"", "", "wk", "wk"},
      {"zk", "vk", "", "zk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    iso_.env().Set("ZINDLE_API_KEY", c.zindle);
    iso_.env().Set("VODOD_API_KEY", c.vodod);
    iso_.env().Set("WEXA_API_KEY", c.wexa);
    const RunResult r = RunZindle({"login", "--local"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ Local credential stored. The MCP bridge will forward X-API-Key to " +
                         service_.url() + ".\n");
    EXPECT_EQ(Stored().AccessToken, c.stored);
  }
  // Local mode must finish without contacting either server.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(idp_.requests().empty());
}

TEST_F(LoginTest, LocalStoresAYearLongRecordForTheProfile) {
  // SetUp set this variable. It is removed so that the address has to come from the environments
  // file.
  iso_.env().Unset("ZINDLE_URL");
  const std::string envs = iso_.home() + "/envs.json";
  // The profile is written "Staging" but selected as "staging", so the lookup has to ignore case.
  WriteFile(envs, R"({"Staging":{"issuer":"https://idp.staging.example/realms/vyr",
                                 "zindle_url":"http://staging.example:8100"}})");
  iso_.env().Set("ZINDLE_ENVIRONMENTS_FILE", envs);
  iso_.env().Set("ZINDLE_API_KEY", "local-key");
  const double before = platform::UnixSeconds(platform::Now());

  const RunResult r = RunZindle({"login", "--local", "--env", "staging", "--no-browser"});

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ Local credential stored. The MCP bridge will forward X-API-Key to "
            "http://staging.example:8100.\n");
  // Parses the raw file instead of loading it through the program, which pins the field names and
  // values on disk.
  const json file = json::parse(ReadFile(config::CredentialsPath("staging")));
  EXPECT_EQ(file["issuer"], "local");
  EXPECT_EQ(file["client_id"], "local");
  EXPECT_EQ(file["refresh_token"], "");
  EXPECT_EQ(file["access_token"], "local-key");
  EXPECT_EQ(file["zindle_url"], "http://staging.example:8100");
  EXPECT_EQ(file["env"], "staging");
  const double expiresAt = file["expires_at"].get<double>();
  EXPECT_EQ(expiresAt, std::floor(expiresAt));
  // 31536000 is 365 days in seconds. If the clock read 1000.7 before the run, the whole-second
  // expiry must lie between 31537000 and 31537005.7, which leaves five seconds for the command
  // itself.
  EXPECT_GE(expiresAt, std::floor(before) + 31536000);
  EXPECT_LE(expiresAt, before + 31536000 + 5);
}

TEST_F(LoginTest, LocalWithoutAKeyFailsAndWritesNothing) {
  const RunResult r = RunZindle({"login", "--local"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: --local mode needs an API key. Set ZINDLE_API_KEY=<key> in the environment, "
            "then re-run `zindle login --local`.\n");
  // Looks for the file itself, so even an empty or damaged record would fail the test.
  EXPECT_FALSE(platform::ReadFileIfExists(config::CredentialsPath("prod")).has_value());
}

TEST_F(LoginTest, UserWithTwoOrgsKeepsNoActiveOrg) {
  ServeUser(R"({"email":"ada@example.com","org_id":"org-1",
                "teams":[{"name":"core","role":"admin","can_write":true},{"name":"ops"}]})",
            R"([{"org_id":"org-1","name":"One"},{"org_id":"org-2","name":"Two"}])");

  const RunResult r = RunZindle({"login"});

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nOpen this URL in any browser and enter the code:\n"
            "  https://idp.example/device\n"
            "  Code: WXYZ-1234\n\n"
            "Waiting for approval... (Ctrl-C to cancel)\n"
            "✓ Logged in as ada@example.com · org=org-1 · teams=['core', 'ops']\n"
            "  You belong to 2 orgs — run `zindle orgs` to list, `zindle use <org_id>` to "
            "switch.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://idp.example/device?user_code=WXYZ-1234"});
  const config::Credentials c = Stored();
  EXPECT_EQ(c.AccessToken, kAccessToken);
  EXPECT_EQ(c.Email, "ada@example.com");
  EXPECT_EQ(c.OrgID, "org-1");
  // With two memberships the program makes no choice: the identity's own org is kept in OrgID
  // while the active one stays empty.
  EXPECT_EQ(c.ActiveOrgID, "");
  EXPECT_EQ(c.ZindleURL, service_.url());
  EXPECT_EQ(c.Issuer, issuer());
  // The identity requests carried the new token and the command label.
  for (const auto& req : service_.requests()) {
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kAccessToken);
    EXPECT_EQ(req.header("X-Zindle-Command"), "login");
  }
  // This path has no route here, so the answer was 404, and login still succeeded with the
  // configured address.
  EXPECT_TRUE(service_.asked("/api/v1/residency/cell"));
}

// In the first row the single membership, org-9, wins over the org-1 named by the identity and
// becomes active. The last row sends a body that is not JSON and an object where a list belongs;
// both count as no information, and login still exits with 0.
TEST_F(LoginTest, GreetingFillsGapsAndSetsASingleOrg) {
  const struct {
    const char* me;
    const char* orgs;
    const char* line;
    const char* active;
  } cases[] = {
      {R"({"org_id":"org-1"})", R"([{"org_id":"org-9","name":"Nine"}])",
       "✓ Logged in as unknown · org=org-9 · teams=[]\n", "org-9"},
      {R"({"email":"b@example.com","teams":[]})", "[]",
       "✓ Logged in as b@example.com · org=? · teams=[]\n", ""},
      {"not json", R"({"not":"a list"})", "✓ Logged in as unknown · org=? · teams=[]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.me);
    ServeUser(c.me, c.orgs);
    const RunResult r = RunZindle({"login", "--no-browser"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Matching the end of the output also proves that no hint about several orgs follows the
    // greeting.
    EXPECT_TRUE(
        r.out.ends_with("Waiting for approval... (Ctrl-C to cancel)\n" + std::string(c.line)))
        << r.out;
    // The empty value in the second row shows that org-9 from the first pass was not carried over.
    EXPECT_EQ(Stored().ActiveOrgID, c.active);
  }
  EXPECT_TRUE(opened_.empty());
}

// Tokens are saved even when the identity lookup fails, so the command warns and still exits with
// 0.
TEST_F(LoginTest, IdentityCheckFailuresOnlyWarn) {
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  const struct {
    bool serviceDown;
    int meStatus;
    const char* warning;
  } cases[] = {
      {true, 0,
       "⚠ Logged in and tokens cached, but zindle could not be reached to verify the session. "
       "Try `zindle whoami`.\n"},
      {false, 500,
       "⚠ Logged in and tokens cached, but identity lookup failed (500). Try `zindle whoami`.\n"},
      {false, 401,
       "⚠ Logged in and tokens cached, but identity lookup failed (401). Try `zindle whoami`.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meStatus);
    // The first row points the program at a closed port, so its status of 0 is never sent as an
    // answer.
    iso_.env().Set("ZINDLE_URL", c.serviceDown ? down : service_.url());
    service_.routes["/api/v1/me"] = Answer(c.meStatus, "{}");
    const RunResult r = RunZindle({"login"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(r.out.find("Logged in as"), std::string::npos);
    EXPECT_EQ(Stored().AccessToken, kAccessToken);
  }
}

// The hint survives because it tells the user about a choice still to be made, whereas the
// greeting is mere confirmation.
TEST_F(LoginTest, QuietDropsTheGreetingButNotTheOrgsHint) {
  ServeUser(R"({"email":"ada@example.com","org_id":"org-1"})",
            R"([{"org_id":"org-1"},{"org_id":"org-2"},{"org_id":"org-3"}])");
  const RunResult r = RunZindle({"login", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Logged in as"), std::string::npos);
  EXPECT_TRUE(
      r.out.ends_with("  You belong to 3 orgs — run `zindle orgs` to list, `zindle use "
                      "<org_id>` to switch.\n"))
      << r.out;
}

// Standard output must stay empty in this mode, so the prompt and code a person needs move to
// standard error.
TEST_F(LoginTest, JSONModeWritesEverythingToStandardError) {
  ServeUser(R"({"email":"ada@example.com","org_id":"org-1"})", R"([{"org_id":"org-1"}])");
  const RunResult r = RunZindle({"login", "--output", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  for (const char* part : {"  https://idp.example/device\n", "  Code: WXYZ-1234\n",
                           "Waiting for approval... (Ctrl-C to cancel)\n",
                           "✓ Logged in as ada@example.com · org=org-1 · teams=[]\n"}) {
    EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
  }
}

TEST_F(LoginTest, FlowFailuresEndWithTheChecklist) {
  const struct {
    const char* path;
    Handler answer;
    std::string firstLine;
  } cases[] = {
      {"/realms/test/protocol/openid-connect/token",
       Answer(400, R"({"error":"access_denied","error_description":"The user said no"})"),
       "device flow access_denied: The user said no"},
      {"/realms/test/protocol/openid-connect/auth/device",
       [](const httplib::Request&, httplib::Response& res) {
         // The redirect has to be reported with its target, not followed.
         res.status = 301;
         res.set_header("Location", "https://new-idp.example/realms/test");
       },
       "device_code request failed: the issuer host redirected (301) to "
       "https://new-idp.example/realms/test."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The denied token route stays in place for the second row, which fails earlier, at the device
    // request, and so does not reach it.
    idp_.routes[c.path] = c.answer;
    const RunResult r = RunZindle({"login"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.firstLine)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nThings to check:\n  • is " + issuer() + kChecklistTail))
        << r.err;
    EXPECT_FALSE(config::LoadCredentials("prod").has_value());
    EXPECT_EQ(r.err.find(kAccessToken), std::string::npos);
  }
  // Without a token there is nothing to verify, so the service must not be contacted.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(LoginTest, HomeCellDiscoveryMovesToTheOtherCell) {
  ZINDLE_SKIP_ON_WINDOWS(
      "the built-in cells' stand-ins serve HTTPS, and the Windows build has no OpenSSL");
  const TestPKI pki = MakeTestPKI({"api.in.zindlehq.net"});
  TempDir tmp;
  WriteFile(tmp.file("ca.pem"), pki.ca.cert);
  Server mumbai(StandInOptions{.tls = pki.server});
  http::testing::SetCAFile(tmp.file("ca.pem"));
  // Sends connections for port 443 of that host to the local server's port, while the certificate
  // is still issued for the real host name.
  http::testing::SetConnectTo(
      {"api.in.zindlehq.net:443:127.0.0.1:" + std::to_string(mumbai.port())});
  // The upper-case letters and trailing slash are deliberate: the stored and printed address must
  // be lower case without the slash.
  service_.routes["/api/v1/residency/cell"] =
      Answer(200, R"({"is_home_cell":false,"cell_hosts":{"api":"https://API.in.zindlehq.net/"}})");
  mumbai.routes["/api/v1/me"] = Answer(200, R"({"email":"ravi@example.in","org_id":"org-in"})");
  mumbai.routes["/api/v1/me/orgs"] = Answer(200, R"([{"org_id":"org-in"}])");

  const RunResult r = RunZindle({"login"});

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "→ Your organisation's data lives in another region; using "
            "https://api.in.zindlehq.net.\n");
  EXPECT_TRUE(r.out.ends_with("✓ Logged in as ravi@example.in · org=org-in · teams=[]\n")) << r.out;
  const config::Credentials c = Stored();
  EXPECT_EQ(c.ZindleURL, "https://api.in.zindlehq.net");
  EXPECT_EQ(c.ActiveOrgID, "org-in");
  EXPECT_FALSE(service_.asked("/api/v1/me"));
  const auto cellAsk = service_.requests();
  // The first service gets a single request, the residency question. The identity lookups go to
  // the new cell. The size is asserted first because the next line reads element 0.
  ASSERT_EQ(cellAsk.size(), 1u);
  EXPECT_EQ(cellAsk[0].header("Authorization"), std::string("Bearer ") + kAccessToken);
}

}  // namespace
}  // namespace zindle::testing
