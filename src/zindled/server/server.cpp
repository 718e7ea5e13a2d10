#include "zindled/server/server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <type_traits>
#include <vector>

#include "exits/error.h"

namespace zindle::zindled::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Head = http::request<http::empty_body>;
using Clock = std::chrono::steady_clock;

// A kept connection's parse buffer never grows past the head limit plus a
// little: bodies go to their own parser with its own cap.
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  // The pattern's text up to its first special character: a path that
  // does not begin with it cannot match, and when it is the whole pattern
  // the path matches only by being equal to it. Either saves running the
  // regular expression (which costs microseconds) on most routes.
  std::string literal;
  bool exact = false;
};

Route routeOf(const char* method, const std::string& pattern, Handler handler) {
  Route r{method, std::regex(pattern), std::move(handler), {}, false};
  std::size_t special = pattern.find_first_of("\\^$.|?*+()[]{}");
  r.literal = pattern.substr(0, special);
  r.exact = special == std::string::npos;
  return r;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view sv(beast::string_view v) {
  return {v.data(), v.size()};
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The captures of a route's match, decoded, kept in one text that
// `Request::matches` points into: captures are joined by \x01, which no
// decoded capture may hold (control characters in a path are refused).
const std::regex& capturesPattern(std::size_t groups) {
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> all;
    std::string p = "([^\\x01]*)";
    for (int i = 0; i < 8; ++i) {
      all.emplace_back(p);
      p += "\\x01([^\\x01]*)";
    }
    return all;
  }();
  return patterns.at(groups - 1);
}

}  // namespace

std::string Decode(std::string_view s, Component component) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' && component == Component::kQuery ? ' ' : c);
  }
  return out;
}

// One request on its way through the pipeline.
struct Exchange {
  httplib::Request req;
  httplib::Response res;
  std::string captures;  // what req.matches points into
  const Route* route = nullptr;
  bool head = false;      // a HEAD request: the answer goes without its body
  bool hasBody = false;   // the request carries a body not read yet
  bool answered = false;  // res is the answer; the handler does not run
  bool keepAlive = true;  // the connection may carry another request
  bool expectContinue = false;
};

struct Server::Impl {
  std::vector<Route> routes;
  Hook preRouting;
  Hook admission;
  std::function<bool(const httplib::Request&)> quickAdmission;
  Handler errorHandler;
  ExceptionHandler exceptionHandler;
  Limits limits;

  std::optional<ssl::context> tls;
  std::optional<asio::io_context> io;
  // Streamed answers run on threads of their own (a piece waits for the
  // previous one's write, which an event thread carries out); made at the
  // first stream.
  std::mutex streamPoolMu;
  std::optional<asio::thread_pool> streamPool;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  // Workers waiting for a streamed piece to be written wake on stop.
  std::mutex streamMu;
  std::condition_variable streamCv;

  Impl() { io.emplace(); }

  asio::thread_pool& streams() {
    std::lock_guard lock(streamPoolMu);
    if (!streamPool) streamPool.emplace(static_cast<std::size_t>(std::max(1, limits.workers)));
    return *streamPool;
  }

  void accept();
  template <class Stream>
  void startSession(tcp::socket socket);

  // The request's data from its head; the hooks and the routing. Leaves
  // `x.answered` set when the answer is already decided.
  void begin(Exchange& x, const Head& head, bool hasBody, const std::string& remoteAddr,
             int remotePort, int localPort);
  void route(Exchange& x);
  // The admission hook, for a request whose body is still unread.
  void admit(Exchange& x);
  // The quick admission: whether the request is admitted without the hook.
  bool admittedAtOnce(const Exchange& x) {
    if (!quickAdmission || x.answered) return false;
    try {
      return quickAdmission(x.req);
    } catch (...) {
      return false;
    }
  }
  // The handler.
  void run(Exchange& x);
  // The error body for an error status without one.
  void complete(Exchange& x);
  // The answer's status line and header fields; `chunked` for a streamed
  // body, else Content-Length from the body.
  std::string headOf(const Exchange& x, bool chunked) const;

  void answerError(Exchange& x, int status) {
    x.res = httplib::Response();
    x.res.status = status;
    x.answered = true;
  }
};

