// The HTTP client's cases that need POSIX sockets, descriptor limits,
// loading libcurl at run time, or OpenSSL (the HTTPS stand-ins and
// proxies): built only natively.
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
#include "http/http.h"
#include "http_testing.h"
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
using httptest::Get;
using httptest::HttpTest;
using httptest::kLargestPiece;
using httptest::RecordingSink;

using zindle::testing::ErrorFrom;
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

// ------------------------------------------------------------------ methods

// ------------------------------------------------------------------ redirects

// ------------------------------------------------------------------ failures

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

// ------------------------------------------------------------------ reuse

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

// ------------------------------------------------------------------ framing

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
