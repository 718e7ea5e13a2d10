// TCP sockets for the HTTP engine: name resolution and connecting under a
// deadline, and non-blocking reads and writes. Internal to the http module.
// POSIX implementation in socket_posix.cpp; another platform replaces that
// one file.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "exits/error.h"

namespace zindle::http::detail {

// The moment an operation must be over by, or none.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No limit.
  Deadline() = default;
  // `limit` from now; zero means no limit.
  static Deadline In(std::chrono::milliseconds limit);

  bool none() const { return none_; }
  bool Passed() const { return !none_ && Clock::now() >= at_; }
  // The time left for poll(): -1 without a limit, 0 once passed, else the
  // milliseconds left rounded up (so a wait never ends just before it).
  int PollMillis() const;
  // Whichever of the two comes first.
  Deadline Earlier(const Deadline& other) const;

 private:
  bool none_ = true;
  Clock::time_point at_{};
};

// Why a socket or TLS operation failed: the typed detail of the errors this
// layer throws. The engine turns them into `TransportError`s whose text
// depends on the phase of the exchange.
class IoFault : public ErrorDetail {
 public:
  enum class Reason {
    kTimedOut,  // the deadline passed
    kResolve,   // the name has no address
    kSystem,    // the operating system refused (see osErrno)
    kTLS,       // the TLS layer failed
    kTLSTrust,  // the peer's certificate is not trusted or not for this host
  };
  IoFault(Reason reason, int osErrno) : reason_(reason), osErrno_(osErrno) {}
  Reason reason() const { return reason_; }
  int osErrno() const { return osErrno_; }

 private:
  Reason reason_;
  int osErrno_;
};

// An error with an IoFault detail; `text` is a short reason.
Error IoError(IoFault::Reason reason, std::string text, int osErrno = 0);
// The system's text for an errno value.
std::string SystemText(int osErrno);

// A connected, non-blocking TCP socket; closed when the object goes away.
// Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }

  // Reads what is there, up to `size` bytes, without waiting: nothing when
  // no byte is ready, 0 at the end of the stream. Throws kSystem errors.
  std::optional<std::size_t> TryRead(char* data, std::size_t size);
  // Writes what the kernel takes now, without waiting and without raising
  // SIGPIPE: nothing when it takes no byte. Throws kSystem errors.
  std::optional<std::size_t> TryWrite(const char* data, std::size_t size);
  // Blocks until the socket is readable (or writable), or throws kTimedOut
  // at the deadline.
  void Wait(bool forWrite, const Deadline& deadline) const;

  // Reads at least one byte, up to `size`, waiting under the deadline; 0 at
  // the end of the stream.
  std::size_t Read(char* data, std::size_t size, const Deadline& deadline);
  // Writes every piece, in order, gathering them into one system call
  // while the kernel takes them whole.
  void WriteAll(std::span<const std::string_view> pieces, const Deadline& deadline);

  // Whether an idle kept connection still looks usable: a socket with
  // something to read while no request is out has been closed by the peer
  // (or holds bytes nobody asked for).
  bool IdleAndQuiet() const;

 private:
  int fd_ = -1;
};

// Resolves `host` (a name or an address literal without brackets) and opens
// a TCP connection to `port`, trying each address in turn. Resolution waits
// at most until `deadline`; each connection attempt until `connectBy`.
// Sockets get TCP_NODELAY and SO_KEEPALIVE. Throws kResolve, kTimedOut or
// kSystem (with the errno of the last attempt).
Socket OpenTcp(const std::string& host, int port, const Deadline& deadline,
               const Deadline& connectBy);

// The raw network-order bytes of an address literal (4 for IPv4, 16 for
// IPv6, no brackets), or nothing when the text is not one.
std::optional<std::string> AddressBytes(const std::string& literal);

// The first address of `host` as raw network-order bytes (4 for IPv4, 16
// for IPv6), for proxies that are given addresses. Throws like `OpenTcp`.
std::string ResolveToBytes(const std::string& host, const Deadline& deadline);

}  // namespace zindle::http::detail
