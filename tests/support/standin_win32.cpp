// The stand-ins' Windows form: Winsock for the raw socket servers, and
// plain HTTP only. The Windows build has no OpenSSL (libcurl speaks TLS
// through Schannel), so there is no throw-away certificate authority and
// no HTTPS stand-in: tests that need them are skipped there, saying so.
#include <httplib.h>

#include <stdexcept>

#include "support/standin.h"
#include "support/standin_system.h"

namespace zindle::testing {

namespace {

// Winsock must be started once in the process before any socket call;
// httplib does not do it, and the client may not have made a request yet.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("stand-in: WSAStartup failed");
}

SOCKET Sock(int fd) {
  return static_cast<SOCKET>(fd);
}

// A socket listening on 127.0.0.1 and a free port, with `backlog`.
SOCKET ListenLoopback(int backlog, sockaddr_in& addr) {
  StartWinsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

std::unique_ptr<httplib::Server> MakeServer(const PemPair& tls) {
  StartWinsock();
  if (!tls.cert.empty()) {
    throw std::runtime_error("stand-in: no HTTPS stand-in in the Windows build (no OpenSSL)");
  }
  return std::make_unique<httplib::Server>();
}

TestPKI MakeTestPKI(const std::vector<std::string>&) {
  throw std::runtime_error("test PKI: no OpenSSL in the Windows build");
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  sockaddr_in addr{};
  const SOCKET s = ListenLoopback(64, addr);
  if (s == INVALID_SOCKET) throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  // Socket handles are small multiples of four and fit the int the
  // handlers take.
  listenFd_ = static_cast<int>(s);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  Stop();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  closesocket(Sock(listenFd_));
}

bool RawServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const int n = send(Sock(fd), data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawServer::AcceptLoop() {
  while (!stopping_) {
    WSAPOLLFD p{Sock(listenFd_), POLLRDNORM, 0};
    if (WSAPoll(&p, 1, 20) <= 0) continue;
    const SOCKET s = accept(Sock(listenFd_), nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    const int fd = static_cast<int>(s);
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      std::string head;
      char buf[4096];
      while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        WSAPOLLFD ready{Sock(fd), POLLRDNORM, 0};
        if (WSAPoll(&ready, 1, 20) <= 0) continue;
        const int n = recv(Sock(fd), buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!stopping_) handler_(fd, head, *this);
      closesocket(Sock(fd));
    });
  }
}

int ClosedPort() {
  sockaddr_in addr{};
  const SOCKET s = ListenLoopback(1, addr);
  if (s == INVALID_SOCKET) throw std::runtime_error("closed port: cannot bind 127.0.0.1");
  closesocket(s);
  return ntohs(addr.sin_port);
}

FullBacklogPort::FullBacklogPort() {
  sockaddr_in addr{};
  const SOCKET s = ListenLoopback(0, addr);
  if (s == INVALID_SOCKET) throw std::runtime_error("full backlog: cannot listen on 127.0.0.1");
  listenFd_ = static_cast<int>(s);
  port_ = ntohs(addr.sin_port);
  const SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (filler == INVALID_SOCKET ||
      connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("full backlog: cannot fill the queue");
  }
  fillerFd_ = static_cast<int>(filler);
}

FullBacklogPort::~FullBacklogPort() {
  if (fillerFd_ >= 0) closesocket(Sock(fillerFd_));
  if (listenFd_ >= 0) closesocket(Sock(listenFd_));
}

}  // namespace zindle::testing
