// The upstream call, its headers and deadline, and the initialize handshake.
#include "bridge/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bridge_testing.h"
#include "config/credentials.h"
#include "platform/buildinfo.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/stream.h"

namespace zindle::bridge {
namespace {

// The system and processor words of the identification header, from the
// build facts the program itself uses.
const std::string kBuiltFor = std::string(" (") + platform::kOS + "; " + platform::kArch + ")";

using namespace testing;
using namespace std::chrono_literals;

TEST(ReadTimeoutTest, SecondsFromTheEnvironmentElse120) {
  struct Case {
    const char* value;  // nullptr: unset
    // Nanoseconds show how fractions are handled: 0.0000000015 s is 1.5 ns and must come back as 1
    // ns, cut and not rounded up.
    std::chrono::nanoseconds want;
  } cases[] = {
      {"2.5", 2500ms},       {"0.2", 200ms},  {"30", 30s},  {"+3", 3s},    {"1e1", 10s},
      {"0.0000000015", 1ns}, {nullptr, 120s}, {"", 120s},   {"0", 120s},   {"-1", 120s},
      {"ten", 120s},         {"2.5s", 120s},  {" 2", 120s}, {"inf", 120s}, {"nan", 120s},
  };
  for (const auto& c : cases) {
    support::ScopedEnv env;
    // Unset and empty are separate cases, because the environment can tell them apart; both must
    // give the 120 s default.
    if (c.value == nullptr) {
      env.Unset("ZINDLE_HTTP_TIMEOUT");
    } else {
      env.Set("ZINDLE_HTTP_TIMEOUT", c.value);
    }
    EXPECT_EQ(readTimeout(), c.want) << (c.value ? c.value : "unset");
  }
}

// Within one body a later data line replaces an earlier one instead of being joined to it. The
// space after the colon is optional, padding and stray carriage returns are trimmed, and a body
// without a data line gives an empty string.
TEST(LastSSEDataTest, LastDataLineWins) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"event: message\r\ndata: {\"a\":1}\r\n\r\n", R"({"a":1})"},
      {"data: first\ndata: second\n\n", "second"},
      {"data:tight", "tight"},
      {"data:   padded \r\r\n", "padded"},
      {"event: x\nid: 3\n\n", ""},
      {"", ""},
      {": comment\ndata: {}\n: trailing comment\n", "{}"},
      {" data: indented is no data line\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastSSEData(c.body), c.want) << c.body;
}

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slashes are deliberate: the request must still arrive at /mcp/v1, as
    // FailuresAreToldApart checks, although resolveURL hands the address back with them.
    isolated_.env().Set("ZINDLE_URL", upstream_.url() + "//");
    isolated_.env().Set("ZINDLE_API_KEY", "key-1");
  }

  // Runs a call that must throw and returns the Error, so that the test can look into it. Only
  // Error is caught; an exception of another type would leave this method and fail the test by
  // itself.
  Error CallFails(std::string_view method, std::chrono::nanoseconds deadline = 5s) {
    try {
      call(bridge_, method, "{}", deadline);
    } catch (const Error& e) {
      return e;
    }
    // ADD_FAILURE and not FAIL, since FAIL returns without a value and so compiles only in void
    // functions. The placeholder error below lets the caller's checks run on.
    ADD_FAILURE() << "expected the call to fail";
    return Error("no error");
  }

  support::IsolatedEnv isolated_;
  Upstream upstream_;
  CapturedLog log_;
  platform::StringWriter out_;
  // Has to stay below out_: members are constructed in the order they are declared, and the bridge
  // is given out_ at construction.
  Bridge bridge_{"prod", out_};
};

