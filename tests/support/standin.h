// Stand-in servers for tests of code that talks HTTP: an httplib server on
// 127.0.0.1 with per-test handlers and a record of what it received, a raw
// socket server for answers no well-behaved server gives, and a throw-away
// certificate authority made at test time for HTTPS stand-ins.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zindle::testing {

// One request as the stand-in received it.
struct ReceivedRequest {
  std::string method;
  std::string path;          // without the query
  std::string query;         // as sent, after "?"
  httplib::Headers headers;  // names compare case-insensitively
  std::string body;
  std::string remoteAddr;
  int remotePort = 0;

  // The first value of a header, or `absent` when it was not sent.
  std::string header(const std::string& name, const std::string& absent = "") const;
};

// A certificate and key in PEM form.
struct PemPair {
  std::string cert;
  std::string key;
};

// A certificate authority that exists only for one test run, and a server
// certificate it signed. Nothing is read from or kept on disk except where
// a test writes `ca.cert` to a file for the client to trust.
struct TestPKI {
  PemPair ca;
  PemPair server;
};

// Makes a new CA and a server certificate for `dnsNames` (and the address
// 127.0.0.1), valid from an hour ago for a day, with P-256 keys.
TestPKI MakeTestPKI(const std::vector<std::string>& dnsNames);

struct StandInOptions {
  // Worker threads; each open keep-alive connection holds one.
  std::size_t threads = 8;
  // Certificate and key for HTTPS; empty serves plain HTTP.
  PemPair tls = {};
  // Every answer says "Connection: close" and its connection ends with it.
  // For stand-ins of clients that keep connections for the whole process,
  // which a stand-in keeping its side open would wait for when it stops.
  // (A keep-alive time-out of 0 would not do: httplib then drops a new
  // connection whose request has not arrived within 10 ms, which a client
  // on a busy machine or under a sanitizer easily misses.)
  bool closeAfterEachAnswer = false;
};

// An httplib server on 127.0.0.1 and a free port. Register handlers on
// `server()`, then `Start()`; it stops when the object goes away. Every
// request is recorded after its handler ran and before its answer is sent.
class StandIn {
 public:
  explicit StandIn(StandInOptions options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  httplib::Server& server() { return *server_; }
  // Starts serving; handlers must be registered before.
  void Start();
  // Stops serving and joins its threads (the destructor does it too); for
  // a test that must know every handler thread has ended before it removes
  // what they may have touched.
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string url() const;

  std::vector<ReceivedRequest> requests() const;
  // Distinct client connections seen (by client port).
  std::size_t connectionCount() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  socket_t listening_ = INVALID_SOCKET;  // httplib's socket, kept only to widen its backlog
  bool tls_ = false;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::set<int> clientPorts_;
};

// A TCP server on 127.0.0.1 and a free port that hands each accepted
// connection, with the request head it read (up to the blank line), to the
// handler on a thread of its own. The handler writes whatever it likes to
// the socket; the socket is closed when the handler returns. `Stop` (also
// run by the destructor) wakes handlers blocked in `WaitForStop`.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::string& head, RawServer& self)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Stop();
  // Blocks until `Stop`, or at most `limit`; returns whether stopped.
  bool WaitForStop(std::chrono::milliseconds limit);
  // Writes all of `data`; false when the peer went away.
  static bool SendAll(int fd, std::string_view data);

 private:
  void AcceptLoop();
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable stopped_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then released).
int ClosedPort();

// A port on 127.0.0.1 whose listen queue is full and never drained: a new
// connection attempt gets no answer at all, so connecting to it hangs until
// the client gives up (a connect time-out without leaving the machine).
class FullBacklogPort {
 public:
  FullBacklogPort();
  ~FullBacklogPort();
  FullBacklogPort(const FullBacklogPort&) = delete;
  FullBacklogPort& operator=(const FullBacklogPort&) = delete;
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int port_ = 0;
};

}  // namespace zindle::testing
