#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "exits/exits.h"
#include "http/tls.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::http {
namespace {

namespace support = zindle::testing;
namespace hooks = zindle::http::testing;
using Kind = TransportError::Kind;
using namespace std::chrono_literals;

using zindle::testing::ErrorFrom;

// The most body bytes the client reads, and so hands a sink, at a time.
constexpr std::size_t kLargestPiece = 64u << 10;

Request Get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

// Every test starts without proxy variables (so requests to 127.0.0.1 go
// straight to the stand-in) and ends with the test hooks cleared.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.Unset(name);
    }
  }
  void TearDown() override { hooks::ResetHooks(); }

  support::ScopedEnv env_;
};

// A sink that records what it sees, optionally stopping after `stopAfter`
// body bytes.
class RecordingSink : public Sink {
 public:
  SinkAction OnHead(int status, const Headers& headers) override {
    ++heads;
    headStatus = status;
    headHeaders = headers;
    return stopAtHead ? SinkAction::kStop : SinkAction::kContinue;
  }
  SinkAction OnChunk(std::string_view chunk) override {
    EXPECT_EQ(heads, 1) << "a chunk before the head";
    EXPECT_FALSE(chunk.empty());
    body.append(chunk);
    ++chunks;
    return body.size() >= stopAfter ? SinkAction::kStop : SinkAction::kContinue;
  }

  bool stopAtHead = false;
  std::size_t stopAfter = SIZE_MAX;
  int heads = 0;
  int headStatus = 0;
  Headers headHeaders;
  std::string body;
  int chunks = 0;
};

// ------------------------------------------------------------------ methods

TEST_F(HttpTest, SendsEachMethodWithItsBodyAndNoImplicitHeaders) {
  support::StandIn server;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  server.server()
      .Get(".*", echo)
      .Post(".*", echo)
      .Put(".*", echo)
      .Delete(".*", echo)
      .Patch(".*", echo);
  server.Start();

  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* contentType;    // sent by the caller, or nullptr
    const char* contentLength;  // what the server must see, or nullptr for none
  };
  const Case kCases[] = {
      {"GET", std::nullopt, nullptr, nullptr},
      {"DELETE", std::nullopt, nullptr, nullptr},
      {"POST", std::string("{\"a\":1}"), "application/json", "7"},
      {"POST", std::nullopt, nullptr, "0"},
      {"PUT", std::string("x=1&y=2"), "application/x-www-form-urlencoded", "7"},
      {"PATCH", std::string("{}"), nullptr, "2"},
      {"DELETE", std::string("{}"), "application/json", "2"},
  };
  Client client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    Request req = Get(server.url() + "/api/v1/things?x=1");
    req.method = c.method;
    req.body = c.body;
    if (c.contentType) req.headers.Set("Content-Type", c.contentType);
    Response res = client.Do(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, std::string(c.method) + " " + c.body.value_or(""));

    support::ReceivedRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, "/api/v1/things");
    EXPECT_EQ(got.query, "x=1");
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.header("Content-Length", "(absent)"),
              c.contentLength ? c.contentLength : "(absent)");
    // Only what the caller set: no implicit Accept, Expect, User-Agent or
    // form Content-Type.
    EXPECT_EQ(got.headers.count("Accept"), 0u);
    EXPECT_EQ(got.headers.count("Expect"), 0u);
    EXPECT_EQ(got.headers.count("User-Agent"), 0u);
    EXPECT_EQ(got.headers.count("Content-Type"), c.contentType ? 1u : 0u);
  }
}