// The result has to come back as the bytes the service sent: parsing and writing it again would
// turn 1.50 into 1.5. In the envelope the keys are sorted, and params is left out altogether when
// the caller passes "null" or an empty string.
TEST_F(CallTest, SendsOneSortedEnvelopeAndReturnsTheRawResult) {
  upstream_.On("tools/list", JSONResult(R"({"tools":[{"name":"t","n":1.50}]})"));
  EXPECT_EQ(call(bridge_, "tools/list", R"({"cursor":"c"})", 5s),
            R"({"tools":[{"name":"t","n":1.50}]})");
  EXPECT_EQ(call(bridge_, "tools/list", "null", 5s), R"({"tools":[{"name":"t","n":1.50}]})");
  EXPECT_EQ(call(bridge_, "tools/list", "", 5s), R"({"tools":[{"name":"t","n":1.50}]})");
  const auto calls = upstream_.calls();
  // An ASSERT, because the lines below index into the list and must not run when a call is
  // missing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c"}})");
  EXPECT_EQ(calls[1].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(calls[2].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].header("Accept"), "application/json, text/event-stream");
}

// The content type decides whether the body is read as an event stream, also when a charset
// follows it. The answer's id is not compared (99 is accepted for request 1), a missing result
// becomes {}, and an explicit null stays null.
TEST_F(CallTest, AnswerShapes) {
  struct Case {
    Answer answer;
    std::string want;
  } cases[] = {
      {SSEResult(R"({"ok":true})"), R"({"ok":true})"},
      {Body("event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":1}}\r\n\r\n",
            "text/event-stream; charset=utf-8"),
       R"({"n":1})"},
      {Body("data: {\"result\":{\"n\":1}}\ndata: {\"result\":{\"n\":2}}\n\n", "text/event-stream"),
       R"({"n":2})"},
      {Body(R"({"jsonrpc":"2.0","id":99})", "application/json"), "{}"},
      {Body(R"({"jsonrpc":"2.0","id":1,"result":null})", "application/json"), "null"},
  };
  for (auto& c : cases) {
    // Registering the same method again replaces the earlier answer, so each round sees its own
    // case.
    upstream_.On("m", c.answer);
    EXPECT_EQ(call(bridge_, "m", "{}", 5s), c.want);
  }
}

// A caller has to be able to distinguish three failures: an error object in a valid answer, an
// HTTP status other than success, and a body that cannot be decoded. The first two carry a typed
// detail that Find can get out of the Error; the third carries the decoder's error as its cause.
TEST_F(CallTest, FailuresAreToldApart) {
  upstream_.On("rpc", RPCError(-32000, "vault says no", R"({"why":"x"})"));
  Error rpc = CallFails("rpc");
  const auto* detail = Find<RPCErrorDetail>(rpc);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->error().code, -32000);
  EXPECT_EQ(detail->error().message, "vault says no");
  // The data member is kept as JSON text, not decoded, and the message checked next leaves it out.
  EXPECT_EQ(detail->error().data, R"({"why":"x"})");
  EXPECT_EQ(rpc.message(), "-32000: vault says no");

  // A redirect counts as a failure like 500 and 404, with its own status and body reported.
  for (int status : {500, 302, 404}) {
    upstream_.On("status", [status](const UpstreamCall&, httplib::Response& res) {
      res.status = status;
      // With a Location present, a client that follows redirects would have somewhere to go, so
      // the path check after the loop means something.
      if (status == 302) res.set_header("Location", "/elsewhere");
      res.set_content("body " + std::to_string(status), "text/plain");
    });
    Error e = CallFails("status");
    const auto* up = Find<upstreamError>(e);
    ASSERT_NE(up, nullptr) << status;
    EXPECT_EQ(up->Status, status);
    EXPECT_EQ(up->Body, "body " + std::to_string(status));
    EXPECT_EQ(e.message(), "HTTP " + std::to_string(status) + ": body " + std::to_string(status));
  }
  EXPECT_EQ(upstream_.paths().back(), "POST /mcp/v1");  // the redirect was not followed

  // Each expected text is a fixed prefix followed by the decoder's own message; the loop below
  // checks both the whole and the part.
  struct Invalid {
    Answer answer;
    std::string text;
  } invalid[] = {
      {Body("<html>oops</html>", "application/json"),
       "upstream returned invalid JSON: invalid character '<' looking for beginning of value"},
      {Body("event: ping\n\n", "text/event-stream"),
       "upstream returned invalid JSON: unexpected end of JSON input"},
      {Body(R"([{"result":{}}])", "application/json"),
       "upstream returned invalid JSON: cannot decode array as an object"},
      // Relayed raw, these bytes would give the host a line that is not
      // JSON.
      {Body("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"text\":\"\xff\"}}", "application/json"),
       "upstream returned invalid JSON: the answer is not valid UTF-8"},
      {Body("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1,\"message\":\"m\","
            "\"data\":\"\xed\xa0\x80\"}}\n\n",
            "text/event-stream"),
       "upstream returned invalid JSON: the answer is not valid UTF-8"},
  };
  for (auto& c : invalid) {
    upstream_.On("bad", c.answer);
    Error e = CallFails("bad");
    EXPECT_EQ(e.message(), c.text);
    ASSERT_NE(e.cause(), nullptr);  // the decoder's error stays reachable
    // Cuts the prefix off at the first ": ". "upstream returned invalid JSON" is 30 characters
    // long, so the cause's message starts at position 32; a later ": " in the text would do no
    // harm.
    EXPECT_EQ(e.cause()->message(), c.text.substr(c.text.find(": ") + 2));
  }
}

