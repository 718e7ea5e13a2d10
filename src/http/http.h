// The program's one HTTP client, on libcurl.
//
// Every network caller goes through `Client`: the sign-in requests, the
// service request pipeline, home-cell discovery, the MCP bridge and the
// release lookup. libcurl (Debian's libcurl4, with OpenSSL) is loaded with
// dlopen on the first request, so commands that make none never load it;
// a machine without it gets a `zindle::Error` at the first request, never
// a crash. libcurl brings what users behind corporate networks need and
// what no small client of our own would get right: every proxy kind and
// authentication scheme, happy eyeballs across a name's addresses, the
// system's TLS trust, and security fixes from the distribution.
//
// Policy shared by every client:
// - Redirects are never followed unless `ClientOptions::followRedirects` is
//   set; a 3xx answer comes back as an ordinary `Response` with its
//   `Location` header. When followed (at most 10 in a row), libcurl's rules
//   apply: 301/302/303 turn a POST into a GET, and Authorization and Cookie
//   headers are not sent to another host.
// - Each request carries its own deadline (`Request::timeout`) covering
//   name resolution, connecting, TLS, sending, waiting and reading the
//   whole body.
// - Proxies come from the environment as libcurl reads them (http_proxy,
//   HTTPS_PROXY, ALL_PROXY, NO_PROXY with names, suffixes and CIDR blocks;
//   the upper-case HTTP_PROXY is ignored): http://, https:// and SOCKS
//   proxies, with credentials in the URL, and whatever authentication
//   scheme an http(s) proxy asks for (Basic, Digest, NTLM, Negotiate).
// - Trust: the system's certificate authorities, from its hashed folder
//   where it has one (a handshake then reads only the certificates it
//   needs, not the whole bundle); CURL_CA_BUNDLE, else SSL_CERT_FILE and
//   SSL_CERT_DIR, name other ones as they do for the curl command, for
//   servers and https proxies alike.
// - Only http and https URLs are accepted, also as redirect targets.
// - HTTP/1.1, one request at a time per connection. The request target is
//   sent exactly as given (no dot-segment removal, no re-escaping), and no
//   implicit header is added: no Accept, no Expect, no User-Agent, no
//   Content-Type. What the caller puts in `Request::headers` is what is
//   sent, after Host.
// - Answers are never decompressed (no Accept-Encoding is sent).
// - A buffered answer (`Client::Do`) larger than `kMaxBufferedBody` fails;
//   streamed ones (`Client::Stream`) have no limit.
//
// Failures are thrown as `zindle::Error` carrying a `TransportError` detail.
// Its text is a short reason meant to follow "Cannot reach <url> (" — for
// example "connection refused" or "deadline of 10s exceeded". It never
// contains header values, bodies or a proxy's password.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exits/error.h"

namespace zindle::http {

// An ordered list of header fields. Names compare without regard to ASCII
// case; order and the names' spelling are kept as given.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // The first value of the field, or the empty text when it is absent.
  std::string Get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void Remove(std::string_view name);

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// One request. The method is sent as given (GET, POST, PUT, DELETE, PATCH,
// HEAD ...). A body, when present, is sent with a Content-Length; an empty
// optional sends none (POST and PUT then send "Content-Length: 0").
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Deadline for the whole exchange: connecting, sending, waiting and
  // reading the complete body. Zero means none.
  std::chrono::milliseconds timeout{0};
};

// The largest answer `Client::Do` holds in memory: 64 MiB. Every answer the
// program buffers is far smaller; a larger one is a misbehaving server
// that would otherwise grow the process without bound.
inline constexpr std::size_t kMaxBufferedBody = std::size_t{64} << 20;

// A completed exchange: any status, 3xx, 4xx and 5xx included.
struct Response {
  int status = 0;
  // The headers of the final response (after redirects, when followed).
  Headers headers;
  std::string body;
  // Network connections this request had to open: 0 when it reused a kept
  // connection. Tests and benchmarks use it to prove keep-alive.
  int newConnections = 0;
};

// What a client does for all its requests.
struct ClientOptions {
  // Follow 3xx answers (at most 10 in a row). Only the release lookup does.
  bool followRedirects = false;
  // Limit on opening a connection (name resolution and TCP, before any TLS
  // handshake); zero means none. The request's deadline still applies.
  std::chrono::milliseconds connectTimeout{0};
  // Idle connections kept for reuse; beyond this number the one idle the
  // longest is closed. Bounds the sockets an idle client keeps open.
  std::size_t maxIdleHandles = 64;
};

