// The HTTP server under the service: routing on the raw path, bodies capped
// as they arrive and never read from an unknown caller, idle and slow
// connections that cannot keep a new client waiting, and a prompt stop.
#include "zindled/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "served.h"

namespace zindle::zindled {
namespace {

using Clock = std::chrono::steady_clock;

// A client connection over a raw socket, so a test can send what no HTTP
// client library would (a trickle, an endless chunked body).
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends without waiting for room; false when the socket is full or gone.
  bool TrySend(const std::string& s) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLOUT)) return false;
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
  }
  bool Readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Everything until the answer's head (and Content-Length body) or the
  // deadline.
  std::string ReadAnswer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string got;
    auto deadline = Clock::now() + wait;
    char buf[8192];
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!Readable(static_cast<int>(left.count()) + 1)) break;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = got.find("Content-Length: ");
      std::size_t length = cl != std::string::npos && cl < end
                               ? std::strtoul(got.c_str() + cl + 16, nullptr, 10)
                               : 0;
      if (got.size() >= end + 4 + length) break;
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

std::string bodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

server::Server& echoServer(server::Server& s) {
  s.Get(R"(/items/([^/]+)/parts/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(req.matches[1]) + "|" + std::string(req.matches[2]), "text/plain");
  });
  s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path + "?" + req.get_param_value("q"), "text/plain");
  });
  s.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  s.limits().maxBody = 1000;
  return s;
}