TEST_F(CallTest, DeadlineAndConnectionFailures) {
  upstream_.On("slow", upstream_.Hang(JSONResult("{}")));
  // The answer is held back until Release, so it is the 200 ms deadline that ends this call and
  // not a reply.
  Error slow = CallFails("slow", 200ms);
  EXPECT_TRUE(isTimeout(slow)) << slow.message();
  upstream_.Release();

  // The address is read from the environment at each call, so the bridge built earlier picks up
  // the change.
  isolated_.env().Set("ZINDLE_URL", "http://127.0.0.1:" + std::to_string(support::ClosedPort()));
  Error refused = CallFails("any");
  // Both failures come from the transport, but a refused connection must not be reported as a
  // timeout.
  EXPECT_FALSE(isTimeout(refused));
  EXPECT_EQ(http::KindOf(refused), http::TransportError::Kind::kConnect);
}

TEST_F(CallTest, HeadersWithAnAPIKeyReadNoCredentials) {
  // A folder where the credentials file belongs would make any read fail
  // (and log); the key must make reading unnecessary.
  platform::MakeDirs(config::CredentialsPath("prod"), 0700);
  http::Headers h = headers(bridge_);
  EXPECT_EQ(h.Get("X-API-Key"), "key-1");
  EXPECT_FALSE(h.Has("Authorization"));
  EXPECT_EQ(h.Get("User-Agent"), "zindle-cli/" ZINDLE_VERSION);
  EXPECT_EQ(h.Get("X-Zindle-Client"), "mcp-bridge/" ZINDLE_VERSION + kBuiltFor);
  EXPECT_TRUE(log_.lines().empty());

  // Without the key the folder is now in the way. The failed read must not throw: the headers are
  // still built, just without credentials, and one log line says so.
  isolated_.env().Unset("ZINDLE_API_KEY");
  h = headers(bridge_);
  EXPECT_FALSE(h.Has("Authorization"));
  EXPECT_FALSE(h.Has("X-API-Key"));
  ASSERT_EQ(log_.lines().size(), 1u);
  // rfind with position 0 returns 0 only when the line starts with this text. What follows is the
  // reason for the failed read, which the test leaves open.
  EXPECT_EQ(log_.lines()[0].rfind("auth unavailable, proceeding unauthenticated: ", 0), 0u)
      << log_.lines()[0];
}

