#include "support/standin.h"

#include <stdexcept>

#include "support/standin_system.h"

namespace zindle::testing {

// ------------------------------------------------------------------ StandIn

std::string ReceivedRequest::header(const std::string& name, const std::string& absent) const {
  auto it = headers.find(name);
  return it == headers.end() ? absent : it->second;
}

StandIn::StandIn(StandInOptions options)
    : server_(MakeServer(options.tls)), tls_(!options.tls.cert.empty()) {
  std::size_t threads = options.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Accepted sockets inherit TCP_NODELAY from the listening one. Without
  // it httplib's separate writes of head and body meet the client's delayed
  // acknowledgement and every answer takes 40 ms.
  server_->set_socket_options([this](socket_t sock) {
    listening_ = sock;
    const int on = 1;
    // Windows takes the option's value as a char pointer.
    const auto* value = reinterpret_cast<const char*>(&on);
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, value, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, value, sizeof on);
  });
  // Keep connections open as long as a test runs, so reuse is visible.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(30);
  // Recorded once the request is whole (its body read) and before the
  // answer goes out, so a client that has its answer finds the record.
  const bool closeAfterEachAnswer = options.closeAfterEachAnswer;
  server_->set_post_routing_handler(
      [this, closeAfterEachAnswer](const httplib::Request& req, httplib::Response& res) {
        if (closeAfterEachAnswer) res.set_header("Connection", "close");
        ReceivedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.headers = req.headers;
        r.body = req.body;
        r.remoteAddr = req.remote_addr;
        r.remotePort = req.remote_port;
        if (std::size_t q = req.target.find('?'); q != std::string::npos) {
          r.query = req.target.substr(q + 1);
        }
        std::lock_guard lock(mu_);
        clientPorts_.insert(req.remote_port);
        requests_.push_back(std::move(r));
      });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
  // httplib listens with a backlog of 5. A burst of connections beyond it
  // has its handshakes dropped and retried seconds later, which on a busy
  // machine outlasts a client's connect time-out; listening again widens
  // the queue of the same socket.
  if (listening_ != INVALID_SOCKET) listen(listening_, SOMAXCONN);
}

StandIn::~StandIn() {
  Stop();
}

void StandIn::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void StandIn::Start() {
  // The socket is already listening, so requests made right after this
  // call wait in the backlog until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs, so a stand-in that
  // is destroyed at once would otherwise leave its thread in accept().
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string StandIn::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> StandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t StandIn::connectionCount() const {
  std::lock_guard lock(mu_);
  return clientPorts_.size();
}

// The raw server's stop request, the same on every system (its sockets are
// in standin_posix.cpp and standin_win32.cpp).
void RawServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

bool RawServer::WaitForStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return stopped_.wait_for(lock, limit, [this] { return stopping_.load(); });
}

}  // namespace zindle::testing
