/*
 * Drives the request pipeline (Get, Post, Delete, Request, StreamTo, Fail) against local HTTP
 * servers and checks both what goes out on the wire and what comes back to the caller. Most tests
 * share a fixture whose server records each request and answers through one replaceable callback:
 * a test sets the callback, makes a call, then reads the recorded requests. Answers that break off
 * midway come from a raw socket server instead, and a closed local port plays the unreachable
 * service. Failures are caught as Error values and judged by message and exit status together. The
 * closing tests need no server and cover how a body is parsed and its members read.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "config/credentials.h"
#include "exits/exits.h"
#include "platform/buildinfo.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::api {
namespace {

// The system and processor words of the identification header, from the
// build facts the program itself uses.
const std::string kBuiltFor = std::string(" (") + platform::kOS + "; " + platform::kArch + ")";

namespace support = zindle::testing;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "tok-8f3a-secret";

using zindle::testing::ErrorFrom;

// Builds a complete sign-in in memory; nothing reaches the disk until a test calls Save(). The URL
// is kept exactly as given, trailing slashes included, which the slash-joining and unreachable
// tests depend on.
config::Credentials CredsFor(const std::string& url) {
  config::Credentials c;
  c.AccessToken = kToken;
  c.RefreshToken = "refresh";
  c.ExpiresAt = 4102444800;  // 2100-01-01
  c.Issuer = "https://issuer.example/realms/vyr";
  c.ClientID = "zindle-cli";
  c.ZindleURL = url;
  c.Env = "prod";
  return c;
}

// A writer that takes `limit` bytes and then fails.
class FailingWriter : public platform::Writer {
 public:
  explicit FailingWriter(std::size_t limit) : limit_(limit) {}
  bool Write(std::string_view data) override {
    // The limit is checked for the whole chunk before anything is counted, so a chunk that crosses
    // it is refused entirely: with a limit of 10 and 8 bytes taken, a 3-byte write fails and
    // taken_ stays 8. A limit of 0 refuses every non-empty write.
    if (taken_ + data.size() > limit_) return false;
    taken_ += data.size();
    return true;
  }

 private:
  std::size_t limit_;
  std::size_t taken_ = 0;
};

// Holds a handler until the test lets it go (at most two seconds), so a
// deadline can pass without a real sleep in the test itself.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate makes the order of Wait and Open irrelevant: if open_ is already true this
    // returns at once, and a spurious wake-up goes back to waiting. The result is ignored, so
    // after two seconds the handler carries on even if nobody opened the gate.
    cv_.wait_for(lock, 2s, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter cannot test the predicate, miss this change and then sleep
    // through the notification. Nothing closes the gate again, so each use needs a new one.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A stand-in service answering every path through `respond`, with a
// signed-in user whose home folder is a temporary one.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CommandLabel outlives a single test. It is cleared here and in TearDown because a label left
    // behind would add an X-Zindle-Command header to the requests of later tests.
    CommandLabel.clear();
    // Looks up `respond` at request time instead of copying it, so a test may replace the member
    // after the server has started. The handler runs on a server thread, so replace it only while
    // no request is under way.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      respond(req, res);
    };
    service_.server().Get(".*", handler);
    service_.server().Post(".*", handler);
    service_.server().Put(".*", handler);
    service_.server().Delete(".*", handler);
    service_.Start();
    creds_ = CredsFor(service_.url());
  }
  void TearDown() override { CommandLabel.clear(); }

  // Serves the tests that care only about the request. The status is left unset, which httplib
  // sends as 200.
  std::function<void(const httplib::Request&, httplib::Response&)> respond =
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
      };

  // Declared before service_, so it is built first and destroyed last: the isolated environment is
  // in place for the server's whole life.
  support::IsolatedEnv isolated_;
  // The pipeline's client keeps connections for the whole process.
  support::StandIn service_{support::StandInOptions{.closeAfterEachAnswer = true}};
  config::Credentials creds_;
};

TEST_F(PipelineTest, SendsTheIdentificationHeaders) {
  EXPECT_EQ(ClientHeader("cli"), "cli/0.7.4" + kBuiltFor);

  // The two requests have opposite settings: the first carries a label and no organisation, the
  // second an organisation and no label. Each optional header must therefore appear in one request
  // and be absent from the other, not sent empty.
  CommandLabel = "keys list";
  Get(creds_, "/api/v1/me");
  creds_.ActiveOrgID = "org-42";
  CommandLabel.clear();
  Get(creds_, "/api/v1/me");

  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("User-Agent"), "zindle-cli/0.7.4");
    EXPECT_EQ(r.header("X-Zindle-Client"), "cli/0.7.4" + kBuiltFor);
    EXPECT_EQ(r.headers.count("Content-Type"), 0u);
  }
  EXPECT_EQ(reqs[0].header("X-Zindle-Command"), "keys list");
  EXPECT_EQ(reqs[0].headers.count("X-Organization-ID"), 0u);
  EXPECT_EQ(reqs[1].headers.count("X-Zindle-Command"), 0u);
  EXPECT_EQ(reqs[1].header("X-Organization-ID"), "org-42");
}

TEST_F(PipelineTest, JoinsTheURLWithExactlyOneSlash) {
  // Stored URLs with zero, one and three trailing slashes must all arrive as /api/v1/memories,
  // never as //api/v1/memories, and the query must come through unchanged.
  for (const std::string suffix : {"", "/", "///"}) {
    config::Credentials c = CredsFor(service_.url() + suffix);
    const Response r = Get(c, "/api/v1/memories?limit=5&offset=0");
    EXPECT_EQ(r.Status, 200);
  }
  for (const auto& r : service_.requests()) {
    EXPECT_EQ(r.path, "/api/v1/memories");
    EXPECT_EQ(r.query, "limit=5&offset=0");
  }
}

TEST_F(PipelineTest, SendsABodyOnlyForMethodsThatCarryOne) {
  struct Case {
    std::string method;
    std::optional<json> body;
    std::string wantBody;
    bool wantContentType;
  };
  // A missing body becomes an empty JSON object for POST and PUT, while GET and DELETE send
  // neither a body nor a content type. nlohmann::json keeps object keys sorted, which is why
  // `limit` precedes `query` in the expected text although the object is built the other way
  // round.
  const Case cases[] = {
      {"POST", std::nullopt, "{}", true},
      {"POST", json{{"query", "résumé"}, {"limit", 5}}, R"({"limit":5,"query":"résumé"})", true},
      {"PUT", std::nullopt, "{}", true},
      {"GET", std::nullopt, "", false},
      {"DELETE", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    if (c.method == "POST") {
      Post(creds_, "/x", c.body, 5s);
    } else if (c.method == "GET") {
      Get(creds_, "/x");
    } else if (c.method == "DELETE") {
      Delete(creds_, "/x");
    } else {
      Request(creds_, c.method, "/x", c.body, 5s);
    }
  }
  const auto reqs = service_.requests();
  // Stops the test on a wrong count, because the loop below pairs request i with cases[i] and
  // would otherwise compare the wrong rows or run past the array.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(reqs[i].method, cases[i].method);
    EXPECT_EQ(reqs[i].body, cases[i].wantBody);
    const auto ct = reqs[i].headers.find("Content-Type");
    if (cases[i].wantContentType) {
      ASSERT_NE(ct, reqs[i].headers.end());
      EXPECT_EQ(ct->second, "application/json");
    } else {
      EXPECT_EQ(ct, reqs[i].headers.end());
    }
  }
}

TEST_F(PipelineTest, ReturnsARedirectWithoutFollowingIt) {
  respond = [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
    res.set_content("moved", "text/plain");
  };
  const Response r = Get(creds_, "/api/v1/me");
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Body, "moved");
  EXPECT_EQ(r.Header.Get("Location"), "/elsewhere");
  // The server answers every path, so following the redirect would have left a second recorded
  // request for /elsewhere.
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(PipelineTest, FailMapsTheStatusToTheExitStatus) {
  // Statuses with a meaning of their own get separate exit codes, such as 401 to 3 and 503 to 9;
  // the rows for 500 and 422 cover the fallback to 1.
  const struct {
    int status;
    int code;
  } cases[] = {{401, 3}, {403, 5}, {404, 6}, {409, 7}, {429, 8}, {500, 1}, {503, 9}, {422, 1}};
  for (const auto& c : cases) {
    respond = [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(R"({"detail":"no"})", "application/json");
    };
    // A plain 403 is no residency refusal: it reaches the caller as is.
    const Response r = Delete(creds_, "/api/v1/agents/a1");
    // The call returns an error status as an ordinary response. Only Fail turns it into an Error,
    // made of the caller's label, the status and the raw body, for example `DELETE
    // /api/v1/agents/a1 failed: 404 {"detail":"no"}`.
    ASSERT_EQ(r.Status, c.status);
    const Error err = Fail(r, "DELETE /api/v1/agents/a1");
    EXPECT_EQ(err.message(), "DELETE /api/v1/agents/a1 failed: " + std::to_string(c.status) +
                                 R"( {"detail":"no"})");
    EXPECT_EQ(exits::Code(err), c.code) << c.status;
  }
}

TEST_F(PipelineTest, UnreachableServiceNamesTheStoredURL) {
  // The two trailing slashes must survive into the message: it quotes the URL as the user stored
  // it, not the form trimmed for the request.
  const std::string stored = "http://127.0.0.1:" + std::to_string(support::ClosedPort()) + "//";
  config::Credentials c = CredsFor(stored);
  const Error err = ErrorFrom([&] { Get(c, "/api/v1/me"); });
  EXPECT_EQ(exits::Code(err), exits::kUnreachable);
  EXPECT_TRUE(err.message().starts_with("Cannot reach " + stored + " (")) << err.message();
  EXPECT_TRUE(err.message().ends_with(").")) << err.message();
  // The failed request carried the token in a header, so the text shown to the user is checked for
  // a leak of it.
  EXPECT_EQ(err.message().find(kToken), std::string::npos);
}

TEST_F(PipelineTest, AFailureOfThisMachineIsNotBlamedOnTheService) {
  ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS();
  ZINDLE_SKIP_ON_WINDOWS("a Windows process has no small handle limit to exhaust");
  respond = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  };
  Error err("no error");
  {
    // Lives only in this block, so the request fails for want of a descriptor while the assertions
    // after it run under normal conditions again.
    support::NoFreeDescriptors exhausted;
    err = ErrorFrom([&] { Get(creds_, "/api/v1/me"); });
  }
  EXPECT_EQ(err.message(), "Cannot send the request to " + creds_.ZindleURL +
                               " (too many open files): the failure is on this machine, not at "
                               "the service.");
  // kFailure rather than kUnreachable separates this from the closed-port case, where the machine
  // could open a socket but nothing accepted the connection.
  EXPECT_EQ(exits::Code(err), exits::kFailure);
}

TEST_F(PipelineTest, PassedDeadlineIsUnreachable) {
  // Shared with the handler, which may still be waking up when the test
  // body ends.
  auto gate = std::make_shared<Gate>();
  respond = [gate](const httplib::Request&, httplib::Response& res) {
    gate->Wait();
    res.set_content("{}", "application/json");
  };
  // The handler stays blocked for up to two seconds, far longer than the 150 ms allowed here, so
  // the deadline passes first. Opening the gate afterwards lets the server thread finish without
  // waiting out the rest.
  const Error err = ErrorFrom([&] { Get(creds_, "/api/v1/me", 150ms); });
  gate->Open();
  EXPECT_EQ(exits::Code(err), exits::kUnreachable);
  EXPECT_TRUE(err.message().starts_with("Cannot reach " + creds_.ZindleURL + " ("));
}

TEST_F(PipelineTest, UnbuildableRequestKeepsItsOwnText) {
  // An ftp address cannot become an HTTP request, so the error must not read as a network problem.
  config::Credentials c = CredsFor("ftp://files.example");
  const Error err = ErrorFrom([&] { Get(c, "/api/v1/me"); });
  EXPECT_EQ(exits::Code(err), exits::kFailure);
  EXPECT_FALSE(err.message().starts_with("Cannot reach")) << err.message();
}

TEST(RequireCredsTest, WithoutAFileIsNotSignedIn) {
  support::IsolatedEnv isolated;
  support::StandIn service;
  service.Start();
  // Points the configured URL at a server that records requests, so that the empty list at the end
  // shows the refusal came without any network traffic.
  isolated.env().Set("ZINDLE_URL", service.url());
  const Error err = ErrorFrom([] { RequireCreds("prod"); });
  EXPECT_EQ(err.message(), "No valid credentials. Run `zindle login` first.");
  EXPECT_EQ(exits::Code(err), exits::kNotSignedIn);
  EXPECT_TRUE(service.requests().empty());
}

TEST(RequireCredsTest, ReturnsStoredCredentials) {
  support::IsolatedEnv isolated;
  config::Credentials stored = CredsFor("https://api.zindlehq.net");
  // The expiry set below is one second into 1970, long past, so only these two "local" values
  // explain why the credentials are returned as stored. Save() files them under Env, which
  // CredsFor set to "prod", the name asked for afterwards.
  stored.Issuer = "local";
  stored.ClientID = "local";
  stored.ExpiresAt = 1;  // a local key is used whatever its expiry
  stored.Save();
  const config::Credentials got = RequireCreds("prod");
  EXPECT_EQ(got.AccessToken, kToken);
  EXPECT_EQ(got.ZindleURL, "https://api.zindlehq.net");
}

// A server that answers GET with `head` and then `body`, and closes.
support::RawServer RawAnswer(std::string head, std::string body) {
  // Both strings are captured by value because the lambda runs after this function has returned.
  // Writing raw bytes allows a Content-Length that promises more than is sent, which an ordinary
  // server handler would not produce.
  return support::RawServer([head, body](int fd, const std::string&, support::RawServer&) {
    support::RawServer::SendAll(fd, head);
    support::RawServer::SendAll(fd, body);
  });
}

TEST(ReadFailureTest, BodyCutOffIsUnreachable) {
  support::IsolatedEnv isolated;
  // Promises 100 bytes but sends 11 before closing. Although a 200 status was read, the call must
  // throw instead of returning the truncated body.
  auto server = RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "{\"partial\":");
  config::Credentials c = CredsFor(server.url());
  const Error err = ErrorFrom([&] { Get(c, "/api/v1/me"); });
  EXPECT_EQ(exits::Code(err), exits::kUnreachable);
  EXPECT_TRUE(err.message().starts_with("Cannot reach " + server.url() + " ("));
}

TEST_F(PipelineTest, StreamToCopiesA200Body) {
  // Too large for one TCP segment, so the body can arrive in pieces; the return value must be
  // their total, and the writer must hold them in order.
  const std::string big(300000, 'x');
  respond = [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/json");
  };
  platform::StringWriter out;
  EXPECT_EQ(StreamTo(creds_, "/api/v1/memories/export", out, 5s), big.size());
  EXPECT_EQ(out.str(), big);
  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(PipelineTest, StreamToKeepsOnlyTheStartOfAnErrorBody) {
  // 1 << 20 is 1,048,576 bytes, of which the message keeps the first 65,536. The marker at the
  // front proves that the beginning is kept, since the rest of the body is uniform.
  std::string body(1 << 20, 'e');
  body.replace(0, 5, "start");
  respond = [&body](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(body, "text/plain");
  };
  platform::StringWriter out;
  const Error err = ErrorFrom([&] { StreamTo(creds_, "/api/v1/memories/export", out, 5s); });
  EXPECT_EQ(exits::Code(err), exits::kForbidden);
  EXPECT_EQ(err.message(), "GET /api/v1/memories/export failed: 403 " + body.substr(0, 65536));
  // The error body belongs in the message only; written to the output, it would end up inside the
  // user's export.
  EXPECT_EQ(out.str(), "");
}

TEST(StreamBrokenTest, CutOffBodyReportsTheBytesWritten) {
  support::IsolatedEnv isolated;
  // Promises 1000 bytes and delivers 300. Those 300 have already gone to the writer and cannot be
  // taken back, so the error has to say how much was written.
  auto server = RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(300, 'a'));
  config::Credentials c = CredsFor(server.url());
  platform::StringWriter out;
  const Error err = ErrorFrom([&] { StreamTo(c, "/api/v1/memories/export", out, 5s); });
  EXPECT_EQ(exits::Code(err), exits::kUnreachable);
  EXPECT_TRUE(err.message().starts_with("Cannot reach " + server.url() + " ("));
  EXPECT_TRUE(err.message().ends_with("). The output is incomplete.")) << err.message();
  const auto* partial = Find<IncompleteOutput>(err);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->bytesWritten(), 300u);
  EXPECT_EQ(out.str(), std::string(300, 'a'));
}

TEST_F(PipelineTest, AFailingWriterIsALocalFailureWithTheSystemsReason) {
  respond = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100, 'y'), "application/json");
  };
  FailingWriter silent(0);
  // Must return void, because a failing ASSERT leaves the function with a plain return. It ends
  // only this lambda, not the whole test.
  auto check = [&](platform::Writer& out, const char* text) {
    SCOPED_TRACE(text);
    const Error err = ErrorFrom([&] { StreamTo(creds_, "/api/v1/memories/export", out, 5s); });
    EXPECT_EQ(err.message(), text);
    EXPECT_EQ(exits::Code(err), exits::kFailure);
    ASSERT_NE(Find<IncompleteOutput>(err), nullptr);
    EXPECT_EQ(Find<IncompleteOutput>(err)->bytesWritten(), 0u);
  };
  check(silent, "write the output: the writer failed. The output is incomplete.");
  ZINDLE_SKIP_ON_WINDOWS("Windows has no /dev/full");
  // /dev/full opens normally and then fails each write with ENOSPC, which gives a real system
  // reason to report. The writer above has none, hence its generic text.
  const int full = support::OpenFullDevice();
  ASSERT_GE(full, 0);
  {
    platform::FdWriter fullDevice(full);
    check(fullDevice, "write the output: No space left on device. The output is incomplete.");
  }
  support::CloseDescriptor(full);
}

TEST_F(PipelineTest, AWriterErrorKeepsItsOwnTextAndStatus) {
  respond = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100, 'y'), "application/json");
  };
  class ThrowingWriter : public platform::Writer {
   public:
    bool Write(std::string_view) override {
      // Throws where the other writers return false. The thrown text replaces the "write the
      // output:" wording, its exit status is kept, and only the sentence about incomplete output
      // is added.
      throw exits::New("cannot write out.json: No space left on device", exits::kFailure);
    }
  } out;
  const Error err = ErrorFrom([&] { StreamTo(creds_, "/api/v1/memories/export", out, 5s); });
  EXPECT_EQ(err.message(),
            "cannot write out.json: No space left on device. The output is incomplete.");
  EXPECT_EQ(exits::Code(err), exits::kFailure);
}

TEST(StreamUnreachableTest, NothingWritten) {
  support::IsolatedEnv isolated;
  const std::string url = "http://127.0.0.1:" + std::to_string(support::ClosedPort());
  config::Credentials c = CredsFor(url);
  platform::StringWriter out;
  const Error err = ErrorFrom([&] { StreamTo(c, "/api/v1/memories/export", out, 5s); });
  EXPECT_EQ(exits::Code(err), exits::kUnreachable);
  EXPECT_TRUE(err.message().starts_with("Cannot reach " + url + " ("));
  EXPECT_TRUE(err.message().ends_with(").")) << err.message();
  // A count of zero alone does not decide this: a writer that refuses the first chunk does get the
  // detail, with 0 bytes. Here no answer ever began, so both the detail and the closing sentence
  // must be absent.
  EXPECT_EQ(Find<IncompleteOutput>(err), nullptr);
}

TEST(ResponseTest, ReadsMembersLeniently) {
  const Response r{200,
                   R"({"email":"a@b.c","n":3,"f":1.5,"ok":true,"teams":[{"name":"x"}],
                           "org_id":7}
)",
                   {}};
  const json doc = r.JSON();
  // A member that is missing or has another type yields the empty value of the type asked for
  // instead of an error. A fraction is not cut down either: f is 1.5, and getInt gives 0, not 1.
  EXPECT_EQ(getString(doc, "email"), "a@b.c");
  EXPECT_EQ(getString(doc, "org_id"), "");  // a number is not a string
  EXPECT_EQ(getString(doc, "absent"), "");
  EXPECT_EQ(getInt(doc, "n"), 3);
  EXPECT_EQ(getInt(doc, "f"), 0);
  EXPECT_DOUBLE_EQ(getDouble(doc, "f"), 1.5);
  EXPECT_TRUE(getBool(doc, "ok"));
  EXPECT_FALSE(getBool(doc, "email"));
  EXPECT_EQ(getArray(doc, "teams").size(), 1u);
  EXPECT_TRUE(getArray(doc, "email").empty());
  EXPECT_TRUE(getObject(doc, "teams").empty());
  EXPECT_EQ(getString(json::array(), "email"), "");

  for (const char* bad : {"", "not json", "{\"a\":"}) {
    // Parsing is strict where the getters are lenient. The extra parentheses keep the preprocessor
    // from splitting the macro argument at the commas inside the braces.
    EXPECT_THROW((Response{200, bad, {}}.JSON()), Error) << bad;
  }
}

TEST(ResponseTest, AnythingAfterTheValueIsADecodingError) {
  // A body is one JSON value, as the contract says: what follows it means
  // the answer was not what the service meant to send.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"memory_id":"m","namespace":"n"}{oops)",
       "invalid JSON in the answer: invalid character '{' after top-level value"},
      {"{} trailing", "invalid JSON in the answer: invalid character 't' after top-level value"},
      {"[1] 2", "invalid JSON in the answer: invalid character '2' after top-level value"},
  };
  // The message names the first non-blank character after the complete value: in "[1] 2" the space
  // is skipped and '2' is reported.
  for (const auto& c : cases) {
    const Error err = ErrorFrom([&] { Response{200, c.body, {}}.JSON(); });
    EXPECT_EQ(err.message(), c.error) << c.body;
    EXPECT_EQ(exits::Code(err), exits::kFailure);
  }
  // Whitespace on either side of the value, line endings included, does not count as trailing
  // content.
  EXPECT_TRUE(Response({200, " {\"a\":1} \r\n\t", {}}).JSON().is_object());
}

}  // namespace
}  // namespace zindle::api