// Four header builds use an old variable, three with one set and one with both, yet the log may
// hold a single line. When both are set, VODOD_API_KEY is the one that counts.
TEST_F(CallTest, DeprecatedKeyVariablesWarnOncePerRun) {
  isolated_.env().Unset("ZINDLE_API_KEY");
  isolated_.env().Set("WEXA_API_KEY", "wexa-key");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(headers(bridge_).Get("X-API-Key"), "wexa-key");
  isolated_.env().Set("VODOD_API_KEY", "vodod-key");
  EXPECT_EQ(headers(bridge_).Get("X-API-Key"), "vodod-key");
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"using a deprecated API key variable (VODOD_API_KEY / "
                                     "WEXA_API_KEY); switch to ZINDLE_API_KEY"});
}

TEST_F(CallTest, CredentialsGiveABearerTokenAndTheSelectedOrganisation) {
  isolated_.env().Unset("ZINDLE_API_KEY");
  SaveCredentials("https://api.zindlehq.net");
  http::Headers h = headers(bridge_);
  EXPECT_EQ(h.Get("Authorization"), "Bearer access-token-1");
  EXPECT_FALSE(h.Has("X-Organization-ID"));
  // With a selected and a home organisation both saved, the selected one is sent. The first save
  // had no selection, and then the header must be absent. The same bridge sees the new file, so
  // the headers are built from it anew.
  SaveCredentials("https://api.zindlehq.net", "prod", "org-selected", "org-home");
  h = headers(bridge_);
  EXPECT_EQ(h.Get("X-Organization-ID"), "org-selected");
  // No credentials at all: no credential header and nothing logged.
  Bridge other("india", out_);
  EXPECT_FALSE(headers(other).Has("Authorization"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CallTest, CallsMeetingATokenDueForRefreshRefreshItOnce) {
  isolated_.env().Unset("ZINDLE_API_KEY");
  // A provider that rotates refresh tokens: each is accepted once, so a
  // second refresh with the same token would sign the user out.
  std::mutex mu;
  std::set<std::string> valid{"refresh-token-1"};
  int issued = 0;
  // A bridge keeps its connections for the whole run; a stand-in keeping
  // its side open would wait them out (30 s) when it stops.
  support::StandIn idp({.closeAfterEachAnswer = true});
  idp.server().Post("/realms/z/protocol/openid-connect/token",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      // Slow enough for every call to be waiting meanwhile.
                      std::this_thread::sleep_for(200ms);
                      // Taken only after the sleep, so that competing refreshes would overlap
                      // instead of queueing behind one another.
                      std::lock_guard lock(mu);
                      // erase returns how many tokens it removed. Zero means the token was used
                      // before or never issued, and the refresh is refused.
                      if (valid.erase(req.get_param_value("refresh_token")) == 0) {
                        res.status = 400;
                        res.set_content(R"({"error":"invalid_grant"})", "application/json");
                        return;
                      }
                      // The first refresh makes issued 1 and so hands out at-1 and rt-1; the
                      // checks at the end look for exactly these names. A second one would hand
                      // out at-2.
                      ++issued;
                      const std::string n = std::to_string(issued);
                      valid.insert("rt-" + n);
                      res.set_content(R"({"access_token":"at-)" + n + R"(","refresh_token":"rt-)" +
                                          n + R"(","expires_in":900})",
                                      "application/json");
                    });
  idp.Start();
  SaveCredentials("https://api.zindlehq.net");
  config::Credentials due = *config::LoadCredentials("prod");
  // The token path served above lies under this issuer, so the two have to change together.
  due.Issuer = idp.url() + "/realms/z";
  due.ExpiresAt = platform::UnixSeconds(platform::Now()) + 10;  // within the refresh margin
  due.SaveFile(config::CredentialsPath("prod"));
  upstream_.On("initialize", JSONResult("{}"));
  upstream_.On("tools/call", JSONResult(R"({"content":[]})"));

  constexpr int kCalls = 24;
  std::string input;
  for (int i = 0; i < kCalls; ++i) {
    input += Request(std::to_string(i), "tools/call", R"({"name":"recall"})");
  }
  const RunResult r = RunBridge(input);

  ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    // Looked up by id, because calls that run side by side may be answered in a different order
    // from the one they came in.
    EXPECT_EQ(r.byID(std::to_string(i)),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"content":[]}})");
  }
  // All 24 calls needed a fresh token, but only one of them may fetch it; the others have to wait
  // for it and use it.
  EXPECT_EQ(idp.requests().size(), 1u);
  std::size_t toolCalls = 0;
  for (const UpstreamCall& c : upstream_.calls()) {
    // Other recorded methods, such as an initialize, would spoil the count of tool calls.
    if (c.method != "tools/call") continue;
    ++toolCalls;
    EXPECT_EQ(c.header("Authorization"), "Bearer at-1");
  }
  EXPECT_EQ(toolCalls, static_cast<std::size_t>(kCalls));
  // Read back from disk: refresh-token-1 is spent, so if rt-1 were not saved, the next run would
  // hold only a token the provider refuses.
  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->AccessToken, "at-1");
  EXPECT_EQ(saved->RefreshToken, "rt-1");
  EXPECT_EQ(log_.count("auth unavailable"), 0u);
}