TEST_F(HttpTest, HeadersTravelBothWays) {
  std::mutex mu;
  std::string head;
  support::RawServer server([&](int fd, const std::string& h, support::RawServer&) {
    {
      std::lock_guard lock(mu);
      head = h;
    }
    support::RawServer::SendAll(fd,
                                "HTTP/1.1 200 OK\r\n"
                                "X-Multi: one\r\n"
                                "x-multi:  two \r\n"
                                "Location: https://elsewhere.example/\r\n"
                                "Content-Type: text/plain\r\n"
                                "Content-Length: 2\r\n\r\nok");
  });

  Request req = Get(server.url() + "/h");
  req.headers.Add("Authorization", "Bearer t0ken");
  req.headers.Add("X-Zindle-Command", "keys list");
  req.headers.Add("X-Empty", "");
  req.headers.Add("Accept", "application/json, text/event-stream");
  Response res = Client().Do(req);

  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.headers.Get("x-multi"), "one");
  EXPECT_EQ(res.headers.GetAll("X-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(res.headers.Get("content-type"), "text/plain");
  EXPECT_EQ(res.headers.Get("Location"), "https://elsewhere.example/");

  std::lock_guard lock(mu);
  // Exactly the caller's fields, in the caller's order, after the Host.
  EXPECT_EQ(head,
            "GET /h HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Authorization: Bearer t0ken\r\n"
                "X-Zindle-Command: keys list\r\n"
                "X-Empty:\r\n"
                "Accept: application/json, text/event-stream\r\n\r\n");
}

TEST_F(HttpTest, RefusesWhatCannotBeSentWithoutSendingAnything) {
  support::StandIn server;
  server.server().Get(".*", [](const httplib::Request&, httplib::Response&) {});
  server.Start();
  std::string base = server.url();

  struct Case {
    Request request;
    const char* text;
  };
  auto with = [&](auto change) {
    Request r = Get(base + "/x");
    change(r);
    return r;
  };
  const Case kCases[] = {
      {with([](Request& r) { r.url = "ftp://127.0.0.1/x"; }),
       "unsupported URL \"ftp://127.0.0.1/x\": only http and https are allowed"},
      {with([](Request& r) { r.url = "ftp://u:pw@127.0.0.1/x"; }),
       "unsupported URL \"ftp://u:xxxxx@127.0.0.1/x\": only http and https are allowed"},
      {with([](Request& r) { r.url = "file:///etc/passwd"; }),
       "unsupported URL \"file:///etc/passwd\": only http and https are allowed"},
      {with([](Request& r) { r.url = "not a url"; }), "malformed URL \"not a url\""},
      {with([](Request& r) { r.url = "http:///x"; }), "malformed URL \"http:///x\": no host"},
      {with([](Request& r) { r.url = "https://u:pw@h:x/"; }), "malformed URL"},
      {with([](Request& r) { r.method = "GE T"; }), "invalid HTTP method \"GE T\""},
      {with([](Request& r) { r.headers.Add("Bad Name", "v"); }),
       "invalid header name \"Bad Name\""},
      {with([](Request& r) { r.headers.Add("Authorization", "Bearer s3cret\r\nX-Evil: 1"); }),
       "header \"Authorization\" has a line break or NUL byte in its value"},
  };
  Client client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Error err = ErrorFrom([&] { client.Do(c.request); });
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(KindOf(err), Kind::kInvalidRequest);
  }
  EXPECT_TRUE(server.requests().empty());
}

// ------------------------------------------------------------------ redirects

TEST_F(HttpTest, ReturnsARedirectUnlessToldToFollow) {
  support::StandIn server;
  server.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new");
    res.set_content("moved", "text/plain");
  });
  server.server().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_content("new place", "text/plain");
  });
  server.Start();

  Response stay = Client().Do(Get(server.url() + "/old"));
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.headers.Get("Location"), "/new");
  EXPECT_EQ(stay.body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);

  Client follower(ClientOptions{.followRedirects = true});
  RecordingSink sink;
  StreamResult followed = follower.Stream(Get(server.url() + "/old"), sink);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(sink.headStatus, 200);
  EXPECT_EQ(sink.body, "new place");  // the redirect's own body is not delivered
  EXPECT_EQ(followed.headers.Get("X-Final"), "yes");
  EXPECT_FALSE(followed.headers.Has("Location"));
  EXPECT_EQ(server.requests().size(), 3u);
}

// ------------------------------------------------------------------ failures

TEST_F(HttpTest, ADeadlineShorterThanTheServerEndsTheRequestAsATimeout) {
  support::RawServer silent([](int, const std::string&, support::RawServer& self) {
    self.WaitForStop(10s);  // never answers; woken when the test ends
  });
  auto started = std::chrono::steady_clock::now();
  Error err = ErrorFrom([&] { Client().Do(Get(silent.url() + "/slow", 200ms)); });
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(err.message(), "deadline of 200ms exceeded");
  EXPECT_EQ(KindOf(err), Kind::kTimeout);
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_TRUE(IsTimeout(err.Wrap("Cannot reach the service")));
  EXPECT_LT(took, 5s);
}

