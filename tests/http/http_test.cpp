#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "exits/exits.h"
#include "http_testing.h"
#include "platform/exec.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::http {
namespace {

namespace support = zindle::testing;
namespace hooks = zindle::http::testing;
using Kind = TransportError::Kind;
using namespace std::chrono_literals;
using httptest::Get;
using httptest::HttpTest;
using httptest::kLargestPiece;
using httptest::RecordingSink;

using zindle::testing::ErrorFrom;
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
  // Long enough for the first part to arrive on a busy machine first.
  Error err = ErrorFrom([&] { Client().Stream(Get(stalling.url() + "/", 2s), sink); });
  EXPECT_EQ(err.message(), "deadline of 2s exceeded");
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

TEST_F(HttpTest, ResolvesNamesAndTriesEachAddress) {
  support::StandIn server;
  server.server().Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  server.Start();
  std::string url = "http://localhost:" + std::to_string(server.port()) + "/n";
  // With a deadline the lookup runs on a helper thread; without, inline.
  // "localhost" may name ::1 first, where the stand-in does not listen.
  for (auto deadline : {5000ms, 0ms}) {
    SCOPED_TRACE(deadline.count());
    Response res = Client().Do(Get(url, deadline));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "localhost:" + std::to_string(server.port()));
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

// ------------------------------------------------------------------ framing

TEST_F(HttpTest, ReadsEveryWayOfFramingABody) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    bool closeAfter;  // the server closes once it has answered; else it stays silent
    int status;
    const char* body;
  };
  const Case kCases[] = {
      {"chunked with extensions and trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, 200, "hello world"},
      {"chunked with upper-case hex", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", false,
       200, "0123456789"},
      {"until the server closes", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", true, 200,
       "until the end"},
      {"HTTP/1.0 with a length", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", false,
       200, "abc"},
      {"interim answers skipped", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false, 201, "ok"},
      {"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, 200,
       ""},
      {"204 has no body", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", false,
       304, ""},
      {"bare line feeds", "GET", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 200, "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::RawServer server([&](int fd, const std::string&, support::RawServer& self) {
      support::RawServer::SendAll(fd, c.answer);
      if (!c.closeAfter) self.WaitForStop(10s);
    });
    Request req = Get(server.url() + "/f", 3s);
    req.method = c.method;
    Response res = Client().Do(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_FALSE(res.headers.Has("Link"));  // only the final answer's fields
  }
}

TEST_F(HttpTest, MalformedAnswersAreReportedByWhereTheyBreak) {
  struct Case {
    std::string answer;
    Kind kind;
    const char* text;  // how the message starts
    std::uint64_t bytes;
  };
  const Case kCases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Kind::kBodyRead,
       "response body cut off (", 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", Kind::kBodyRead,
       "response body cut off", 3},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", Kind::kOther, "the server's answer is not valid HTTP (", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    support::RawServer server([&](int fd, const std::string&, support::RawServer&) {
      support::RawServer::SendAll(fd, c.answer);
    });
    RecordingSink sink;
    Error err = ErrorFrom([&] { Client().Stream(Get(server.url() + "/m", 3s), sink); });
    EXPECT_EQ(err.message().rfind(c.text, 0), 0u) << err.message();
    EXPECT_EQ(KindOf(err), c.kind);
    ASSERT_NE(Find<TransportError>(err), nullptr);
    EXPECT_EQ(Find<TransportError>(err)->bytesDelivered(), c.bytes);
  }
}

// ------------------------------------------------------------------ kept connections

TEST_F(HttpTest, KeepsNoMoreIdleConnectionsThanAllowed) {
  constexpr int kBurst = 4;
  support::StandIn server(support::StandInOptions{.threads = 2 * kBurst + 4});
  // Each answer waits until the whole burst is in flight (at most five
  // seconds), so every request of a burst needs a connection of its own.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  server.server().Get("/i", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return arrived % kBurst == 0; });
    res.set_content("i", "text/plain");
  });
  server.Start();

  Client client(ClientOptions{.maxIdleHandles = 1});
  auto burst = [&] {
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kBurst; ++i) {
      threads.emplace_back([&] { opened += client.Do(Get(server.url() + "/i")).newConnections; });
    }
    for (auto& t : threads) t.join();
    return opened.load();
  };
  EXPECT_EQ(burst(), kBurst);
  // Only one connection was kept: the next burst opens all others anew.
  EXPECT_EQ(burst(), kBurst - 1);
  EXPECT_EQ(server.connectionCount(), std::size_t{2 * kBurst - 1});
}

TEST_F(HttpTest, CredentialsAreNotCarriedToAnotherOrigin) {
  support::StandIn home, other;
  auto landing = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  };
  home.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url() + "/landing");
  });
  home.server().Get("/near", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/landing");
  });
  home.server().Get("/landing", landing);
  other.server().Get("/landing", landing);
  home.Start();
  other.Start();

  struct Case {
    const char* path;
    support::StandIn* lands;
    bool keepsCredentials;
  };
  const Case kCases[] = {{"/near", &home, true}, {"/away", &other, false}};
  Client client(ClientOptions{.followRedirects = true});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Request req = Get(home.url() + c.path);
    req.headers.Add("Authorization", "Bearer t0ken");
    req.headers.Add("Cookie", "session=s3cret");
    req.headers.Add("X-Trace", "abc");
    EXPECT_EQ(client.Do(req).body, "landed");
    support::ReceivedRequest got = c.lands->requests().back();
    EXPECT_EQ(got.path, "/landing");
    EXPECT_EQ(got.header("Authorization", "(absent)"),
              c.keepsCredentials ? "Bearer t0ken" : "(absent)");
    EXPECT_EQ(got.header("Cookie", "(absent)"), c.keepsCredentials ? "session=s3cret" : "(absent)");
    EXPECT_EQ(got.header("X-Trace"), "abc");
  }
}