void Server::Impl::begin(Exchange& x, const Head& head, bool hasBody, const std::string& remoteAddr,
                         int remotePort, int localPort) {
  httplib::Request& req = x.req;
  req.method = std::string(head.method_string());
  req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.target = std::string(head.target());
  req.remote_addr = remoteAddr;
  req.remote_port = remotePort;
  req.local_port = localPort;
  for (const auto& field : head) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  x.head = req.method == "HEAD";
  x.hasBody = hasBody;
  x.keepAlive = head.keep_alive();
  auto expect = head.find(http::field::expect);
  x.expectContinue = expect != head.end() && iequals(sv(expect->value()), "100-continue");

  std::string_view target = sv(head.target());
  std::string_view rawPath = target.substr(0, target.find('?'));
  std::string_view query =
      target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
  req.path = Decode(rawPath, Component::kPath);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() == query.size() ? "" : query.substr(pair.size() + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    req.params.emplace(
        Decode(pair.substr(0, eq), Component::kQuery),
        eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), Component::kQuery));
  }

  if (rawPath.empty() || rawPath[0] != '/') {
    answerError(x, 400);
    return;
  }
  if (preRouting) {
    try {
      if (preRouting(req, x.res) == HandlerResponse::Handled) {
        if (x.res.status == -1) x.res.status = 200;
        x.answered = true;
        return;
      }
    } catch (...) {
      x.res = httplib::Response();
      if (exceptionHandler) exceptionHandler(req, x.res, std::current_exception());
      if (x.res.status == -1) x.res.status = 500;
      x.answered = true;
      return;
    }
  }
  route(x);
  if (x.answered) return;
  if (x.hasBody) {
    auto length = head.find(http::field::content_length);
    if (length != head.end()) {
      std::string_view v = sv(length->value());
      // Beast has checked the digits; a length too long to read is too large.
      if (v.size() > 18 || std::stoull(std::string(v)) > limits.maxBody) answerError(x, 413);
    }
  }
}

void Server::Impl::route(Exchange& x) {
  // Routed on the raw path: an escaped "/" (%2F) inside a segment stays
  // inside it. Captures are decoded afterwards.
  std::string_view target = x.req.target;
  std::string rawPath(target.substr(0, target.find('?')));
  std::string method = x.head ? "GET" : x.req.method;
  bool otherMethod = false;
  for (const Route& r : routes) {
    std::smatch m;
    if (r.exact ? rawPath != r.literal
                : rawPath.compare(0, r.literal.size(), r.literal) != 0 ||
                      !std::regex_match(rawPath, m, r.pattern)) {
      continue;
    }
    if (r.method != method) {
      otherMethod = true;
      continue;
    }
    x.route = &r;
    if (m.size() > 1) {
      for (std::size_t i = 1; i < m.size(); ++i) {
        std::string part = Decode(m.str(i), Component::kPath);
        for (char c : part) {
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            answerError(x, 400);
            return;
          }
        }
        if (i > 1) x.captures += '\x01';
        x.captures += part;
      }
      // The whole match's text is the captures' text; handlers read the
      // captures only.
      std::regex_match(x.captures, x.req.matches, capturesPattern(m.size() - 1));
    }
    return;
  }
  answerError(x, otherMethod ? 405 : 404);
}

void Server::Impl::admit(Exchange& x) {
  if (!admission || x.answered) return;
  try {
    if (admission(x.req, x.res) == HandlerResponse::Handled) {
      if (x.res.status == -1) x.res.status = 200;
      x.answered = true;
    }
  } catch (...) {
    x.res = httplib::Response();
    if (exceptionHandler) exceptionHandler(x.req, x.res, std::current_exception());
    if (x.res.status == -1) x.res.status = 500;
    x.answered = true;
  }
}

void Server::Impl::run(Exchange& x) {
  if (x.answered) return;
  try {
    x.route->handler(x.req, x.res);
    if (x.res.status == -1) x.res.status = 200;
  } catch (...) {
    x.res = httplib::Response();
    if (exceptionHandler) exceptionHandler(x.req, x.res, std::current_exception());
    if (x.res.status == -1) x.res.status = 500;
  }
}

void Server::Impl::complete(Exchange& x) {
  if (x.res.status >= 400 && x.res.body.empty() && !x.res.content_provider_ && errorHandler) {
    try {
      errorHandler(x.req, x.res);
    } catch (...) {
    }
  }
  // A body left unread ends the connection after the answer.
  if (x.answered && x.hasBody) x.keepAlive = false;
  if (x.res.get_header_value("Connection") == "close") x.keepAlive = false;
}

std::string Server::Impl::headOf(const Exchange& x, bool chunked) const {
  int status = x.res.status;
  std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  if (reason.empty() || reason == "<unknown-status>") reason = "Status";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : x.res.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
        iequals(name, "Connection")) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!noBody) {
    out += "Content-Length: " + std::to_string(x.res.body.size()) + "\r\n";
  }
  out += x.keepAlive && !chunked ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