TEST_F(HttpTest, TheDeadlineCoversAStalledBody) {
  support::RawServer stalling([](int fd, const std::string&, support::RawServer& self) {
    support::RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    self.WaitForStop(10s);
  });
  RecordingSink sink;
  Error err = ErrorFrom([&] { Client().Stream(Get(stalling.url() + "/", 300ms), sink); });
  EXPECT_EQ(err.message(), "deadline of 300ms exceeded");
  EXPECT_EQ(sink.body, "first part");
  ASSERT_NE(Find<TransportError>(err), nullptr);
  EXPECT_EQ(Find<TransportError>(err)->bytesDelivered(), 10u);
}

TEST_F(HttpTest, AConnectionThatCannotBeOpenedInTimeIsATimeout) {
  support::FullBacklogPort unanswered;
  std::string url = "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/";
  struct Case {
    std::chrono::milliseconds connectTimeout;
    std::chrono::milliseconds deadline;
    const char* text;
  };
  const Case kCases[] = {
      {150ms, 5s, "connect time-out of 150ms exceeded"},
      {0ms, 200ms, "deadline of 200ms exceeded"},
      {5s, 250ms, "deadline of 250ms exceeded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Client client(ClientOptions{.connectTimeout = c.connectTimeout});
    Error err = ErrorFrom([&] { client.Do(Get(url, c.deadline)); });
    EXPECT_EQ(err.message(), c.text);
    EXPECT_TRUE(IsTimeout(err));
  }
}

TEST_F(HttpTest, AClosedPortIsAConnectFailure) {
  int port = support::ClosedPort();
  Error err =
      ErrorFrom([&] { Client().Do(Get("http://127.0.0.1:" + std::to_string(port) + "/")); });
  EXPECT_EQ(err.message(), "connection refused");
  EXPECT_EQ(KindOf(err), Kind::kConnect);
  EXPECT_FALSE(IsTimeout(err));
}

TEST_F(HttpTest, ABodyCutOffMidwayIsABodyReadFailure) {
  support::RawServer cutting([](int fd, const std::string&, support::RawServer&) {
    support::RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  });
  Client client;
  Error whole = ErrorFrom([&] { client.Do(Get(cutting.url() + "/export")); });
  EXPECT_EQ(whole.message(), "response body cut off");
  EXPECT_EQ(KindOf(whole), Kind::kBodyRead);

  RecordingSink sink;
  Error streamed = ErrorFrom([&] { client.Stream(Get(cutting.url() + "/export"), sink); });
  EXPECT_EQ(KindOf(streamed), Kind::kBodyRead);
  EXPECT_EQ(sink.body, "0123456789");
  EXPECT_EQ(Find<TransportError>(streamed)->bytesDelivered(), 10u);
}

TEST_F(HttpTest, AServerThatHangsUpWithoutAnsweringIsReported) {
  support::RawServer rude([](int, const std::string&, support::RawServer&) {});
  Error err = ErrorFrom([&] { Client().Do(Get(rude.url() + "/")); });
  EXPECT_EQ(err.message(), "the server closed the connection without answering");
  EXPECT_EQ(KindOf(err), Kind::kOther);
}

TEST_F(HttpTest, AMissingOrWrongLibsslIsAClearError) {
  struct Case {
    const char* library;
    const char* reason;  // what the parentheses start with
  };
  const Case kCases[] = {
      {"libzindle-no-such-ssl.so.3", "cannot load libzindle-no-such-ssl.so.3: "},
      {"libc.so.6", "libc.so.6 has no symbol TLS_client_method"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.library);
    Error err = ErrorFrom([&] { detail::ProbeSsl(c.library); });
    EXPECT_EQ(err.message().rfind(std::string("libssl is not available (") + c.reason, 0), 0u)
        << err.message();
    EXPECT_NE(err.message().find("install OpenSSL 3"), std::string::npos);
    EXPECT_EQ(KindOf(err), Kind::kOther);
  }
}

// ------------------------------------------------------------------ streaming

TEST_F(HttpTest, StreamsALargeBodyPieceByPieceAsItArrives) {
  constexpr std::size_t kTotal = 16u << 20;
  constexpr std::size_t kPiece = 64u << 10;
  constexpr std::size_t kHeldBack = 1u << 20;  // sent only once the client has it

  std::mutex mu;
  std::condition_variable cv;
  bool clientHasFirstPart = false;

  support::StandIn server;
  server.server().Get("/export", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/x-ndjson", [&](std::size_t offset, httplib::DataSink& out) {
          if (offset == kHeldBack) {
            // The rest waits until the client has seen the first megabyte: a
            // client that held the body back until the end would stall here.
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, 10s, [&] { return clientHasFirstPart; })) return false;
          }
          std::string piece(kPiece, '\0');
          for (std::size_t i = 0; i < kPiece; ++i)
            piece[i] = static_cast<char>('a' + (offset + i) % 26);
          out.write(piece.data(), piece.size());
          if (offset + kPiece >= kTotal) out.done();
          return true;
        });
  });
  server.Start();

  class CheckingSink : public Sink {
   public:
    explicit CheckingSink(std::function<void()> onFirstPart)
        : onFirstPart_(std::move(onFirstPart)) {}
    SinkAction OnHead(int status, const Headers&) override {
      status_ = status;
      return SinkAction::kContinue;
    }
    SinkAction OnChunk(std::string_view chunk) override {
      for (char c : chunk) {
        if (c != static_cast<char>('a' + received % 26)) ++wrong;
        ++received;
      }
      largestChunk = std::max(largestChunk, chunk.size());
      if (received >= kHeldBack && onFirstPart_) std::exchange(onFirstPart_, nullptr)();
      return SinkAction::kContinue;
    }
    std::function<void()> onFirstPart_;
    int status_ = 0;
    std::size_t received = 0;
    std::size_t wrong = 0;
    std::size_t largestChunk = 0;
  } sink([&] {
    std::lock_guard lock(mu);
    clientHasFirstPart = true;
    cv.notify_all();
  });

  StreamResult r = Client().Stream(Get(server.url() + "/export", 60s), sink);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.stoppedBySink);
  EXPECT_EQ(r.bytesDelivered, kTotal);
  EXPECT_EQ(sink.received, kTotal);
  EXPECT_EQ(sink.wrong, 0u);
  EXPECT_LE(sink.largestChunk, kLargestPiece);
}