TEST(ServerRouting, RoutesOnTheRawPathThenDecodesEachSegment) {
  server::Server s;
  echoServer(s);
  struct Case {
    std::string request;
    int status;
    const char* body;
  } cases[] = {
      {"GET /items/a%2Fb/parts/c HTTP/1.1\r\nHost: x\r\n\r\n", 200, "a/b|c"},
      {"GET /items/a/parts/c/d%2Fe HTTP/1.1\r\nHost: x\r\n\r\n", 200, "a|c/d/e"},
      {"GET /items/%7E%20z/parts/%25 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "~ z|%"},
      {"GET /items/a/b/parts/c HTTP/1.1\r\nHost: x\r\n\r\n", 404, ""},
      {"GET /items/a%00/parts/c HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET /echo?q=a+b%26c HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/echo?a b&c"},
      {"GET /e%63ho HTTP/1.1\r\nHost: x\r\n\r\n", 404, ""},
      {"DELETE /echo HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
      {"HEAD /echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200, "3"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       200, "3"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413, ""},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3e9\r\n",
       413, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400, ""},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    std::string wire = c.request;
    if (c.request.find("3e9\r\n") != std::string::npos) {
      wire += std::string(1001, 'x');  // one chunk of 1001 bytes, past the cap
    }
    std::string answer = s.ServeBytes(wire);
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    if (c.status < 400) {
      EXPECT_EQ(bodyOf(answer), c.body);
    }
  }
}

// The old server decoded %2F before routing, so a key action on an agent
// id holding a slash was "No such endpoint" instead of reaching the
// service.
TEST(ServerRouting, AnEscapedSlashInAnAgentIdReachesTheService) {
  testing::Served served;
  auto a = served.Post("/api/v1/agents/ab%2Fcd/revoke", "");
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.body.find("No such endpoint"), std::string::npos) << a.body;
  auto m = served.Get("/api/v1/memories/x%2Fy/history");
  EXPECT_EQ(m.body.find("No such endpoint"), std::string::npos) << m.body;
  EXPECT_TRUE(m.doc.is_object() && m.doc.contains("detail")) << m.body;
}

// A chunked body is capped as it arrives: the known caller gets 413 once
// 1 MiB has passed, long before the client has sent what it meant to; an
// unknown caller gets 401 on the request head, and not a byte of its body
// is held.
TEST(ServerBodies, ChunkedBodiesAreCappedAsTheyArrive) {
  testing::Served served;
  int port = std::stoi(served.apiURL().substr(served.apiURL().rfind(':') + 1));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";  // 64 KiB
  struct Case {
    std::string credential;
    int status;
  } cases[] = {{"X-API-Key: " + served.key() + "\r\n", 413},
               {"X-API-Key: zk_not-a-key-of-this-service\r\n", 401},
               {"", 401}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Raw raw(port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.Send("POST /api/v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.credential +
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Up to 256 MiB, stopping at the answer; a server that buffered the
    // whole body would answer only at the end (or never).
    std::size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (sent < (256u << 20) && Clock::now() < deadline && !raw.Readable(0)) {
      if (raw.TrySend(chunk)) sent += chunk.size();
    }
    std::string answer = raw.ReadAnswer();
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
    EXPECT_LT(sent, 64u << 20) << "the whole body was taken before the answer";
    EXPECT_NE(bodyOf(answer).find("\"detail\""), std::string::npos) << answer;
  }
}

// With many idle kept connections and slow senders open, a new client is
// still answered, and the server stops promptly with all of them open.
TEST(ServerConnections, IdleAndSlowClientsDoNotKeepANewOneWaiting) {
  server::Server s;
  s.limits().workers = 2;
  s.Get("/health/live", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  int port = s.Bind("127.0.0.1", 0);
  s.Start();
  constexpr int kIdle = 300;
  constexpr int kSlow = 60;
  const std::string ask = "GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto r = std::make_unique<Raw>(port);
    ASSERT_TRUE(r->connected());
    ASSERT_TRUE(r->Send(ask));
    ASSERT_EQ(statusOf(r->ReadAnswer()), 200) << "idle connection " << i;
    idle.push_back(std::move(r));
  }
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto r = std::make_unique<Raw>(port);
    ASSERT_TRUE(r->connected());
    ASSERT_TRUE(r->Send("POST /health/live HTTP/1.1\r\nHost: 1"));  // and nothing more
    slow.push_back(std::move(r));
  }
  for (int i = 0; i < 20; ++i) {
    Raw fresh(port);
    ASSERT_TRUE(fresh.connected());
    ASSERT_TRUE(fresh.Send(ask));
    // Generous: the point is "answered", not how fast.
    EXPECT_EQ(statusOf(fresh.ReadAnswer(std::chrono::seconds(10))), 200) << "new client " << i;
  }
  // A kept connection still carries its next request.
  ASSERT_TRUE(idle.front()->Send(ask));
  EXPECT_EQ(statusOf(idle.front()->ReadAnswer()), 200);

  auto start = Clock::now();
  s.Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Every connection was closed by the stop.
  ASSERT_TRUE(idle.back()->Readable(5000));
  EXPECT_EQ(idle.back()->ReadAnswer(std::chrono::seconds(1)), "");
}

// A handler runs on the event thread that read its request; one that waits
// (a write waiting for its commit) must not hold up the other connections.
TEST(ServerConnections, AWaitingHandlerDoesNotHoldUpOtherConnections) {
  server::Server s;
  s.limits().workers = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> waiting{false};
  s.Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
    waiting = true;
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    res.set_content(open ? "opened" : "timed out", "text/plain");
  });
  s.Get("/now", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("now", "text/plain");
  });
  int port = s.Bind("127.0.0.1", 0);
  s.Start();
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Raw blocked(port);
  ASSERT_TRUE(blocked.Send("GET /wait" + head));
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!waiting && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(waiting);
  // Others are answered, on new connections and on a kept one, while it waits.
  Raw kept(port);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(kept.Send("GET /now" + head));
    EXPECT_EQ(bodyOf(kept.ReadAnswer(std::chrono::seconds(5))), "now") << i;
    Raw fresh(port);
    ASSERT_TRUE(fresh.Send("GET /now" + head));
    EXPECT_EQ(bodyOf(fresh.ReadAnswer(std::chrono::seconds(5))), "now") << i;
  }
  EXPECT_FALSE(blocked.Readable(0));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(bodyOf(blocked.ReadAnswer()), "opened");
  s.Stop();
}

// A request head that does not arrive in time ends its connection.
TEST(ServerConnections, AHeadThatDoesNotArriveInTimeEndsTheConnection) {
  server::Server s;
  s.limits().headTime = std::chrono::milliseconds(300);
  s.limits().idleTime = std::chrono::milliseconds(300);
  s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "t/p"); });
  int port = s.Bind("127.0.0.1", 0);
  s.Start();
  Raw slow(port);
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(slow.ReadAnswer(std::chrono::seconds(10)), "");  // closed, no answer
  Raw kept(port);
  ASSERT_TRUE(kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(statusOf(kept.ReadAnswer()), 200);
  EXPECT_EQ(kept.ReadAnswer(std::chrono::seconds(10)), "");  // idle too long: closed
}

TEST(ServerListen, APortIsNeverShared) {
  server::Server first;
  int port = first.Bind("127.0.0.1", 0);
  first.Start();
  server::Server second;
  try {
    second.Bind("127.0.0.1", port);
    FAIL() << "a second server bound the same port";
  } catch (const zindle::Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zindle::zindled