namespace {

std::string chunkOf(const char* data, std::size_t size) {
  char hex[20];
  std::snprintf(hex, sizeof hex, "%zx\r\n", size);
  std::string chunk = hex;
  chunk.append(data, size);
  chunk += "\r\n";
  return chunk;
}

// One connection: reads request after request, runs each one's handler,
// writes the answer. Every step has a deadline; the connection ends at the
// first failure.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Session(Server::Impl& srv, Args&&... args) : srv_(srv), stream_(std::forward<Args>(args)...) {
    srv_.open++;
  }
  ~Session() { srv_.open--; }

  void Start() {
    auto self = this->shared_from_this();
    if constexpr (kTLS) {
      lowest().expires_after(srv_.limits.headTime);
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->close();
        self->readHead();
      });
    } else {
      readHead();
    }
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void readHead() {
    if (srv_.stopping) return close();
    headParser_.emplace();
    headParser_->header_limit(static_cast<std::uint32_t>(srv_.limits.maxHead));
    // The body's cap is its own parser's; a declared length is judged
    // after the hooks. (Not boost::none: Beast 1.74 compares a length
    // with an empty limit as exceeding it.)
    headParser_->body_limit(kNoLimit);
    lowest().expires_after(first_ ? srv_.limits.headTime : srv_.limits.idleTime);
    http::async_read_header(
        stream_, buffer_, *headParser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    x_ = std::make_shared<Exchange>();
    if (ec) {
      if (ec == http::error::header_limit) return refuse(431);
      if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return refuse(400);
      }
      return close();
    }
    beast::error_code ignored;
    auto remote = lowest().socket().remote_endpoint(ignored);
    auto local = lowest().socket().local_endpoint(ignored);
    srv_.begin(*x_, headParser_->get(), !headParser_->is_done(), remote.address().to_string(),
               remote.port(), local.port());
    if (x_->answered) return send();
    if (!x_->hasBody) return dispatch();
    if (!srv_.admission || srv_.admittedAtOnce(*x_)) return readBody();
    srv_.admit(*x_);
    if (x_->answered) return send();
    readBody();
  }

  void refuse(int status) {
    srv_.answerError(*x_, status);
    x_->hasBody = true;  // whatever follows is not read
    send();
  }

  void readBody() {
    if (x_->expectContinue) {
      x_->expectContinue = false;
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(srv_.limits.writeTime);
      asio::async_write(stream_, asio::buffer(out_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    bodyParser_.emplace(std::move(*headParser_));
    headParser_.reset();
    bodyParser_->body_limit(srv_.limits.maxBody);
    lowest().expires_after(srv_.limits.bodyTime);
    http::async_read(
        stream_, buffer_, *bodyParser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      srv_.answerError(*x_, 413);
      return send();
    }
    if (ec) {
      if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return refuse(400);
      }
      return close();
    }
    x_->req.body = std::move(bodyParser_->get().body());
    x_->hasBody = false;
    bodyParser_.reset();
    dispatch();
  }

  // The handler runs here, on the event thread that read the request, and
  // the answer is written from it: no hand-off to another thread and back.
  // A handler that waits (a write for its commit) holds this thread only;
  // the other event threads carry every other connection meanwhile.
  void dispatch() {
    srv_.run(*x_);
    send();
  }

  void send() {
    srv_.complete(*x_);
    if (x_->res.content_provider_ && !x_->head) return stream();
    out_ = srv_.headOf(*x_, false);
    if (!x_->head) out_ += x_->res.body;
    lowest().expires_after(srv_.limits.writeTime);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->afterAnswer();
                      });
  }

  void afterAnswer() {
    out_.clear();
    bool keep = x_->keepAlive && !srv_.stopping;
    bool unread = x_->hasBody;
    x_.reset();
    if (keep) {
      first_ = false;
      return readHead();
    }
    if (unread) return linger();
    close();
  }

  // A streamed answer: its head now, then each piece the content provider
  // gives, written from its worker one at a time, then the connection ends.
  void stream() {
    std::string headText = srv_.headOf(*x_, true);
    asio::post(srv_.streams(), [self = this->shared_from_this(), headText = std::move(headText)] {
      bool ok = self->writeFromWorker(headText);
      httplib::DataSink sink;
      bool done = false;
      sink.write = [&](const char* data, std::size_t size) {
        if (!ok || size == 0) return ok;
        ok = self->writeFromWorker(chunkOf(data, size));
        return ok;
      };
      sink.is_writable = [&] { return ok && !self->srv_.stopping; };
      sink.done = [&] { done = true; };
      std::size_t offset = 0;
      while (ok && !done) {
        try {
          if (!self->x_->res.content_provider_(offset, 0, sink)) ok = false;
        } catch (...) {
          ok = false;
        }
        offset++;
      }
      if (ok) ok = self->writeFromWorker("0\r\n\r\n");
      asio::post(self->stream_.get_executor(), [self] {
        self->x_.reset();
        self->close();
      });
    });
  }

  // Called on a worker: writes `piece` on the connection's thread and waits
  // for the write (bounded by the write time limit, or the stop).
  bool writeFromWorker(std::string piece) {
    {
      std::lock_guard lock(srv_.streamMu);
      pending_ = true;
      writeOk_ = false;
    }
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), piece = std::move(piece)]() mutable {
                 self->out_ = std::move(piece);
                 self->lowest().expires_after(self->srv_.limits.writeTime);
                 asio::async_write(self->stream_, asio::buffer(self->out_),
                                   [self](beast::error_code ec, std::size_t) {
                                     std::lock_guard lock(self->srv_.streamMu);
                                     self->pending_ = false;
                                     self->writeOk_ = !ec;
                                     self->srv_.streamCv.notify_all();
                                   });
               });
    std::unique_lock lock(srv_.streamMu);
    while (pending_ && !srv_.stopping) {
      srv_.streamCv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return !pending_ && writeOk_;
  }

  // Ends a connection whose client may still be sending a body that will
  // not be read: stop sending, then read and drop what comes for a moment,
  // so the client gets the answer instead of a reset.
  void linger() {
    if constexpr (kTLS) {
      close();
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      lowest().expires_after(kDrainTime);
      drain();
    }
  }

  void drain() {
    lowest().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](
                                                         beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  Server::Impl& srv_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> headParser_;
  std::optional<http::request_parser<http::string_body>> bodyParser_;
  std::shared_ptr<Exchange> x_;
  std::string out_;
  bool first_ = true;
  bool pending_ = false;  // guarded by srv_.streamMu
  bool writeOk_ = false;  // guarded by srv_.streamMu
  std::array<char, 16384> scratch_{};
  std::size_t drained_ = 0;
};

}  // namespace