TEST_F(HttpTest, FollowsAtMostTenRedirectsInARow) {
  support::StandIn server;
  // /hop/N redirects to the relative "N+1" until N reaches the query's end.
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n >= std::stoi(req.get_param_value("end"))) {
      res.set_content("arrived", "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", std::to_string(n + 1) + "?end=" + req.get_param_value("end"));
  });
  server.Start();
  Client client(ClientOptions{.followRedirects = true});

  Response ten = client.Do(Get(server.url() + "/hop/0?end=10"));
  EXPECT_EQ(ten.body, "arrived");
  EXPECT_EQ(server.requests().back().path, "/hop/10");

  Error eleven = ErrorFrom([&] { client.Do(Get(server.url() + "/hop/0?end=11")); });
  EXPECT_EQ(eleven.message(), "stopped after too many redirects");
  EXPECT_EQ(KindOf(eleven), Kind::kOther);
  EXPECT_EQ(server.requests().size(), 11u + 11u);
}

// ------------------------------------------------------------------ proxies

TEST_F(HttpTest, NoProxyExemptsHostsByNameAndAddressBlock) {
  support::RawServer proxy([](int fd, const std::string&, support::RawServer&) {
    support::RawServer::SendAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  });
  support::StandIn direct;
  direct.server().Get("/d", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.Start();
  env_.Set("http_proxy", proxy.url());

  struct Case {
    const char* variable;
    const char* value;
    const char* host;
    const char* answer;
  };
  const Case kCases[] = {
      {"no_proxy", "127.0.0.1", "127.0.0.1", "direct"},
      {"NO_PROXY", "10.0.0.0/8, 127.0.0.0/8", "127.0.0.1", "direct"},
      {"no_proxy", "example.com,localhost", "localhost", "direct"},
      {"no_proxy", "*", "127.0.0.1", "direct"},
      {"no_proxy", "example.com", "127.0.0.1", "proxied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    env_.Unset("no_proxy");
    env_.Unset("NO_PROXY");
    env_.Set(c.variable, c.value);
    const std::string url =
        std::string("http://") + c.host + ":" + std::to_string(direct.port()) + "/d";
    EXPECT_EQ(Client().Do(Get(url)).body, c.answer);
  }
}

TEST_F(HttpTest, AnUnsupportedProxyIsAConnectFailureThatKeepsItsCredentialsOut) {
  env_.Set("http_proxy", "ftp://zin:s3cret@127.0.0.1:21");
  Error err = ErrorFrom([&] { Client().Do(Get("http://service.zindle.test/")); });
  EXPECT_EQ(err.message().rfind("the proxy failed (", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("s3cret"), std::string::npos) << err.message();
  EXPECT_EQ(KindOf(err), Kind::kConnect);
}

// ------------------------------------------------------------------ trust

// ------------------------------------------------------------------ limits

// A server whose answer to any request is a chunked body of `total` bytes,
// sent a mebibyte at a time for as long as the client reads.
support::RawServer ChunkedServer(std::size_t total) {
  return support::RawServer([total](int fd, const std::string&, support::RawServer&) {
    if (!support::RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    const std::string chunk = "100000\r\n" + std::string(1u << 20, 'z') + "\r\n";
    for (std::size_t sent = 0; sent < total; sent += 1u << 20) {
      if (!support::RawServer::SendAll(fd, chunk)) return;
    }
    support::RawServer::SendAll(fd, "0\r\n\r\n");
  });
}

TEST_F(HttpTest, ABufferedAnswerLargerThan64MiBFailsAndAStreamedOneDoesNot) {
  const std::string text =
      "the answer is larger than 64 MiB, the most this program holds in memory";
  {
    support::RawServer announced([](int fd, const std::string&, support::RawServer&) {
      support::RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n");
    });
    Error err = ErrorFrom([&] { Client().Do(Get(announced.url() + "/big")); });
    EXPECT_EQ(err.message(), text);
    EXPECT_EQ(KindOf(err), Kind::kOther);
  }
  {
    support::RawServer endless = ChunkedServer(std::size_t{80} << 20);
    Error err = ErrorFrom([&] { Client().Do(Get(endless.url() + "/big", 60s)); });
    EXPECT_EQ(err.message(), text);
    EXPECT_LE(Find<TransportError>(err)->bytesDelivered(), kMaxBufferedBody);
  }
  {
    support::RawServer large = ChunkedServer(std::size_t{65} << 20);
    class Counter : public Sink {
     public:
      SinkAction OnHead(int, const Headers&) override { return SinkAction::kContinue; }
      SinkAction OnChunk(std::string_view chunk) override {
        bytes += chunk.size();
        return SinkAction::kContinue;
      }
      std::size_t bytes = 0;
    } counter;
    StreamResult r = Client().Stream(Get(large.url() + "/big", 60s), counter);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(counter.bytes, std::size_t{65} << 20);
  }
}

}  // namespace
}  // namespace zindle::http