TEST_F(HttpTest, ASinkCanStopTheTransfer) {
  support::StandIn server;
  server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    // Far more than anyone reads; the provider ends when the client leaves.
    res.set_content_provider(1u << 30, "text/plain",
                             [](std::size_t, std::size_t length, httplib::DataSink& out) {
                               std::string piece(std::min<std::size_t>(length, 32768), 'x');
                               return out.write(piece.data(), piece.size());
                             });
  });
  server.Start();
  Client client;

  RecordingSink sink;
  sink.stopAfter = 65536;
  StreamResult r = client.Stream(Get(server.url() + "/big"), sink);
  EXPECT_TRUE(r.stoppedBySink);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(sink.headStatus, 403);
  EXPECT_EQ(r.bytesDelivered, sink.body.size());
  EXPECT_GE(sink.body.size(), 65536u);
  EXPECT_LT(sink.body.size(), 65536u + kLargestPiece + 1);

  RecordingSink atHead;
  atHead.stopAtHead = true;
  StreamResult h = client.Stream(Get(server.url() + "/big"), atHead);
  EXPECT_TRUE(h.stoppedBySink);
  EXPECT_EQ(h.status, 403);
  EXPECT_EQ(h.bytesDelivered, 0u);
  EXPECT_EQ(atHead.chunks, 0);
}

TEST_F(HttpTest, ASinkThatThrowsAbortsWithItsOwnError) {
  support::StandIn server;
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'y'), "text/plain");
  });
  server.Start();

  class FailingWriter : public Sink {
   public:
    SinkAction OnHead(int, const Headers&) override { return SinkAction::kContinue; }
    SinkAction OnChunk(std::string_view) override {
      throw exits::New("cannot write to out.jsonl: No space left on device", 1);
    }
  } sink;
  Error err = ErrorFrom([&] { Client().Stream(Get(server.url() + "/x"), sink); });
  EXPECT_EQ(err.message(), "cannot write to out.jsonl: No space left on device");
  EXPECT_EQ(KindOf(err), Kind::kSinkAborted);
  const TransportError* detail = Find<TransportError>(err);
  ASSERT_NE(detail->sinkError(), nullptr);
  EXPECT_TRUE(exits::HasCode(*detail->sinkError()));
}