template <class Stream>
void Server::Impl::startSession(tcp::socket socket) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    std::make_shared<Session<Stream>>(*this, std::move(socket))->Start();
  } else {
    std::make_shared<Session<Stream>>(*this, std::move(socket), *tls)->Start();
  }
}

void Server::Impl::accept() {
  acceptor->async_accept(asio::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor->is_open()) return;
    if (!ec) {
      if (open >= limits.maxConnections) {
        // Full: this one is closed at once, so it fails fast instead of
        // waiting; the kept ones stay.
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        socket.set_option(tcp::no_delay(true), ec);
        if (tls) {
          startSession<beast::ssl_stream<beast::tcp_stream>>(std::move(socket));
        } else {
          startSession<beast::tcp_stream>(std::move(socket));
        }
      }
    } else if (ec == asio::error::no_descriptors) {
      // Out of descriptors: pause briefly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    accept();
  });
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  Stop();
}

void Server::UseTLS(const std::string& certFile, const std::string& keyFile) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) throw Error("cannot use the TLS certificate " + certFile + ": " + ec.message());
  ctx.use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) throw Error("cannot use the TLS key " + keyFile + ": " + ec.message());
  impl_->tls.emplace(std::move(ctx));
}

Server& Server::add(const char* method, const std::string& pattern, Handler handler) {
  impl_->routes.push_back(routeOf(method, pattern, std::move(handler)));
  return *this;
}

Server& Server::Get(const std::string& p, Handler h) {
  return add("GET", p, std::move(h));
}
Server& Server::Post(const std::string& p, Handler h) {
  return add("POST", p, std::move(h));
}
Server& Server::Put(const std::string& p, Handler h) {
  return add("PUT", p, std::move(h));
}
Server& Server::Delete(const std::string& p, Handler h) {
  return add("DELETE", p, std::move(h));
}

void Server::set_pre_routing_handler(Hook hook) {
  impl_->preRouting = std::move(hook);
}
void Server::set_admission_handler(Hook hook) {
  impl_->admission = std::move(hook);
}
void Server::set_quick_admission(std::function<bool(const httplib::Request&)> known) {
  impl_->quickAdmission = std::move(known);
}
void Server::set_error_handler(Handler handler) {
  impl_->errorHandler = std::move(handler);
}
void Server::set_exception_handler(ExceptionHandler handler) {
  impl_->exceptionHandler = std::move(handler);
}
Limits& Server::limits() {
  return impl_->limits;
}

