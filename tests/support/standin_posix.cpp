// The raw socket stand-ins on POSIX sockets (standin.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/standin.h"

namespace zindle::testing {

// ------------------------------------------------------------------ RawServer

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("raw server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first, so no worker can be added after the swap. Joining the workers then
// waits for handlers still running, and the listening socket closes only once no thread polls it.
RawServer::~RawServer() {
  Stop();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  close(listenFd_);
}

bool RawServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data: with 10 bytes given and 4 taken, the next round sends
    // the last 6. MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms limit brings the loop back to stopping_ even when no client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      // Read the request head (bounded), polling so that Stop ends a wait
      // for a client that sends nothing.
      std::string head;
      char buf[4096];
      // The size is tested before a read, so a head of 65535 bytes can still grow by 4096, to
      // 69631. Bytes after the blank line that came in the same read stay in head.
      while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A client that closes early still reaches the handler, with the partial head.
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!stopping_) handler_(fd, head, *this);
      // The worker closes fd once the handler returns, so a handler must leave it open.
      close(fd);
    });
  }
}

// Binds a kernel-chosen port without listening and frees it, so a connect there is refused until
// something else takes the port.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

FullBacklogPort::FullBacklogPort() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 holds one connection; the filler takes it, and the
  // kernel then drops every further connection request unanswered.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listenFd_, 0) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("full backlog: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  fillerFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this handshake without an accept, so the connection stays queued while
  // the object lives.
  if (fillerFd_ < 0 || connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("full backlog: cannot fill the queue");
  }
}

FullBacklogPort::~FullBacklogPort() {
  if (fillerFd_ >= 0) close(fillerFd_);
  if (listenFd_ >= 0) close(listenFd_);
}

}  // namespace zindle::testing