// The typed detail of every failure thrown by this module; found with
// `zindle::Find<http::TransportError>(err)`.
class TransportError : public ErrorDetail {
 public:
  enum class Kind {
    // The request's deadline passed, or opening the connection took longer
    // than `ClientOptions::connectTimeout`.
    kTimeout,
    // The connection could not be opened: refused, unreachable, the host or
    // proxy name not resolved.
    kConnect,
    // The TLS handshake failed or the server's certificate is not trusted.
    kTLS,
    // The connection broke, or ended early, while the body was being read.
    kBodyRead,
    // The caller's sink threw; the sink's own error is kept (the
    // connection itself was fine).
    kSinkAborted,
    // This machine could not do its part: out of file descriptors, out of
    // memory, no thread could be started. The text gives the system's
    // reason ("too many open files"); neither the URL nor the server is at
    // fault, so callers must not present it as either.
    kLocal,
    // The request could not be built: a malformed or non-http(s) URL, a
    // method or header that cannot be sent. Not a network failure.
    kInvalidRequest,
    // Anything else (the server sent nothing, a protocol error, libssl
    // could not be loaded ...).
    kOther,
  };

  TransportError(Kind kind, std::uint64_t bytesDelivered,
                 std::shared_ptr<const Error> sinkError = nullptr)
      : kind_(kind), bytesDelivered_(bytesDelivered), sinkError_(std::move(sinkError)) {}
  Kind kind() const { return kind_; }
  // Body bytes already handed to the caller (streamed requests) or read
  // (buffered ones) before the failure.
  std::uint64_t bytesDelivered() const { return bytesDelivered_; }
  // For kSinkAborted: the error the sink threw, whole (details included).
  const Error* sinkError() const { return sinkError_.get(); }

 private:
  Kind kind_;
  std::uint64_t bytesDelivered_;
  std::shared_ptr<const Error> sinkError_;
};

// Whether the error is, or wraps, a transport time-out (deadline or connect
// time-out).
bool IsTimeout(const Error& err);
// The transport kind of an error thrown by this module, if it is one.
std::optional<TransportError::Kind> KindOf(const Error& err);

// What a sink tells the transfer after each call.
enum class SinkAction { kContinue, kStop };

// Receives a streamed response: first its status and headers, then every
// chunk of the body as it arrives. Returning kStop ends the transfer at
// once, without an error (`StreamResult::stoppedBySink`). A sink that
// throws a `zindle::Error` ends it too: `Stream` then throws a kSinkAborted
// error with the same text, keeping the sink's error in
// `TransportError::sinkError`. A std::bad_alloc becomes a kLocal "out of
// memory" error; any other exception from a sink passes through unchanged.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called exactly once, before the first chunk (also for an empty body).
  virtual SinkAction OnHead(int status, const Headers& headers) = 0;
  // Called for each piece of the body, in order; never with an empty piece.
  virtual SinkAction OnChunk(std::string_view chunk) = 0;
};

struct StreamResult {
  int status = 0;
  Headers headers;
  // Body bytes handed to the sink.
  std::uint64_t bytesDelivered = 0;
  // The sink asked to stop before the body ended.
  bool stoppedBySink = false;
  int newConnections = 0;
};

// An HTTP client. One client may be used by any number of threads at once.
//
// Connection reuse: the client keeps a pool of idle libcurl handles behind
// a mutex, each with the connection it used last. A request takes the
// handle used most recently (or makes one), runs on it without holding any
// lock, and gives it back; with N threads in flight at most N connections
// are open. Resolved names and TLS sessions are shared by all handles of a
// client. A kept connection idle for more than a few seconds is not reused
// (servers close idle ones after about five); one the server has closed
// meanwhile is noticed before reuse when possible, and when it fails before
// the first byte of the answer the request is sent once more on a new
// connection.
//
// The client must outlive every request running on it.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer into memory.
  Response Do(const Request& request);
  // Sends the request and hands the answer to the sink as it arrives, in
  // constant memory.
  StreamResult Stream(const Request& request, Sink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// application/x-www-form-urlencoded: fields in ascending order of their
// names, "name=value" joined by "&", each side escaped with `QueryEscape`.
std::string FormEncode(const std::map<std::string, std::string>& fields);
// Escapes text for a query or form field: ASCII letters, digits and "-_.~"
// stay; a blank becomes "+"; every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);
// Escapes text as one URL path segment: ASCII letters, digits, "-_.~" and
// ":@&=+$" stay; every other byte, "/", ";", ",", "?" and the blank
// included, becomes "%XX" (upper-case hex).
std::string PathEscape(std::string_view segment);
// The text without any trailing "/".
std::string TrimTrailingSlashes(std::string_view text);

// Test-only hooks, process-wide, read at the start of every request of every
// client. They let stand-in servers on 127.0.0.1 answer for the program's
// built-in HTTPS hosts. Production code never calls them.
namespace testing {
// Connect-to entries in curl's form ("HOST:PORT:CONNECT-HOST:CONNECT-PORT",
// for example "api.zindlehq.net:443:127.0.0.1:40123"): a direct connection
// to HOST:PORT goes to CONNECT-HOST:CONNECT-PORT instead, while the Host
// header, SNI and the certificate check keep HOST. Empty clears them.
void SetConnectTo(std::vector<std::string> entries);
// A PEM file of CA certificates trusted for server verification, in place
// of any bundle the environment names (the system CA folder stays trusted
// too); empty restores the default.
void SetCAFile(std::string path);
// Clears both hooks.
void ResetHooks();
}  // namespace testing

}  // namespace zindle::http