int Server::Bind(const std::string& address, int port) {
  std::string where = address + ":" + std::to_string(port);
  beast::error_code ec;
  auto ip = asio::ip::make_address(address == "localhost" ? "127.0.0.1" : address, ec);
  if (ec) throw Error("cannot listen on " + where + ": not an IP address");
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  tcp::acceptor& a = impl_->acceptor.emplace(*impl_->io);
  auto fail = [&] {
    impl_->acceptor.reset();
    std::string reason = ec.message();
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error("cannot listen on " + where + ": " + reason);
  };
  if (a.open(endpoint.protocol(), ec)) throw fail();
  // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT;
  // without SO_REUSEPORT a second process cannot bind a listening port.
  if (a.set_option(asio::socket_base::reuse_address(true), ec)) throw fail();
  if (a.bind(endpoint, ec)) throw fail();
  if (a.listen(asio::socket_base::max_listen_connections, ec)) throw fail();
  return a.local_endpoint().port();
}

void Server::Start() {
  Impl& s = *impl_;
  if (s.running || !s.acceptor) return;
  s.running = true;
  s.accept();
  for (int i = 0; i < std::max(1, s.limits.workers); ++i) {
    s.ioThreads.emplace_back([&s] {
      auto guard = asio::make_work_guard(*s.io);
      s.io->run();
    });
  }
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.running.exchange(false)) return;
  s.stopping = true;
  {
    std::lock_guard lock(s.streamMu);
    s.streamCv.notify_all();
  }
  // Running handlers finish (a streamed answer stops at its next piece);
  // queued ones are dropped with their connections.
  s.io->stop();
  for (std::thread& t : s.ioThreads) t.join();
  s.ioThreads.clear();
  {
    std::lock_guard lock(s.streamPoolMu);
    if (s.streamPool) {
      s.streamPool->stop();
      s.streamPool->join();
      s.streamPool.reset();
    }
  }
  s.acceptor.reset();
  s.io.reset();  // closes every connection still open
  s.io.emplace();
}

bool Server::Running() const {
  return impl_->running;
}

std::string Server::ServeBytes(std::string_view wire) {
  Impl& s = *impl_;
  http::request_parser<http::empty_body> headParser;
  headParser.header_limit(static_cast<std::uint32_t>(s.limits.maxHead));
  headParser.body_limit(kNoLimit);
  beast::error_code ec;
  Exchange x;
  auto feed = [&ec, &wire](auto& parser) {
    while (!wire.empty() && !parser.is_done()) {
      std::size_t n = parser.put(asio::buffer(wire.data(), wire.size()), ec);
      wire.remove_prefix(n);
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0) break;
        continue;
      }
      if (ec || n == 0) break;
    }
  };
  while (!wire.empty() && !headParser.is_header_done() && !ec) {
    std::size_t n = headParser.put(asio::buffer(wire.data(), wire.size()), ec);
    wire.remove_prefix(n);
    if (ec == http::error::need_more || n == 0) break;
  }
  if (ec == http::error::header_limit) {
    s.answerError(x, 431);
  } else if (ec && ec != http::error::need_more) {
    s.answerError(x, 400);
  } else if (!headParser.is_header_done()) {
    return "";
  } else {
    ec = {};
    s.begin(x, headParser.get(), !headParser.is_done(), "127.0.0.1", 0, 0);
    if (!x.answered && x.hasBody) {
      s.admit(x);
      if (!x.answered) {
        http::request_parser<http::string_body> bodyParser(std::move(headParser));
        bodyParser.body_limit(s.limits.maxBody);
        bodyParser.eager(true);
        feed(bodyParser);
        if (ec == http::error::body_limit) {
          s.answerError(x, 413);
        } else if (ec) {
          s.answerError(x, 400);
        } else if (!bodyParser.is_done()) {
          return "";  // the client would still be sending
        } else {
          x.req.body = std::move(bodyParser.get().body());
          x.hasBody = false;
        }
      }
    }
    s.run(x);
  }
  s.complete(x);
  if (x.res.content_provider_ && !x.head) {
    std::string out = s.headOf(x, true);
    httplib::DataSink sink;
    bool done = false;
    sink.write = [&](const char* data, std::size_t size) {
      if (size) out += chunkOf(data, size);
      return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [&] { done = true; };
    for (std::size_t offset = 0; !done; ++offset) {
      if (!x.res.content_provider_(offset, 0, sink)) break;
    }
    return out + "0\r\n\r\n";
  }
  return s.headOf(x, false) + (x.head ? "" : x.res.body);
}

}  // namespace zindle::zindled::server