// The order is the environment variable, then the address saved with the credentials, then the
// local default. An empty saved address counts as none.
TEST_F(CallTest, ResolveURL) {
  EXPECT_EQ(resolveURL(bridge_), upstream_.url() + "//");
  isolated_.env().Unset("ZINDLE_URL");
  EXPECT_EQ(resolveURL(bridge_), "http://localhost:8100");
  SaveCredentials("https://api.in.zindlehq.net");
  EXPECT_EQ(resolveURL(bridge_), "https://api.in.zindlehq.net");
  SaveCredentials("");
  EXPECT_EQ(resolveURL(bridge_), "http://localhost:8100");
}

// Holds no Bridge: every RunBridge is a run of its own, with its own handshake, while upstream_
// goes on recording across the runs of one test.
class InitializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolated_.env().Set("ZINDLE_URL", upstream_.url());
    isolated_.env().Set("ZINDLE_API_KEY", "key-1");
  }
  support::IsolatedEnv isolated_;
  Upstream upstream_;
  CapturedLog log_;
};

// The result the host should receive, with keys in sorted order. An empty instructions argument
// leaves the member out. The text is pasted in without escaping, so pass nothing that JSON would
// need escaped.
std::string InitializeResult(std::string_view version, std::string_view instructions = "") {
  std::string r = R"({"capabilities":{"completions":{},"prompts":{},"resources":{},"tools":{}},)";
  if (!instructions.empty()) r += "\"instructions\":\"" + std::string(instructions) + "\",";
  return r + R"("protocolVersion":")" + std::string(version) +
         R"(","serverInfo":{"name":"zindle","version":")" ZINDLE_VERSION R"("}})";
}

// A version the bridge knows is answered as asked; an unknown, missing or non-string one gets
// 2025-11-25. Of the service's result only the instructions are passed on: the member x must not
// show up.
TEST_F(InitializeTest, NegotiatesTheVersionAndForwardsInstructions) {
  upstream_.On("initialize", JSONResult(R"({"instructions":"Use the vault.","x":1})"));
  struct Case {
    std::string params;
    std::string version;
  } cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
      {"{}", "2025-11-25"},
      {"", "2025-11-25"},
      {R"({"protocolVersion":2025})", "2025-11-25"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBridge(Request("1", "initialize", c.params));
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":)" +
                         InitializeResult(c.version, "Use the vault.") + "}\n")
        << c.params;
  }
  // The upstream handshake carries the answered version.
  const auto calls = upstream_.calls();
  // One handshake for each case, in the order of the table, so calls[0] belongs to 2025-03-26.
  ASSERT_EQ(calls.size(), std::size(cases));
  // A host that gives no clientInfo is announced under the program's own name and version.
  EXPECT_EQ(calls[0].params,
            R"({"capabilities":{},"clientInfo":{"name":"zindle-cli","version":")" ZINDLE_VERSION
            R"("},"protocolVersion":"2025-03-26"})");
  EXPECT_EQ(calls[0].header("User-Agent"), "zindle-cli/" ZINDLE_VERSION);
}

