#include "http/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "exits/exits.h"
#include "http/curl_api.h"
#include "platform/exec.h"
#include "platform/process.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::http {
namespace {

namespace support = zindle::testing;
namespace hooks = zindle::http::testing;
using Kind = TransportError::Kind;
using namespace std::chrono_literals;

using zindle::testing::ErrorFrom;

// The most body bytes libcurl hands a sink at a time.
constexpr std::size_t kLargestPiece = 64u << 10;

Request Get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

// Reads one more request head from a raw connection, up to its blank line;
// empty when the client closed or sent nothing for five seconds.
std::string ReadNextHead(int fd) {
  std::string head;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + 5s;
  while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// A blocking TCP connection to a port on 127.0.0.1, or -1.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways between two sockets until either side closes (at
// most ten seconds): the relay of a proxy stand-in.
void Pump(int a, int b) {
  auto until = std::chrono::steady_clock::now() + 10s;
  char buf[16384];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!support::RawServer::SendAll(p[1 - i].fd,
                                       std::string_view(buf, static_cast<std::size_t>(n)))) {
        return;
      }
    }
  }
}

// A socket listening on 127.0.0.1 and a free port, which is stored in `port`.
int ListenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  listen(fd, 4);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads exactly `size` bytes from a blocking socket; empty on failure.
std::string RecvExact(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// A SOCKS proxy (version 5, or 4a) for one connection: records the target
// it is asked for ("host:port", an IPv4 address in dotted form) and the
// SOCKS5 credentials it was given, and relays the client to a fixed port on
// 127.0.0.1 whatever the target. With `requireLogin` a SOCKS5 client must
// authenticate with a user name and password (RFC 1929).
class SocksStandIn {
 public:
  SocksStandIn(int upstreamPort, bool requireLogin) : requireLogin_(requireLogin) {
    listenFd_ = ListenLoopback(port_);
    thread_ = std::thread([this, upstreamPort] { Serve(upstreamPort); });
  }
  ~SocksStandIn() {
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  std::string target() {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::string login() {
    std::lock_guard lock(mu_);
    return login_;
  }

 private:
  void Serve(int upstreamPort) {
    pollfd ready{listenFd_, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string version = RecvExact(fd, 1);
    std::string reply;
    if (version == "\x05") {
      reply = Socks5Target(fd);
    } else if (version == "\x04") {
      reply = Socks4aTarget(fd);
    }
    if (reply.empty()) return (void)close(fd);
    int up = ConnectLoopback(upstreamPort);
    support::RawServer::SendAll(fd, reply);
    Pump(fd, up);
    close(up);
    close(fd);
  }

  // Reads a SOCKS5 greeting (after its version byte), the login when one
  // is required, and the request; records the target and returns the
  // success reply; empty when malformed or refused.
  std::string Socks5Target(int fd) {
    std::string count = RecvExact(fd, 1);
    if (count.empty()) return "";
    std::string methods = RecvExact(fd, static_cast<unsigned char>(count[0]));
    const char wanted = requireLogin_ ? 2 : 0;
    if (methods.find(wanted) == std::string::npos) {
      support::RawServer::SendAll(fd, std::string_view("\x05\xff", 2));
      return "";
    }
    support::RawServer::SendAll(fd, std::string("\x05") + wanted);
    if (requireLogin_) {
      if (RecvExact(fd, 1) != "\x01") return "";
      std::string user = RecvCounted(fd);
      std::string password = RecvCounted(fd);
      {
        std::lock_guard lock(mu_);
        login_ = user + ":" + password;
      }
      support::RawServer::SendAll(fd, std::string_view("\x01\x00", 2));
    }
    std::string request = RecvExact(fd, 4);
    std::string host;
    if (request.size() == 4 && request[3] == 3) {
      host = RecvCounted(fd);
    } else if (request.size() == 4 && request[3] == 1) {
      host = Dotted(RecvExact(fd, 4));
    }
    std::string port = RecvExact(fd, 2);
    if (host.empty() || port.size() != 2) return "";
    Record(host, port);
    return std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10);
  }

  // The same for a SOCKS4a request (after its version byte): command,
  // port, address, a user id, and a name when the address is 0.0.0.x.
  std::string Socks4aTarget(int fd) {
    std::string fixed = RecvExact(fd, 7);
    if (fixed.size() != 7 || fixed[0] != 1) return "";
    RecvUntilNul(fd);
    std::string address = fixed.substr(3, 4);
    bool named = address.compare(0, 3, std::string(3, '\0')) == 0 && address[3] != 0;
    Record(named ? RecvUntilNul(fd) : Dotted(address), fixed.substr(1, 2));
    return std::string("\x00\x5A\0\0\0\0\0\0", 8);
  }

  // A length byte and that many bytes.
  static std::string RecvCounted(int fd) {
    std::string size = RecvExact(fd, 1);
    return size.empty() ? "" : RecvExact(fd, static_cast<unsigned char>(size[0]));
  }

  static std::string RecvUntilNul(int fd) {
    std::string out;
    for (std::string c = RecvExact(fd, 1); !c.empty() && c[0] != '\0'; c = RecvExact(fd, 1)) {
      out += c;
    }
    return out;
  }

  static std::string Dotted(const std::string& address) {
    std::string out;
    for (std::size_t i = 0; i < address.size(); ++i) {
      out += (i ? "." : "") + std::to_string(static_cast<unsigned char>(address[i]));
    }
    return out;
  }

  void Record(const std::string& host, const std::string& port) {
    std::lock_guard lock(mu_);
    target_ = host + ":" +
              std::to_string(static_cast<unsigned char>(port[0]) * 256 +
                             static_cast<unsigned char>(port[1]));
  }

  bool requireLogin_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string target_;
  std::string login_;
};

// Every test starts without proxy variables (so requests to 127.0.0.1 go
// straight to the stand-in) and without trust variables (so only the
// system's authorities and the test hook count), and ends with the test
// hooks cleared.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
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

TEST_F(HttpTest, RunningOutOfDescriptorsIsALocalFailure) {
  ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS();
  support::StandIn server;
  server.server().Get("/d", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("d", "text/plain");
  });
  server.Start();
  Client client;
  Error err("no error");
  {
    support::NoFreeDescriptors exhausted;
    err = ErrorFrom([&] { client.Do(Get(server.url() + "/d")); });
  }
  EXPECT_EQ(err.message(), "too many open files");
  EXPECT_EQ(KindOf(err), Kind::kLocal);
  EXPECT_TRUE(server.requests().empty());
  // Once descriptors are free again the same client works.
  EXPECT_EQ(client.Do(Get(server.url() + "/d")).body, "d");
}

// In a fresh process libcurl is not loaded yet, so there the case above
// makes the first load fail for want of a descriptor: the request after it
// must load libcurl, not wait for ever on a loader left locked by the
// failure (as std::call_once does under ThreadSanitizer, on mingw-w64 and
// on macOS).
TEST_F(HttpTest, ALoadThatFailedIsTriedAgainByTheNextRequest) {
  ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS();
  platform::Child child(
      platform::ExecutablePath(),
      {"zindle_http_tests", "--gtest_filter=HttpTest.RunningOutOfDescriptorsIsALocalFailure"});
  std::string out;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child.ReadLine(line, deadline) == platform::Child::ReadStatus::kLine) out += line + "\n";
  const std::optional<int> status = child.Wait(deadline);
  ASSERT_TRUE(status.has_value()) << "the second request did not end\n" << out;
  EXPECT_EQ(*status, 0) << out << child.ErrorOutput();
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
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

TEST_F(HttpTest, AMissingOrWrongLibcurlIsAClearError) {
  struct Case {
    const char* library;
    const char* reason;  // what the parentheses start with
  };
  const Case kCases[] = {
      {"libzindle-no-such-curl.so.4", "cannot load libzindle-no-such-curl.so.4: "},
      {"libc.so.6", "libc.so.6 has no symbol curl_global_init"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.library);
    Error err = ErrorFrom([&] { detail::LoadCurl(c.library); });
    EXPECT_EQ(err.message().rfind(std::string("libcurl is not available (") + c.reason, 0), 0u)
        << err.message();
    EXPECT_NE(err.message().find("install libcurl 4"), std::string::npos);
    EXPECT_EQ(KindOf(err), Kind::kOther);
  }
}

// Loading libcurl is the first thing the first request does; a process out
// of descriptors at that moment is not told to install it.
TEST_F(HttpTest, LoadingLibcurlWithoutAFreeDescriptorIsALocalFailure) {
  ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS();
  // A path no earlier load has mapped, so the loader must open a file.
  const std::string library = "/nonexistent-zindle-folder/libcurl.so.4";
  Error err("no error");
  {
    support::NoFreeDescriptors exhausted;
    err = ErrorFrom([&] { detail::LoadCurl(library); });
  }
  EXPECT_EQ(err.message(), "too many open files");
  EXPECT_EQ(KindOf(err), Kind::kLocal);
  // With descriptors to spare the same path is a library that is not there.
  const Error missing = ErrorFrom([&] { detail::LoadCurl(library); });
  EXPECT_NE(missing.message().find("install libcurl 4"), std::string::npos) << missing.message();
  EXPECT_EQ(KindOf(missing), Kind::kOther);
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

TEST_F(HttpTest, AKeptConnectionTheServerClosedIsRetriedOnceOnANewOne) {
  enum class Drop { kAfterAnswer, kOnNextRequest, kResetOnNextRequest, kEveryConnection };
  struct Case {
    const char* name;
    Drop drop;
  };
  const Case kCases[] = {
      {"closed right after the answer", Drop::kAfterAnswer},
      {"closed when reused", Drop::kOnNextRequest},
      {"reset when reused", Drop::kResetOnNextRequest},
      {"the new connection fails too", Drop::kEveryConnection},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connections{0};
    support::RawServer server([&](int fd, const std::string&, support::RawServer&) {
      if (++connections > 1) {
        if (c.drop != Drop::kEveryConnection) {
          support::RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
        }
        return;
      }
      support::RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
      if (c.drop == Drop::kAfterAnswer || ReadNextHead(fd).empty()) return;
      if (c.drop == Drop::kResetOnNextRequest) {
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
    });
    Client client;
    Response first = client.Do(Get(server.url() + "/k"));
    EXPECT_EQ(first.body, "first");
    EXPECT_EQ(first.newConnections, 1);
    if (c.drop == Drop::kEveryConnection) {
      Error err = ErrorFrom([&] { client.Do(Get(server.url() + "/k")); });
      EXPECT_EQ(err.message(), "the server closed the connection without answering");
    } else {
      Response second = client.Do(Get(server.url() + "/k"));
      EXPECT_EQ(second.body, "second");
      EXPECT_EQ(second.newConnections, 1);
    }
    EXPECT_EQ(connections.load(), 2);
  }
}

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

// The lower-case hex MD5 of a text, for checking Digest answers.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The value of one field of a Digest authorization ("name=\"value\"" or
// "name=value").
std::string DigestField(const std::string& header, const std::string& name) {
  std::size_t at = header.find(" " + name + "=");
  if (at == std::string::npos) at = header.find("," + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  if (at < header.size() && header[at] == '"')
    return header.substr(at + 1, header.find('"', at + 1) - at - 1);
  return header.substr(at, header.find_first_of(", \r", at) - at);
}

// The value of a header in a raw request head, or empty.
std::string HeadField(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// An http proxy on 127.0.0.1 that opens CONNECT tunnels to a fixed port on
// 127.0.0.1 once the client has authenticated as zin / p@ss with the
// given scheme ("Basic", or "Digest" without qop), answering 407 with a
// challenge before.
class AuthProxy {
 public:
  AuthProxy(std::string scheme, int upstreamPort)
      : scheme_(std::move(scheme)),
        server_([this, upstreamPort](int fd, const std::string& head, support::RawServer&) {
          Serve(fd, head, upstreamPort);
        }) {}
  int port() const { return server_.port(); }
  // The Proxy-Authorization of the CONNECT that opened a tunnel.
  std::string accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Every CONNECT head received, in order.
  std::string heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  static constexpr const char* kRealm = "zindle";
  static constexpr const char* kNonce = "dcd98b7102dd2f0e";

  bool Authorized(const std::string& head) const {
    const std::string auth = HeadField(head, "Proxy-Authorization");
    if (scheme_ == "Basic") return auth == "Basic emluOnBAc3M=";
    if (auth.rfind("Digest ", 0) != 0 || DigestField(auth, "username") != "zin" ||
        DigestField(auth, "realm") != kRealm || DigestField(auth, "nonce") != kNonce) {
      return false;
    }
    const std::string ha1 = Md5Hex(std::string("zin:") + kRealm + ":p@ss");
    const std::string ha2 = Md5Hex("CONNECT:" + DigestField(auth, "uri"));
    return DigestField(auth, "response") == Md5Hex(ha1 + ":" + kNonce + ":" + ha2);
  }

  void Serve(int fd, std::string head, int upstreamPort) {
    const std::string challenge = scheme_ == "Basic" ? std::string("Basic realm=\"") + kRealm + "\""
                                                     : std::string("Digest realm=\"") + kRealm +
                                                           "\", nonce=\"" + kNonce + "\"";
    for (int round = 0; round < 3 && !head.empty(); ++round) {
      {
        std::lock_guard lock(mu_);
        heads_ += head;
      }
      if (Authorized(head)) {
        {
          std::lock_guard lock(mu_);
          accepted_ = HeadField(head, "Proxy-Authorization");
        }
        int up = ConnectLoopback(upstreamPort);
        support::RawServer::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        Pump(fd, up);
        close(up);
        return;
      }
      support::RawServer::SendAll(fd,
                                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: " +
                                      challenge + "\r\nContent-Length: 0\r\n\r\n");
      head = ReadNextHead(fd);
    }
  }

  std::string scheme_;
  std::mutex mu_;
  std::string accepted_;
  std::string heads_;
  support::RawServer server_;
};

// An https proxy on 127.0.0.1 for one connection: TLS with the given
// certificate, then CONNECT tunnels to a fixed port on 127.0.0.1 for a
// client that authenticates as zin / p@ss with Basic (407 before).
class TlsProxy {
 public:
  TlsProxy(const support::PemPair& tls, int upstreamPort) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(tls.cert.data(), static_cast<int>(tls.cert.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(tls.key.data(), static_cast<int>(tls.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    listenFd_ = ListenLoopback(port_);
    thread_ = std::thread([this, upstreamPort] { Serve(upstreamPort); });
  }
  ~TlsProxy() {
    thread_.join();
    close(listenFd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  bool tunnelled() const { return tunnelled_; }

 private:
  void Serve(int upstreamPort) {
    pollfd ready{listenFd_, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      for (int round = 0; round < 3; ++round) {
        std::string head = ReadHead(ssl);
        if (head.empty()) break;
        if (HeadField(head, "Proxy-Authorization") == "Basic emluOnBAc3M=") {
          Tunnel(ssl, fd, upstreamPort);
          break;
        }
        const std::string refusal =
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"zindle\"\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, refusal.data(), static_cast<int>(refusal.size()));
      }
    }
    SSL_free(ssl);
    close(fd);
  }

  static std::string ReadHead(SSL* ssl) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (SSL_read(ssl, &c, 1) != 1) return "";
      head += c;
    }
    return head;
  }

  // Relays between the TLS client and the upstream port until either side
  // closes (at most ten seconds).
  void Tunnel(SSL* ssl, int fd, int upstreamPort) {
    int up = ConnectLoopback(upstreamPort);
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    SSL_write(ssl, ok.data(), static_cast<int>(ok.size()));
    tunnelled_ = true;
    auto until = std::chrono::steady_clock::now() + 10s;
    char buf[16384];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && poll(p, 2, 50) <= 0) continue;
      if (SSL_pending(ssl) > 0 || p[0].revents != 0) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || !support::RawServer::SendAll(up, std::string_view(buf, n))) break;
      }
      if (p[1].revents != 0) {
        ssize_t n = recv(up, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
      }
    }
    close(up);
  }

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> tunnelled_{false};
  std::thread thread_;
};

TEST_F(HttpsTest, ReachesAnHttpsServerThroughAProxyThatAsksForCredentials) {
  support::StandIn server(support::StandInOptions{.tls = pki_.server});
  server.server().Get("/api/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"email\":\"a@b.c\"}", "application/json");
  });
  server.Start();
  hooks::SetCAFile(caFile_);

  for (const char* scheme : {"Basic", "Digest"}) {
    SCOPED_TRACE(scheme);
    AuthProxy proxy(scheme, server.port());
    env_.Set("https_proxy", "http://zin:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
    Client client;
    Request req = Get("https://api.zindlehq.net/api/v1/me");
    req.headers.Add("Authorization", "Bearer t0ken");
    Response res = client.Do(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"email\":\"a@b.c\"}");
    EXPECT_EQ(server.requests().back().header("Host"), "api.zindlehq.net");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer t0ken");
    EXPECT_EQ(client.Do(req).newConnections, 0);
    EXPECT_EQ(proxy.accepted().rfind(std::string(scheme) + " ", 0), 0u) << proxy.accepted();
    // The server's credentials never reach the proxy.
    EXPECT_EQ(proxy.heads().find("t0ken"), std::string::npos);
  }
}

TEST_F(HttpsTest, ReachesAnHttpsServerThroughAnHttpsProxyTrustedFromTheEnvironment) {
  support::StandIn server(support::StandInOptions{.tls = pki_.server});
  server.server().Get("/api/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"email\":\"a@b.c\"}", "application/json");
  });
  server.Start();
  TlsProxy proxy(pki_.server, server.port());
  // The test CA vouches for the proxy (127.0.0.1) and the server alike.
  env_.Set("SSL_CERT_FILE", caFile_);
  env_.Set("HTTPS_PROXY", "https://zin:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));

  Response res = Client().Do(Get("https://api.zindlehq.net/api/v1/me"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"email\":\"a@b.c\"}");
  EXPECT_TRUE(proxy.tunnelled());
}

TEST_F(HttpsTest, ARefusedTunnelIsAConnectFailure) {
  support::RawServer proxy([](int fd, const std::string&, support::RawServer&) {
    support::RawServer::SendAll(
        fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  env_.Set("HTTPS_PROXY", proxy.url());
  Error err = ErrorFrom([&] { Client().Do(Get("https://api.zindlehq.net/")); });
  EXPECT_EQ(err.message(), "the proxy failed (CONNECT answered 407)");
  EXPECT_EQ(KindOf(err), Kind::kConnect);
}

TEST_F(HttpTest, GoesThroughASocksProxyWithOrWithoutALogin) {
  support::StandIn server;
  server.server().Get("/s", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via socks to " + req.get_header_value("Host"), "text/plain");
  });
  server.Start();

  struct Case {
    const char* proxy;  // scheme and login, before the address
    const char* url;
    bool requireLogin;
    const char* target;  // what the proxy is asked for
    const char* login;   // what it was given
  };
  const Case kCases[] = {
      // socks5h leaves the name to the proxy; socks5 resolves it here.
      {"socks5h://zin:s3cret@", "http://service.zindle.test/s", true, "service.zindle.test:80",
       "zin:s3cret"},
      {"socks5://", "http://127.0.0.1:8080/s", false, "127.0.0.1:8080", ""},
      {"socks4a://", "http://service.zindle.test:8081/s", false, "service.zindle.test:8081", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    SocksStandIn socks(server.port(), c.requireLogin);
    env_.Set("all_proxy", std::string(c.proxy) + "127.0.0.1:" + std::to_string(socks.port()));
    {
      Client client;
      Response res = client.Do(Get(c.url));
      EXPECT_EQ(res.body, "via socks to " +
                              std::string(c.url).substr(7, std::string(c.url).find('/', 7) - 7));
    }
    EXPECT_EQ(socks.target(), c.target);
    EXPECT_EQ(socks.login(), c.login);
  }
}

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

TEST_F(HttpsTest, TrustsTheAuthoritiesTheEnvironmentNamesAsCurlDoes) {
  support::StandIn server(support::StandInOptions{.tls = pki_.server});
  server.server().Get("/t", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("trusted", "text/plain");
  });
  server.Start();
  hooks::SetConnectTo({"api.zindlehq.net:443:127.0.0.1:" + std::to_string(server.port())});

  // A hashed folder holding only the test CA, as c_rehash lays it out.
  const std::string folder = dir_.file("certs");
  std::filesystem::create_directory(folder);
  {
    BIO* bio = BIO_new_mem_buf(pki_.ca.cert.data(), static_cast<int>(pki_.ca.cert.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    support::WriteFile(folder + "/" + name, pki_.ca.cert);
    X509_free(ca);
    BIO_free(bio);
  }
  const std::string missing = dir_.file("no-such-bundle.pem");

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool trusted;
  };
  const Case kCases[] = {
      {"the system's authorities only", {}, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", caFile_}}, true},
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", caFile_}}, true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", folder}}, true},
      {"CURL_CA_BUNDLE before SSL_CERT_FILE",
       {{"CURL_CA_BUNDLE", missing}, {"SSL_CERT_FILE", caFile_}},
       false},
      {"empty values are unset", {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", caFile_}}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::ScopedEnv env;
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) env.Unset(name);
    for (const auto& [name, value] : c.env) env.Set(name, value);
    Client client;
    if (c.trusted) {
      EXPECT_EQ(client.Do(Get("https://api.zindlehq.net/t")).body, "trusted");
    } else {
      Error err = ErrorFrom([&] { client.Do(Get("https://api.zindlehq.net/t")); });
      EXPECT_EQ(KindOf(err), Kind::kTLS) << err.message();
    }
  }
}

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

TEST_F(HttpTest, AnAnswerSentBeforeTheUploadEndsIsReturned) {
  support::RawServer refusing([](int fd, const std::string& head, support::RawServer&) {
    if (head.empty()) return;
    support::RawServer::SendAll(fd,
                                "HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\n"
                                "Connection: close\r\n\r\ntoo much");
    // Reads on until the client stops sending, as servers do, so the
    // answer is not lost to a reset.
    char buf[65536];
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  });
  Request req = Get(refusing.url() + "/mcp/v1", 10s);
  req.method = "POST";
  req.body = std::string(std::size_t{32} << 20, 'x');
  Response res = Client().Do(req);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "too much");
}

}  // namespace
}  // namespace zindle::http
