// The HTTP/1.1 server of zindled, event-driven on Boost.Asio with
// Boost.Beast's parser: a few event threads share every connection of a
// listener, and the thread that read a request runs its handler and writes
// its answer (no hand-off to another thread and back, which on a busy
// machine costs more than a short handler). A connection that is idle or
// sends slowly costs a socket and a few kilobytes, never a thread, so idle
// kept connections and slow senders cannot keep new clients waiting; a
// handler that waits holds one event thread while the others carry every
// other connection.
//
// Handlers keep the shape they had on cpp-httplib: they take an
// `httplib::Request` and fill an `httplib::Response` (used here as plain
// data, without httplib's server), and are registered with
// `Get/Post/Put/Delete(pattern, handler)`, the pattern a regular expression
// matched against the whole path.
//
// A request's life: its head is read (size and time limited); the
// pre-routing hook sees it first; it is routed on the raw path (so an
// escaped "/" inside a segment never splits it) and each captured segment
// is decoded; a request with a body passes the admission hook before a byte
// of the body is read, and the body is capped as it arrives, whatever its
// framing (Content-Length or chunked); then the handler runs. A streamed
// answer is produced on a thread of its own, piece by piece.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zindle::zindled::server {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
// A hook that may answer a request itself (Handled) or let it go on.
using HandlerResponse = httplib::Server::HandlerResponse;
using Hook = std::function<HandlerResponse(const httplib::Request&, httplib::Response&)>;
using ExceptionHandler =
    std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>;

struct Limits {
  // The largest body read for an admitted request; a larger one, declared
  // or chunked, gets 413 as soon as the limit is passed.
  std::size_t maxBody = 1 << 20;
  // The largest request head (request line and header fields).
  std::size_t maxHead = 16 * 1024;
  // A new connection's first request head must be complete within this.
  std::chrono::milliseconds headTime = std::chrono::seconds(10);
  // A kept connection is closed when no next request head is complete
  // this long after the previous answer.
  std::chrono::milliseconds idleTime = std::chrono::seconds(15);
  // The whole body must arrive within this.
  std::chrono::milliseconds bodyTime = std::chrono::seconds(30);
  // Each write of an answer (or of a piece of a streamed one).
  std::chrono::milliseconds writeTime = std::chrono::seconds(30);
  // Connections open at once; one more is closed at once.
  std::size_t maxConnections = 4000;
  // Event threads, which read requests, run their handlers and write the
  // answers; as many more produce streamed answers, made at the first one.
  int workers = 8;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves HTTPS with this certificate chain and private key (PEM files).
  // Throws zindle::Error naming the file that cannot be used.
  void UseTLS(const std::string& certFile, const std::string& keyFile);

  Server& Get(const std::string& pattern, Handler handler);
  Server& Post(const std::string& pattern, Handler handler);
  Server& Put(const std::string& pattern, Handler handler);
  Server& Delete(const std::string& pattern, Handler handler);

  // Runs once a request's head has arrived, before routing and before any
  // body byte is read; an answer it gives is sent as it is.
  void set_pre_routing_handler(Hook hook);
  // Runs for a routed request that carries a body, before the body is
  // read (it may look the caller up); an answer it gives is sent and the
  // body is never read.
  void set_admission_handler(Hook hook);
  // Runs before the admission hook and must answer from memory: true
  // admits the request without the hook (and without its look-up); false
  // leaves the decision to the hook.
  void set_quick_admission(std::function<bool(const httplib::Request&)> known);
  // Fills the body of an answer with an error status and no body (unknown
  // path, 413, a broken request, …).
  void set_error_handler(Handler handler);
  // Answers a request whose handler threw.
  void set_exception_handler(ExceptionHandler handler);
  Limits& limits();

  // Listens on `address`:`port` (0: a free port) with the largest backlog
  // the system allows, and returns the port. Never shares a port with
  // another process (no SO_REUSEPORT): throws zindle::Error "cannot listen
  // on ADDRESS:PORT: REASON" when the port is taken.
  int Bind(const std::string& address, int port);
  // Starts serving on threads of its own.
  void Start();
  // Stops taking connections, closes every open one and waits for running
  // handlers (a streamed answer stops at its next piece). Idempotent.
  void Stop();
  bool Running() const;

  // Runs one whole request, given as the bytes a client would send, through
  // the same parsing, hooks, routing, limits and handler as a connection,
  // on the calling thread, and returns the bytes of the answer. For the
  // fuzz target and tests of the request path.
  std::string ServeBytes(std::string_view wire);

  struct Impl;

 private:
  Server& add(const char* method, const std::string& pattern, Handler handler);
  std::unique_ptr<Impl> impl_;
};

// A path or query component with its %XX escapes decoded ('+' stays a
// plus in a path, and is a space in a query component).
enum class Component { kPath, kQuery };
std::string Decode(std::string_view text, Component component);

}  // namespace zindle::zindled::server