TEST_F(HttpTest, AnEmptyBodyStillShowsTheHeadToTheSink) {
  support::StandIn server;
  server.server().Delete("/k",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();
  Request req = Get(server.url() + "/k");
  req.method = "DELETE";
  RecordingSink sink;
  StreamResult r = Client().Stream(req, sink);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(sink.heads, 1);
  EXPECT_EQ(sink.headStatus, 204);
  EXPECT_EQ(sink.chunks, 0);
}

// ------------------------------------------------------------------ reuse

TEST_F(HttpTest, ReusesTheConnectionForTheNextRequest) {
  support::StandIn server;
  server.server().Get("/r", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("r", "text/plain");
  });
  server.Start();
  Client client;
  EXPECT_EQ(client.Do(Get(server.url() + "/r")).newConnections, 1);
  EXPECT_EQ(client.Do(Get(server.url() + "/r")).newConnections, 0);
  EXPECT_EQ(client.Do(Get(server.url() + "/r")).newConnections, 0);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(HttpTest, ManyThreadsShareOneClientAndItsConnections) {
  constexpr int kThreads = 32;
  constexpr int kRequests = 20;
  support::StandIn server(support::StandInOptions{.threads = kThreads + 8});
  server.server().Post("/mcp/v1", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("echo:" + req.body, "application/json");
  });
  server.Start();

  Client client(ClientOptions{.connectTimeout = 10s});
  std::atomic<int> opened{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        Request req = Get(server.url() + "/mcp/v1", 30s);
        req.method = "POST";
        req.body = std::to_string(t) + "/" + std::to_string(i);
        req.headers.Set("Content-Type", "application/json");
        try {
          Response res = client.Do(req);
          if (res.status != 200 || res.body != "echo:" + *req.body) ++wrong;
          opened += res.newConnections;
        } catch (const Error&) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.requests().size(), std::size_t{kThreads * kRequests});
  EXPECT_GE(opened.load(), 1);
  EXPECT_LE(opened.load(), kThreads);
  EXPECT_LE(server.connectionCount(), std::size_t{kThreads});
}

// ------------------------------------------------------------------ TLS

class HttpsTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    caFile_ = dir_.file("ca.pem");
    support::WriteFile(caFile_, pki_.ca.cert);
  }
  static inline const support::TestPKI pki_ = support::MakeTestPKI({"api.zindlehq.net"});
  support::TempDir dir_;
  std::string caFile_;
};

TEST_F(HttpsTest, AStandInAnswersForTheBuiltInHostThroughTheTestHooks) {
  support::StandIn server(support::StandInOptions{.tls = pki_.server});
  server.server().Get("/api/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"email\":\"a@b.c\"}", "application/json");
  });
  server.Start();
  hooks::SetConnectTo({"api.zindlehq.net:443:127.0.0.1:" + std::to_string(server.port())});
  hooks::SetCAFile(caFile_);

  Response res = Client().Do(Get("https://api.zindlehq.net/api/v1/me"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"email\":\"a@b.c\"}");
  EXPECT_EQ(server.requests().at(0).header("Host"), "api.zindlehq.net");
}

TEST_F(HttpsTest, AnUntrustedOrMisnamedCertificateIsATLSFailure) {
  support::StandIn server(support::StandInOptions{.tls = pki_.server});
  server.server().Get(".*", [](const httplib::Request&, httplib::Response&) {});
  server.Start();
  std::string port = std::to_string(server.port());

  struct Case {
    const char* host;
    bool trustTestCA;
  };
  const Case kCases[] = {{"api.zindlehq.net", false}, {"other.zindlehq.net", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    hooks::SetConnectTo({std::string(c.host) + ":443:127.0.0.1:" + port});
    hooks::SetCAFile(c.trustTestCA ? caFile_ : "");
    Error err = ErrorFrom([&] { Client().Do(Get(std::string("https://") + c.host + "/")); });
    EXPECT_EQ(KindOf(err), Kind::kTLS) << err.message();
    EXPECT_EQ(err.message().rfind("TLS certificate not trusted (", 0), 0u) << err.message();
  }
  EXPECT_TRUE(server.requests().empty());
}

// ------------------------------------------------------------------ proxies

TEST_F(HttpTest, TakesTheProxyFromTheEnvironment) {
  support::RawServer proxy([](int fd, const std::string& head, support::RawServer&) {
    std::string requestLine = head.substr(0, head.find("\r\n"));
    support::RawServer::SendAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(requestLine.size()) +
                "\r\nConnection: close\r\n\r\n" + requestLine);
  });
  support::StandIn direct;
  direct.server().Get("/d", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.Start();

  env_.Set("http_proxy", proxy.url());
  Client client;
  Response viaProxy = client.Do(Get("http://service.zindle.test/api/v1/me"));
  EXPECT_EQ(viaProxy.body, "GET http://service.zindle.test/api/v1/me HTTP/1.1");

  env_.Set("NO_PROXY", "127.0.0.1");
  EXPECT_EQ(client.Do(Get(direct.url() + "/d")).body, "direct");
}

}  // namespace
}  // namespace zindle::http
