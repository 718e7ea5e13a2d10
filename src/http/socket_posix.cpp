/*
 * Implements deadlines, socket I/O, connecting and address lookup on POSIX calls. Sockets from
 * OpenTcp are non-blocking, so the blocking-style methods try the system call first and sleep in
 * poll only when the kernel has nothing to give or take. OpenTcp and ResolveToBytes both get their
 * address list from Resolve, which may hand the lookup to a detached thread. Failures surface as
 * errors carrying an IoFault, built by IoError, and a Deadline is a fixed moment, so repeated
 * waits share one budget.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "http/socket.h"

namespace zindle::http::detail {

// ---------------------------------------------------------------- deadline

Deadline Deadline::In(std::chrono::milliseconds limit) {
  Deadline d;
  // A zero or negative limit leaves the default, which has no limit.
  if (limit.count() > 0) {
    d.none_ = false;
    d.at_ = Clock::now() + limit;
  }
  return d;
}

int Deadline::PollMillis() const {
  if (none_) return -1;
  auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap, about 11.5 days, keeps the count within an int.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

Deadline Deadline::Earlier(const Deadline& other) const {
  // at_ means nothing while none_ is set, so both flags are checked before the moments are
  // compared.
  if (none_) return other;
  if (other.none_) return *this;
  return at_ <= other.at_ ? *this : other;
}

// ---------------------------------------------------------------- errors

Error IoError(IoFault::Reason reason, std::string text, int osErrno) {
  return Error(std::move(text), std::make_shared<IoFault>(reason, osErrno));
}

std::string SystemText(int osErrno) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  return strerror_r(osErrno, buffer, sizeof buffer);
}

namespace {

Error SystemError(int osErrno) {
  return IoError(IoFault::Reason::kSystem, SystemText(osErrno), osErrno);
}

}  // namespace

// ---------------------------------------------------------------- socket

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; without the self-check above,
    // a self-move would close the socket it is meant to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> Socket::TryRead(char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal arrived before any byte was moved, so the call is simply repeated.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw SystemError(errno);
  }
}

std::optional<std::size_t> Socket::TryWrite(const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw SystemError(errno);
  }
}

void Socket::Wait(bool forWrite, const Deadline& deadline) const {
  pollfd p{};
  p.fd = fd_;
  p.events = forWrite ? POLLOUT : POLLIN;
  for (;;) {
    int rc = ::poll(&p, 1, deadline.PollMillis());
    if (rc > 0) return;  // ready, or an error the next call will report
    if (rc == 0) throw IoError(IoFault::Reason::kTimedOut, "timed out");
    // After a signal the loop asks PollMillis again, so interruptions use up the time left rather
    // than restarting it.
    if (errno != EINTR) throw SystemError(errno);
  }
}

std::size_t Socket::Read(char* data, std::size_t size, const Deadline& deadline) {
  for (;;) {
    // The test is whether a result exists, not whether it is nonzero: 0 at the end of the stream
    // is returned at once, and only an empty optional leads to a wait.
    if (auto n = TryRead(data, size)) return *n;
    Wait(false, deadline);
  }
}

void Socket::WriteAll(std::span<const std::string_view> pieces, const Deadline& deadline) {
  constexpr std::size_t kMaxPieces = 8;
  std::array<iovec, kMaxPieces> iov{};
  std::size_t first = 0;   // first piece not fully written
  std::size_t offset = 0;  // bytes of it already written
  while (first < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = first; i < pieces.size() && count < kMaxPieces; ++i) {
      // Only the first piece can be partly sent, so only it is cut by `offset`. Empty pieces take
      // no slot in the array.
      std::string_view piece = i == first ? pieces[i].substr(offset) : pieces[i];
      if (piece.empty()) continue;
      iov[count].iov_base = const_cast<char*>(piece.data());
      iov[count].iov_len = piece.size();
      ++count;
    }
    // Just empty pieces are left, so there is nothing to send.
    if (count == 0) return;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw SystemError(errno);
      Wait(true, deadline);
      continue;
    }
    auto written = static_cast<std::size_t>(n);
    // Steps over the finished pieces, empty ones included. With pieces of 5, 0 and 10 bytes and 7
    // written, the first uses up 5 and the second 0, leaving `first` at 2 and `offset` at 2; the
    // next call resumes at the third byte of the last piece.
    while (first < pieces.size() && written >= pieces[first].size() - offset) {
      written -= pieces[first].size() - offset;
      offset = 0;
      ++first;
    }
    offset += written;
  }
}

bool Socket::IdleAndQuiet() const {
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN;
  int rc = ::poll(&p, 1, 0);
  // The zero timeout makes this a check without waiting. Readable data, a hang-up and a failed
  // poll all give a nonzero rc and so count as unusable.
  return rc == 0;
}

// ---------------------------------------------------------------- resolving

namespace {

struct FreeAddrinfo {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, FreeAddrinfo>;

// One lookup, shared between the waiting request and the resolver thread
// so that either may be the last to let go of it.
struct Lookup {
  // Guards the fields below while the resolver thread may still be running.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  AddressList result;
};

Error ResolveError(const std::string& host) {
  return IoError(IoFault::Reason::kResolve, "could not resolve host " + host);
}

// getaddrinfo has no time limit of its own, so a lookup that may have to
// ask the network runs on a thread of its own and the request stops
// waiting for it at the deadline; the thread then finishes unobserved.
// Address literals and requests without a deadline resolve inline.
AddressList Resolve(const std::string& host, int port, const Deadline& deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // AI_NUMERICHOST forbids a name lookup, so this try cannot block on the network and fails at
  // once for a real name.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) return AddressList(list);

  hints.ai_flags = AI_NUMERICSERV;
  if (deadline.none()) {
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) throw ResolveError(host);
    return AddressList(list);
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // The lambda captures copies, since the caller may time out and return while getaddrinfo still
    // runs. The shared Lookup then lives until the thread drops it, which also frees a late
    // result.
    std::thread([lookup, host, service, hints] {
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->result.reset(found);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: resolve here, without the time limit.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) throw ResolveError(host);
    return AddressList(list);
  }

  std::unique_lock lock(lookup->mu);
  while (!lookup->finished) {
    int wait = deadline.PollMillis();
    // `finished` is tested before the time, so a result that is already there wins even at the
    // deadline. A wait of -1 cannot occur, as the case without a deadline returned earlier.
    if (wait == 0) throw IoError(IoFault::Reason::kTimedOut, "timed out");
    lookup->done.wait_for(lock, std::chrono::milliseconds(wait));
  }
  if (lookup->rc != 0 || !lookup->result) throw ResolveError(host);
  return std::move(lookup->result);
}

}  // namespace

Socket OpenTcp(const std::string& host, int port, const Deadline& deadline,
               const Deadline& connectBy) {
  AddressList addresses = Resolve(host, port, deadline);
  // Reported only if the list holds no address; a failed attempt overwrites it.
  int lastErrno = ECONNREFUSED;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // Owns the descriptor from here on, so moving to the next address or throwing closes it.
    Socket socket(fd);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return socket;
    // In both cases the connection goes on being set up in the background, and its outcome is
    // collected below. Other errors are saved before `continue` closes the socket, which could
    // change errno.
    if (errno != EINPROGRESS && errno != EINTR) {
      lastErrno = errno;
      continue;
    }
    // A timeout throws out of the loop, so later addresses are not tried.
    socket.Wait(true, connectBy);
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means only that the attempt is over, not that it succeeded; SO_ERROR holds its
    // result, 0 for a connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return socket;
    lastErrno = err;
  }
  throw SystemError(lastErrno);
}

std::optional<std::string> AddressBytes(const std::string& literal) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, literal.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 4);
  }
  if (::inet_pton(AF_INET6, literal.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 16);
  }
  return std::nullopt;
}

std::string ResolveToBytes(const std::string& host, const Deadline& deadline) {
  // Port 0 is a filler, as only the address is taken from the result.
  AddressList addresses = Resolve(host, 0, deadline);
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
  }
  throw ResolveError(host);
}

}  // namespace zindle::http::detail
