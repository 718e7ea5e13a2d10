/*
 * Exercises the device-code sign-in from its small pieces up to the whole Login call: endpoint
 * addresses, redirect handling, the device-code request, the token poll, the saved credentials and
 * the expiry time. A fake identity provider gives scripted answers in order and records what it
 * receives, while a second fixture member takes over the clock, the waiting and the browser, so
 * polls spaced seconds apart can be checked as a list of waits. A typical test scripts the
 * answers, calls one function and compares the result with the recorded traffic. Failures are told
 * apart by the detail inside the Error, RedirectError or FlowError, as well as by their text.
 */
#include "auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "auth/pkce.h"
#include "config/credentials.h"
#include "exits/error.h"
#include "fake_idp.h"
#include "platform/stream.h"
#include "support/testenv.h"

namespace zindle::auth {
namespace {

using std::chrono::seconds;
using testing::Answer;
using testing::FormValue;
using ::testing::HasSubstr;
using testing::InOrder;
using ::testing::StartsWith;

// The expected request bodies below spell this id out as client_id=zindle-cli, so a change here
// has to be made there too.
constexpr const char* kClient = "zindle-cli";

// The full redirect explanation for a request `what` sent to `target`.
std::string redirectText(const std::string& what, int status, const std::string& target) {
  // Tests compare the complete sentence, so any change to the wording has to be made here as well.
  // Only the failed step, the status and the target vary.
  return what + ": the issuer host redirected (" + std::to_string(status) + ") to " + target +
         ". The CLI does not replay credential-bearing POSTs across a redirect. This is a stale "
         "issuer URL, NOT an expired session — re-running `zindle login` will fail the same way. "
         "Point the issuer at the host above (ZINDLE_OIDC_ISSUER overrides it) or upgrade the "
         "CLI.";
}

class SignInTest : public ::testing::Test {
 protected:
  // Comes first so that the home folder is isolated before the other members are built and stays
  // so until they are gone.
  zindle::testing::IsolatedEnv env_;
  testing::SignInSeams seams_;
  testing::FakeIdP idp_;
};

// ------------------------------------------------------------ endpoint

TEST(EndpointTest, JoinsIssuerAndNameWithOneSlash) {
  struct Case {
    const char* issuer;
    const char* name;
    const char* want;
  };
  // An issuer with and without a final slash must give the same address. The name may contain a
  // slash of its own, as auth/device does, and that one is kept.
  const Case cases[] = {
      {"https://id.example/realms/vyr", "token",
       "https://id.example/realms/vyr/protocol/openid-connect/token"},
      {"https://id.example/realms/vyr/", "token",
       "https://id.example/realms/vyr/protocol/openid-connect/token"},
      {"https://id.example/realms/vyr/", "auth/device",
       "https://id.example/realms/vyr/protocol/openid-connect/auth/device"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint(c.issuer, c.name), c.want) << c.issuer;
}

// ------------------------------------------------------------ checkRedirect

TEST(CheckRedirectTest, OnlyThreeHundredsAreRedirects) {
  // The replies here carry a Location as well, which must be ignored: the status alone decides.
  for (int status : {200, 204, 299, 400, 401, 500}) {
    EXPECT_NO_THROW(checkRedirect("refresh failed", Reply{status, "https://x.example"})) << status;
  }
  // 300 and 399 are the two ends of the range. An empty Location is still an error and is kept
  // empty in the detail; only the message text fills in "an undisclosed host".
  for (int status : {300, 301, 302, 307, 399}) {
    const Error err = zindle::testing::ErrorFrom([&] {
      checkRedirect("refresh failed", Reply{status, ""});
    });
    const auto* redirect = Find<RedirectError>(err);
    ASSERT_NE(redirect, nullptr) << status;
    EXPECT_EQ(redirect->What, "refresh failed");
    EXPECT_EQ(redirect->Status, status);
    EXPECT_EQ(redirect->Location, "");
  }
}

// ------------------------------------------------------------ RequestDeviceCode

TEST_F(SignInTest, DeviceCodeDefaultsFillMissingMembers) {
  // Leaves out the complete address, the lifetime and the interval, so they fall back to the plain
  // address, 600 seconds and 5 seconds. The unknown member `extra` must not disturb the decoding.
  idp_.OnDevice(InOrder({{200,
                          R"({"device_code":"DC","user_code":"ABCD-EFGH",)"
                          R"("verification_uri":"https://id.example/device","extra":[1,2]})",
                          ""}}));
  const DeviceCode dc = RequestDeviceCode(idp_.issuer(), kClient, "");
  EXPECT_EQ(dc.DeviceCode, "DC");
  EXPECT_EQ(dc.UserCode, "ABCD-EFGH");
  EXPECT_EQ(dc.VerificationURI, "https://id.example/device");
  EXPECT_EQ(dc.VerificationURIComplete, "https://id.example/device");
  EXPECT_EQ(dc.ExpiresIn, 600);
  EXPECT_EQ(dc.Interval, 5);
}

TEST_F(SignInTest, DeviceCodeKeepsGivenMembers) {
  // Each given value differs from its default (120 against 600, 2 against 5), so a default applied
  // by mistake would show.
  idp_.OnDevice(InOrder({{200,
                          R"({"device_code":"DC","user_code":"U","verification_uri":"https://v",)"
                          R"("verification_uri_complete":"https://v?c=U","expires_in":120,)"
                          R"("interval":2})",
                          ""}}));
  const DeviceCode dc = RequestDeviceCode(idp_.issuer(), kClient, "");
  EXPECT_EQ(dc.VerificationURIComplete, "https://v?c=U");
  EXPECT_EQ(dc.ExpiresIn, 120);
  EXPECT_EQ(dc.Interval, 2);
}

TEST_F(SignInTest, DeviceCodeFormSendsChallengeOnlyWhenGiven) {
  // One scripted answer serves both requests below, because the script repeats its last answer
  // once it runs out.
  idp_.OnDevice(InOrder({{200, R"({"device_code":"DC"})", ""}}));
  RequestDeviceCode(idp_.issuer(), kClient, "CHALLENGE");
  RequestDeviceCode(idp_.issuer(), kClient, "");
  const auto requests = idp_.deviceRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
  // Fields are sent in alphabetical order, and the spaces inside scope become "+". Without a
  // challenge, code_challenge_method disappears together with code_challenge.
  EXPECT_EQ(requests[0].body,
            "client_id=zindle-cli&code_challenge=CHALLENGE&code_challenge_method=S256"
            "&scope=openid+profile+email+offline_access");
  EXPECT_EQ(requests[1].body, "client_id=zindle-cli&scope=openid+profile+email+offline_access");
}

TEST_F(SignInTest, DeviceCodeFailures) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
    // Decides which detail the Error must hold: RedirectError alone when true, FlowError alone
    // when false.
    bool redirect;
    // The parser's own explanation follows the prefix in these cases, so only the start of the
    // message is compared.
    bool prefixOnly;
  };
  // The last three answers have status 200 and a body that cannot be used: no JSON at all, JSON
  // that is not an object, and an interval given as a string. The string "5" is rejected, not
  // converted.
  const std::vector<Case> cases = {
      {"301 with Location",
       {301, "", "https://new.example/realms/vyr"},
       redirectText("device_code request failed", 301, "https://new.example/realms/vyr"),
       true,
       false},
      {"302 without Location",
       {302, "", ""},
       redirectText("device_code request failed", 302, "an undisclosed host (no Location header)"),
       true,
       false},
      {"server error",
       {500, "upstream broke", ""},
       "device_code request failed: 500 upstream broke",
       false,
       false},
      {"client disabled",
       {401, R"({"error":"unauthorized_client"})", ""},
       R"(device_code request failed: 401 {"error":"unauthorized_client"})",
       false,
       false},
      {"not JSON",
       {200, "<html>hello</html>", ""},
       "device_code request returned invalid JSON: ",
       false,
       true},
      {"not an object",
       {200, "[1]", ""},
       "device_code request returned invalid JSON: ",
       false,
       true},
      {"wrong member type",
       {200, R"({"interval":"5"})", ""},
       "device_code request returned invalid JSON: ",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.OnDevice(InOrder({c.answer}));
    const Error err =
        zindle::testing::ErrorFrom([&] { RequestDeviceCode(idp_.issuer(), kClient, "ch"); });
    if (c.prefixOnly) {
      EXPECT_THAT(err.message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    EXPECT_EQ(Find<RedirectError>(err) != nullptr, c.redirect);
    EXPECT_EQ(Find<FlowError>(err) != nullptr, !c.redirect);
  }
}

TEST_F(SignInTest, DeviceCodeUnreachableIsAFlowError) {
  const std::string issuer =
      "http://127.0.0.1:" + std::to_string(zindle::testing::ClosedPort()) + "/realms/test";
  const Error err = zindle::testing::ErrorFrom([&] { RequestDeviceCode(issuer, kClient, ""); });
  EXPECT_THAT(err.message(), StartsWith("device_code request failed: "));
  ASSERT_NE(Find<FlowError>(err), nullptr);
  // The detail repeats the whole text, prefix included, so code that reads only the FlowError
  // loses nothing.
  EXPECT_EQ(Find<FlowError>(err)->Message, err.message());
}

// ------------------------------------------------------------ PollForToken

const Answer kPending{400, R"({"error":"authorization_pending"})", ""};
// Like kPending, this is a 400 that keeps the polling going, but it also adds five seconds to the
// interval.
const Answer kSlowDown{400, R"({"error":"slow_down"})", ""};
const Answer kGranted{200, R"({"access_token":"AT","refresh_token":"RT","expires_in":300})", ""};

// The default arguments equal the fallbacks that RequestDeviceCode applies, so a test names a
// lifetime or an interval only when it matters.
DeviceCode deviceCode(int expiresIn = 600, int interval = 5) {
  DeviceCode dc;
  dc.DeviceCode = "DEV-CODE";
  dc.UserCode = "USER";
  dc.VerificationURI = dc.VerificationURIComplete = "https://id.example/device";
  dc.ExpiresIn = expiresIn;
  dc.Interval = interval;
  return dc;
}

TEST_F(SignInTest, PollWaitsWhilePendingThenReturnsToken) {
  idp_.OnToken(InOrder({kPending, kPending, kGranted}));
  const Token token = PollForToken(idp_.issuer(), kClient, deviceCode(), "VERIFIER");
  EXPECT_EQ(token.AccessToken, "AT");
  EXPECT_EQ(token.RefreshToken, "RT");
  EXPECT_EQ(token.ExpiresIn, 300);
  // Three polls need two waits: none comes before the first poll and none after the token has
  // arrived.
  EXPECT_EQ(seams_.waits(), (std::vector<std::chrono::nanoseconds>{seconds(5), seconds(5)}));
  const auto requests = idp_.tokenRequests();
  ASSERT_EQ(requests.size(), 3u);
  // The colons of the grant type are percent-encoded as %3A, and the fields are again in
  // alphabetical order.
  EXPECT_EQ(requests[0].body,
            "client_id=zindle-cli&code_verifier=VERIFIER&device_code=DEV-CODE"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(SignInTest, PollWithoutVerifierSendsNone) {
  idp_.OnToken(InOrder({kGranted}));
  // An empty verifier matches a device-code request made without a challenge, so the field is left
  // out instead of being sent empty.
  PollForToken(idp_.issuer(), kClient, deviceCode(), "");
  const auto requests = idp_.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "client_id=zindle-cli&device_code=DEV-CODE"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_TRUE(seams_.waits().empty()) << "the first poll goes out at once";
}

TEST_F(SignInTest, SlowDownRaisesTheIntervalForGood) {
  idp_.OnToken(InOrder({kSlowDown, kSlowDown, kPending, kGranted}));
  PollForToken(idp_.issuer(), kClient, deviceCode(600, 5), "v");
  // The interval goes from 5 to 10 after the first slow_down and to 15 after the second. The
  // pending answer that follows keeps 15 and does not fall back to 5.
  EXPECT_EQ(seams_.waits(),
            (std::vector<std::chrono::nanoseconds>{seconds(10), seconds(15), seconds(15)}));
}

TEST_F(SignInTest, CodeExpiresBeforeApproval) {
  // Polls at 0, 5 and 10 seconds; the wait to 15 crosses the 12-second
  // deadline, so no fourth poll is sent.
  idp_.OnToken(InOrder({kPending}));
  // The provider would answer "pending" for ever, so the end can come only from the client's own
  // count of the 12 seconds in expires_in.
  const Error err = zindle::testing::ErrorFrom(
      [&] { PollForToken(idp_.issuer(), kClient, deviceCode(12, 5), "v"); });
  EXPECT_EQ(err.message(), "device code expired before approval");
  EXPECT_NE(Find<FlowError>(err), nullptr);
  EXPECT_EQ(idp_.tokenRequests().size(), 3u);
}

TEST_F(SignInTest, PollFailures) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
    bool prefixOnly;
  };
  // Only access_denied and expired_token are reported by name with their description. Any other
  // answer, even a well-formed error such as invalid_grant, is shown as status and raw body; the
  // redirect has an empty body, so its message ends in a space.
  const std::vector<Case> cases = {
      {"access denied",
       {400, R"({"error":"access_denied","error_description":"The user denied it"})", ""},
       "device flow access_denied: The user denied it",
       false},
      {"expired token",
       {400, R"({"error":"expired_token","error_description":"Code expired"})", ""},
       "device flow expired_token: Code expired",
       false},
      {"unknown error value",
       {400, R"({"error":"invalid_grant","error_description":"no"})", ""},
       R"(device flow unexpected response: 400 {"error":"invalid_grant","error_description":"no"})",
       false},
      {"body not JSON",
       {502, "<html>bad gateway</html>", ""},
       "device flow unexpected response: 502 <html>bad gateway</html>",
       false},
      {"redirect",
       {302, "", "https://elsewhere.example/"},
       "device flow unexpected response: 302 ",
       false},
      {"token not JSON",
       {200, "access_token=AT&expires_in=300", ""},
       "token response is not JSON: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.OnToken(InOrder({c.answer}));
    const Error err = zindle::testing::ErrorFrom(
        [&] { PollForToken(idp_.issuer(), kClient, deviceCode(), "v"); });
    if (c.prefixOnly) {
      EXPECT_THAT(err.message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    EXPECT_NE(Find<FlowError>(err), nullptr);
    // A redirected poll counts as an ordinary unexpected answer, whereas the same status on the
    // device-code request gives a RedirectError.
    EXPECT_EQ(Find<RedirectError>(err), nullptr);
  }
  // The recorded waits add up over all rounds of the loop, so this one check covers every case.
  EXPECT_TRUE(seams_.waits().empty()) << "none of these is retried";
}

TEST_F(SignInTest, TokenDecodeErrorNeverQuotesTheBody) {
  // The access token is fine, but expires_in has the wrong type, so decoding fails on a body that
  // holds a live token. An error that quoted the body would print that token on the user's
  // terminal.
  idp_.OnToken(InOrder({{200, R"({"access_token":"SECRET-AT","expires_in":"soon"})", ""}}));
  const Error err =
      zindle::testing::ErrorFrom([&] { PollForToken(idp_.issuer(), kClient, deviceCode(), "v"); });
  EXPECT_THAT(err.message(), StartsWith("token response is not JSON: "));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("SECRET")));
}

TEST_F(SignInTest, PollUnreachableIsAFlowError) {
  const std::string issuer =
      "http://127.0.0.1:" + std::to_string(zindle::testing::ClosedPort()) + "/realms/test";
  const Error err =
      zindle::testing::ErrorFrom([&] { PollForToken(issuer, kClient, deviceCode(), "v"); });
  // The prefix differs from that of the device-code step, so the message tells which of the two
  // requests could not be sent.
  EXPECT_THAT(err.message(), StartsWith("device flow token request failed: "));
  EXPECT_NE(Find<FlowError>(err), nullptr);
}

// ------------------------------------------------------------ Login

const Answer kDevice{
    200,
    R"({"device_code":"DEV","user_code":"WXYZ-1234",)"
    R"("verification_uri":"https://id.example/device",)"
    R"("verification_uri_complete":"https://id.example/device?user_code=WXYZ-1234",)"
    R"("expires_in":600,"interval":5})",
    ""};

// Shows the plain address and the code separately, while the browser is given the complete address
// with the code in it. The text is the same whether or not a browser opens, so the user can always
// continue by hand.
const char* const kPrinted =
    "\nOpen this URL in any browser and enter the code:\n"
    "  https://id.example/device\n"
    "  Code: WXYZ-1234\n"
    "\n"
    "Waiting for approval... (Ctrl-C to cancel)\n";

TEST_F(SignInTest, LoginPrintsOpensPollsAndSaves) {
  idp_.OnDevice(InOrder({kDevice}));
  // The single pending answer costs one wait of five seconds, which comes back in the expected
  // expiry below.
  idp_.OnToken(InOrder({kPending,
                        {200,
                         R"({"access_token":"AT","refresh_token":"RT",)"
                         R"("expires_in":900})",
                         ""}}));
  platform::StringWriter out;
  const config::Credentials creds =
      Login(idp_.issuer(), kClient, "https://api.example", "prod", true, out);

  EXPECT_EQ(out.str(), kPrinted);
  EXPECT_EQ(seams_.opened(),
            std::vector<std::string>{"https://id.example/device?user_code=WXYZ-1234"});

  // PKCE: the verifier polled with belongs to the challenge sent.
  const std::string challenge = FormValue(idp_.deviceRequests().at(0).body, "code_challenge");
  const std::string verifier = FormValue(idp_.tokenRequests().at(0).body, "code_verifier");
  // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits a
  // character is 42.7, rounded up. It is also the shortest verifier that PKCE permits.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(S256Challenge(verifier), challenge);

  EXPECT_EQ(creds.AccessToken, "AT");
  EXPECT_EQ(creds.RefreshToken, "RT");
  // The lifetime counts from the moment the token arrives, not from the start of the sign-in: the
  // start, plus 5 seconds of polling, plus 900.
  EXPECT_DOUBLE_EQ(creds.ExpiresAt, testing::SignInSeams::kStart + 5 + 900);
  EXPECT_EQ(creds.Issuer, idp_.issuer());
  EXPECT_EQ(creds.ClientID, kClient);
  EXPECT_EQ(creds.ZindleURL, "https://api.example");
  EXPECT_EQ(creds.Env, "prod");

  const std::string path = config::CredentialsPath("prod");
  const auto saved = config::LoadCredentialsFile(path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->AccessToken, "AT");
  EXPECT_EQ(saved->RefreshToken, "RT");
  // Exact equality is intended: the fractional timestamp has to survive being written to the file
  // and read back.
  EXPECT_EQ(saved->ExpiresAt, creds.ExpiresAt);
  EXPECT_EQ(saved->Email, "");
  EXPECT_EQ(saved->ActiveOrgID, "");
  ZINDLE_SKIP_ON_WINDOWS(
      "Windows has no permission bits (the credentials' owner-only access list is tested in "
      "tests/windows)");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file holds the tokens, so only its owner may read or write it. The mask removes the
  // file-type bits that st_mode also contains.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SignInTest, LoginOpensTheBrowserOnlyWhenAllowedAndNotHeadless) {
  struct Case {
    const char* name;
    const char* variable;  // set to `value` when not null
    const char* value;
    bool allow;
    bool opened;
  };
  const Case cases[] = {
      {"desktop", nullptr, "", true, true},
      {"--no-browser", nullptr, "", false, false},
      {"ZINDLE_HEADLESS=1", "ZINDLE_HEADLESS", "1", true, false},
      {"ZINDLE_HEADLESS=true does not count", "ZINDLE_HEADLESS", "true", true, true},
      {"ZINDLE_HEADLESS empty", "ZINDLE_HEADLESS", "", true, true},
      {"SSH_TTY", "SSH_TTY", "/dev/pts/3", true, false},
      {"SSH_CONNECTION", "SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22", true, false},
  };
  // Set once for all the rounds: each script has a single answer, which repeats for every sign-in
  // in the loop.
  idp_.OnDevice(InOrder({kDevice}));
  idp_.OnToken(InOrder({kGranted}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so a variable set here does not reach the next case.
    zindle::testing::ScopedEnv vars;
    if (c.variable != nullptr) vars.Set(c.variable, c.value);
    // isHeadless judges the environment alone. In the --no-browser case no variable is set, so it
    // must be false although no browser opens.
    EXPECT_EQ(isHeadless(), c.variable != nullptr && !c.opened);
    // The list of opened addresses grows over the rounds, so each round compares the difference.
    const std::size_t before = seams_.opened().size();
    platform::StringWriter out;
    Login(idp_.issuer(), kClient, "https://api.example", "prod", c.allow, out);
    EXPECT_EQ(out.str(), kPrinted);
    EXPECT_EQ(seams_.opened().size() - before, c.opened ? 1u : 0u);
  }
}

TEST_F(SignInTest, LoginIgnoresABrowserThatFailsToOpen) {
  // Takes the place of the recording opener for this test. The address and the code have already
  // been printed, so a missing browser must neither stop the sign-in nor change the output.
  SetBrowserOpener([](const std::string&) { throw Error("xdg-open: not found"); });
  idp_.OnDevice(InOrder({kDevice}));
  idp_.OnToken(InOrder({kGranted}));
  platform::StringWriter out;
  EXPECT_NO_THROW(Login(idp_.issuer(), kClient, "https://api.example", "prod", true, out));
  EXPECT_EQ(out.str(), kPrinted);
}

TEST_F(SignInTest, TokenWithoutLifetimeExpiresInFiveMinutes) {
  idp_.OnDevice(InOrder({kDevice}));
  idp_.OnToken(InOrder({{200, R"({"access_token":"AT","refresh_token":"RT"})", ""}}));
  platform::StringWriter out;
  const auto creds = Login(idp_.issuer(), kClient, "https://api.example", "prod", false, out);
  // The token is granted on the first poll, so no time has passed and the expiry is the start plus
  // the assumed 300 seconds.
  EXPECT_DOUBLE_EQ(creds.ExpiresAt, testing::SignInSeams::kStart + 300);
}

TEST_F(SignInTest, SigningInAgainReplacesTheWholeFile) {
  config::Credentials earlier;
  earlier.AccessToken = "old";
  earlier.RefreshToken = "old-rt";
  earlier.Issuer = idp_.issuer();
  earlier.ClientID = kClient;
  earlier.ZindleURL = "https://api.example";
  earlier.Env = "prod";
  // A new sign-in supplies neither the email nor the organisation. Both must end up empty, because
  // keeping them could pair another account's token with the old organisation.
  earlier.Email = "a@b.example";
  earlier.ActiveOrgID = "org-chosen";
  earlier.Save();

  idp_.OnDevice(InOrder({kDevice}));
  idp_.OnToken(InOrder({kGranted}));
  platform::StringWriter out;
  Login(idp_.issuer(), kClient, "https://api.example", "prod", false, out);
  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->AccessToken, "AT");
  EXPECT_EQ(saved->Email, "");
  EXPECT_EQ(saved->ActiveOrgID, "");
}

TEST_F(SignInTest, FailedLoginWritesNoFile) {
  // The device step succeeds and only the poll is refused, so the sign-in is well under way when
  // it fails, and still nothing may be on disk.
  idp_.OnDevice(InOrder({kDevice}));
  idp_.OnToken(InOrder({{400, R"({"error":"access_denied","error_description":"denied"})", ""}}));
  platform::StringWriter out;
  const Error err = zindle::testing::ErrorFrom(
      [&] { Login(idp_.issuer(), kClient, "https://api.example", "prod", false, out); });
  EXPECT_EQ(err.message(), "device flow access_denied: denied");
  EXPECT_FALSE(config::LoadCredentials("prod").has_value());
}

// ------------------------------------------------------------ expiry

TEST_F(SignInTest, ExpiryIsMicrosecondPrecise) {
  seams_.SetOffset(std::chrono::nanoseconds(123456789));  // kStart + 0.123456789 s
  // The clock stands 123,456,789 ns past the start. The last 789 ns are cut off, not rounded up,
  // so the fraction is .123456 and not .123457.
  EXPECT_DOUBLE_EQ(expiry(10), 1700000010.123456);
  // A lifetime of 0 is treated like a missing one and becomes 300 seconds.
  EXPECT_DOUBLE_EQ(expiry(0), 1700000300.123456);
}

}  // namespace
}  // namespace zindle::auth