TEST_F(InitializeTest, TheHostsIdentityIsSentUpstream) {
  upstream_.On("initialize", JSONResult("{}"));
  upstream_.On("tools/list", JSONResult(R"({"tools":[]})"));
  RunResult r = RunBridge(
      Request("1", "initialize",
              R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"  Claude Code\u00a0 ",)"
              R"("version":"2.1"}})") +
      Request("2", "tools/list"));
  EXPECT_EQ(r.byID("1"), R"({"jsonrpc":"2.0","id":1,"result":)" + InitializeResult("2025-06-18") +
                             "}");  // no instructions member when the service gives none
  const auto calls = upstream_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params,
            R"({"capabilities":{},"clientInfo":{"name":"Claude Code","version":"2.1"},)"
            R"("protocolVersion":"2025-06-18"})");
  EXPECT_EQ(calls[0].header("User-Agent"), "Claude Code/2.1");
  EXPECT_EQ(calls[1].method, "tools/list");
  // The identity from the handshake has to stay with the later requests of the run too.
  EXPECT_EQ(calls[1].header("User-Agent"), "Claude Code/2.1");

  // A host name without a version is sent alone.
  RunResult alone = RunBridge(Request("1", "initialize", R"({"clientInfo":{"name":"cursor"}})") +
                              Request("2", "tools/list"));
  EXPECT_EQ(upstream_.calls().back().header("User-Agent"), "cursor");
}

// One initialize and five lists give the bridge six occasions to try, but it stops after three.
// The failures stay in the log: the host still gets an initialize result, without instructions,
// and every list is answered.
TEST_F(InitializeTest, HandshakeIsTriedAtMostThreeTimesPerRun) {
  upstream_.On("initialize", Status(503, "down for maintenance", "text/plain"));
  upstream_.On("tools/list", JSONResult(R"({"tools":[]})"));
  std::string input = Request("1", "initialize", "{}");
  for (int i = 2; i <= 6; ++i) input += Request(std::to_string(i), "tools/list");
  RunResult r = RunBridge(input);
  EXPECT_EQ(r.byID("1"),
            R"({"jsonrpc":"2.0","id":1,"result":)" + InitializeResult("2025-11-25") + "}");
  std::size_t handshakes = 0;
  for (const auto& m : upstream_.methods()) handshakes += m == "initialize" ? 1 : 0;
  EXPECT_EQ(handshakes, 3u);
  EXPECT_EQ(log_.count("upstream initialize failed (HTTP 503: down for maintenance); continuing "
                       "without registration"),
            3u);
  for (int i = 2; i <= 6; ++i) {
    EXPECT_EQ(r.byID(std::to_string(i)),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"tools":[]}})");
  }
}

TEST_F(InitializeTest, ASuccessfulHandshakeIsNotRepeated) {
  upstream_.On("initialize", JSONResult("{}"));
  upstream_.On("tools/list", JSONResult(R"({"tools":[]})"));
  RunResult r = RunBridge(Request("1", "initialize", "{}") + Request("2", "tools/list") +
                          Request("3", "tools/list") + Request("4", "initialize", "{}"));
  std::size_t handshakes = 0;
  for (const auto& m : upstream_.methods()) handshakes += m == "initialize" ? 1 : 0;
  EXPECT_EQ(handshakes, 1u);
  // The second initialize is answered as well, only without another request upstream: four
  // replies, one handshake.
  EXPECT_EQ(r.lines.size(), 4u);
}

}  // namespace
}  // namespace zindle::bridge
