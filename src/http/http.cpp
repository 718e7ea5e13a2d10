#include "http/http.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include "http/proxy.h"
#include "http/socket.h"
#include "http/tls.h"
#include "http/url.h"

namespace zindle::http {

namespace {

using Kind = TransportError::Kind;

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Headers

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) values.push_back(v);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualFold(field.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!EqualFold(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second = std::string(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// ---------------------------------------------------------------- errors

bool IsTimeout(const Error& err) {
  const auto* detail = Find<TransportError>(err);
  return detail != nullptr && detail->kind() == Kind::kTimeout;
}

std::optional<TransportError::Kind> KindOf(const Error& err) {
  const auto* detail = Find<TransportError>(err);
  if (detail == nullptr) return std::nullopt;
  return detail->kind();
}

namespace {

Error Failure(Kind kind, std::string text, std::uint64_t bytes = 0) {
  return Error(std::move(text), std::make_shared<TransportError>(kind, bytes));
}

// Go-like duration text: "10s", "2.5s", "300ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// RFC 9110 token characters, for methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Refuses, before anything is sent, what cannot be sent safely: a URL that
// is not an absolute http(s) URL with a host, a method or header name that
// is not a token, a header value that could start another header line.
Url CheckRequest(const Request& request) {
  auto url = ParseUrl(request.url);
  if (!url) {
    // An unparsable URL may still hold a password; show it only when it
    // has no user information part at all.
    if (request.url.find('@') != std::string::npos) {
      throw Failure(Kind::kInvalidRequest, "malformed URL");
    }
    throw Failure(Kind::kInvalidRequest, "malformed URL " + Quote(request.url));
  }
  if (url->scheme != "http" && url->scheme != "https") {
    throw Failure(Kind::kInvalidRequest, "unsupported URL " + Quote(url->Redacted()) +
                                             ": only http and https are allowed");
  }
  if (!url->hasAuthority || url->host.empty()) {
    throw Failure(Kind::kInvalidRequest, "malformed URL " + Quote(url->Redacted()) + ": no host");
  }
  if (!IsToken(request.method)) {
    throw Failure(Kind::kInvalidRequest, "invalid HTTP method " + Quote(request.method));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) throw Failure(Kind::kInvalidRequest, "invalid header name " + Quote(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // The value itself is never shown: it may be a token.
      throw Failure(Kind::kInvalidRequest,
                    "header " + Quote(name) + " has a line break or NUL byte in its value");
    }
  }
  return *url;
}

// ---------------------------------------------------------------- test hooks

struct Hooks {
  std::vector<std::string> connectTo;
  std::string caFile;
};

std::mutex g_hooksMu;
Hooks g_hooks;

Hooks CurrentHooks() {
  std::lock_guard lock(g_hooksMu);
  return g_hooks;
}

// ---------------------------------------------------------------- routes

using detail::Deadline;
using detail::IoFault;
using detail::Socket;
using detail::TlsSession;

// Room for one read from the network, and the largest response head (or
// chunk-size line) accepted. Every body piece handed to a sink is at most
// this size.
constexpr std::size_t kBufferSize = 64u << 10;
constexpr int kMaxRedirects = 10;

int DefaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// A port text of the URL: digits only (the parser checks), empty = default.
int PortOf(const Url& url, int fallback) {
  if (!url.hasPort || url.port.empty()) return fallback;
  if (url.port.size() > 5) return -1;
  int port = std::stoi(url.port);
  return port > 65535 ? -1 : port;
}

std::string Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

enum class ProxyKind { kNone, kHttp, kSocks4a, kSocks5, kSocks5h };

// How the connection for one URL is made, and which kept connections can
// serve it.
struct Route {
  bool https = false;
  std::string host;         // the URL's host, without IPv6 brackets
  int port = 0;             // the URL's effective port
  std::string hostHeader;   // host[:port] as sent in Host and request targets
  std::string connectHost;  // where TCP goes without a proxy (test hook applied)
  int connectPort = 0;
  ProxyKind proxy = ProxyKind::kNone;
  std::string proxyHost;
  int proxyPort = 0;
  std::string proxyAuthorization;  // "Basic ..." for http proxies with credentials
  std::string caFile;
  std::string key;  // the pool key
};

// Splits a connect-to entry "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (an IPv6
// host in brackets) into its four fields; false when it has another shape.
bool SplitConnectTo(std::string_view entry, std::string (&fields)[4]) {
  for (int i = 0; i < 4; ++i) {
    std::size_t end;
    if (!entry.empty() && entry.front() == '[') {
      end = entry.find(']');
      if (end == std::string_view::npos) return false;
      end = entry.find(':', end);
    } else {
      end = entry.find(':');
    }
    if (i < 3 && end == std::string_view::npos) return false;
    if (i == 3 && end != std::string_view::npos) return false;
    fields[i] = Unbracketed(entry.substr(0, end));
    entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
  }
  return true;
}

// Refuses an unusable proxy URL; the text never repeats its credentials.
Error BadProxy(std::string why) {
  return Failure(Kind::kConnect, std::move(why));
}

Route MakeRoute(const Url& url, const Hooks& hooks) {
  Route r;
  r.https = url.scheme == "https";
  r.host = Unbracketed(url.host);
  r.port = PortOf(url, DefaultPort(url.scheme));
  if (r.port <= 0) {
    throw Failure(Kind::kInvalidRequest, "malformed URL " + Quote(url.Redacted()) + ": bad port");
  }
  r.hostHeader = url.host;
  if (r.port != DefaultPort(url.scheme)) r.hostHeader += ":" + std::to_string(r.port);
  r.connectHost = r.host;
  r.connectPort = r.port;

  if (auto proxyText = detail::ProxyFromEnvironment(url.scheme, r.host)) {
    std::string text = *proxyText;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto proxy = ParseUrl(text);
    if (!proxy || !proxy->hasAuthority || proxy->host.empty()) {
      throw BadProxy("the proxy URL in the environment is malformed");
    }
    if (proxy->scheme == "http") {
      r.proxy = ProxyKind::kHttp;
    } else if (proxy->scheme == "socks5") {
      r.proxy = ProxyKind::kSocks5;
    } else if (proxy->scheme == "socks5h") {
      r.proxy = ProxyKind::kSocks5h;
    } else if (proxy->scheme == "socks4a") {
      r.proxy = ProxyKind::kSocks4a;
    } else {
      throw BadProxy("unsupported proxy scheme " + Quote(proxy->scheme));
    }
    r.proxyHost = Unbracketed(proxy->host);
    r.proxyPort = PortOf(*proxy, 1080);
    if (r.proxyPort <= 0) throw BadProxy("the proxy URL in the environment has a bad port");
    if (proxy->hasUserinfo && r.proxy == ProxyKind::kHttp) {
      std::size_t colon = proxy->userinfo.find(':');
      std::string user = PercentDecode(proxy->userinfo.substr(0, colon));
      std::string password =
          colon == std::string::npos ? "" : PercentDecode(proxy->userinfo.substr(colon + 1));
      r.proxyAuthorization = "Basic " + Base64(user + ":" + password);
    }
  } else {
    for (const std::string& entry : hooks.connectTo) {
      std::string f[4];
      if (!SplitConnectTo(entry, f)) continue;
      if (!f[0].empty() && !EqualFold(f[0], r.host)) continue;
      if (!f[1].empty() && f[1] != std::to_string(r.port)) continue;
      if (!f[2].empty()) r.connectHost = f[2];
      if (!f[3].empty() && f[3].size() <= 5 &&
          f[3].find_first_not_of("0123456789") == std::string::npos) {
        r.connectPort = std::stoi(f[3]);
      }
      break;
    }
  }
  if (r.https) r.caFile = hooks.caFile;

  r.key = (r.https ? "https://" : "http://") + r.hostHeader + " " + r.connectHost + ":" +
          std::to_string(r.connectPort) + " " + std::to_string(static_cast<int>(r.proxy)) +
          r.proxyHost + ":" + std::to_string(r.proxyPort) + " " + r.proxyAuthorization + " " +
          r.caFile;
  return r;
}

// ---------------------------------------------------------------- connections

// One open connection to a server (or through a proxy to it), plain or TLS.
struct Connection {
  Socket socket;
  std::unique_ptr<TlsSession> tls;  // destroyed before the socket it uses
  std::string key;

  std::size_t Read(char* data, std::size_t size, const Deadline& deadline) {
    return tls ? tls->Read(data, size, deadline) : socket.Read(data, size, deadline);
  }

  // Sends the head and the body; over plain TCP in one gathered write.
  void Send(std::string& head, std::string_view body, const Deadline& deadline) {
    if (!tls) {
      const std::string_view pieces[] = {head, body};
      socket.WriteAll(pieces, deadline);
      return;
    }
    // One TLS record for a small request rather than two.
    constexpr std::size_t kJoinLimit = 16u << 10;
    if (body.size() <= kJoinLimit) {
      head.append(body);
      tls->WriteAll(head, deadline);
    } else {
      tls->WriteAll(head, deadline);
      tls->WriteAll(body, deadline);
    }
  }
};

// Where an exchange stood when it failed: decides the error's text and
// whether a kept connection may be retried.
enum class Phase { kConnect, kProxy, kTLS, kSend, kWait, kBody };

// Reads a connection through one buffer.
class Reader {
 public:
  Reader(Connection& connection, const Deadline& deadline, char* buffer)
      : connection_(connection), deadline_(deadline), buffer_(buffer) {}

  std::string_view data() const { return {buffer_ + begin_, end_ - begin_}; }
  void Consume(std::size_t n) { begin_ += n; }
  // Bytes received so far.
  std::uint64_t received() const { return received_; }

  // Reads more after what is buffered; false at the end of the stream.
  // Throws `full` when the buffer holds kBufferSize unconsumed bytes.
  bool Fill(const char* full) {
    // A server that keeps sending slowly must not outlast the deadline.
    if (deadline_.Passed()) throw detail::IoError(IoFault::Reason::kTimedOut, "timed out");
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == kBufferSize) {
      if (begin_ == 0) throw Failure(Kind::kOther, full);
      std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    std::size_t n = connection_.Read(buffer_ + end_, kBufferSize - end_, deadline_);
    end_ += n;
    received_ += n;
    return n > 0;
  }

 private:
  Connection& connection_;
  const Deadline& deadline_;
  char* buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;
};

// The end of a head in `data`: the offset just after its blank line, or 0.
std::size_t HeadEnd(std::string_view data) {
  for (std::size_t nl = data.find('\n'); nl != std::string_view::npos;
       nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return 0;
}

struct Head {
  int status = 0;
  int minorVersion = 1;
  Headers headers;
};

// Parses a status line and header lines (without the blank line).
Head ParseHead(std::string_view text) {
  Head head;
  std::size_t eol = text.find('\n');
  std::string_view statusLine = text.substr(0, eol);
  if (!statusLine.empty() && statusLine.back() == '\r') statusLine.remove_suffix(1);
  // "HTTP/1.x SSS reason"
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ' ||
      statusLine[7] < '0' || statusLine[7] > '9') {
    throw Failure(Kind::kOther, "the server's answer is not HTTP/1.x");
  }
  head.minorVersion = statusLine[7] - '0';
  for (std::size_t i = 9; i < 12; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') {
      throw Failure(Kind::kOther, "the server's answer has a malformed status line");
    }
    head.status = head.status * 10 + (statusLine[i] - '0');
  }
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 1);
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Obsolete folded continuation lines, and lines without a colon, are
    // dropped.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.Add(TrimOWS(line.substr(0, colon)), TrimOWS(line.substr(colon + 1)));
  }
  return head;
}

// Whether a comma-separated header holds the token.
bool HasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const std::string& value : headers.GetAll(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (EqualFold(TrimOWS(rest.substr(0, comma)), token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

// Reads exactly `size` bytes (proxy handshakes).
std::string ReadExact(Connection& c, std::size_t size, const Deadline& deadline) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    std::size_t n = c.socket.Read(out.data() + got, size - got, deadline);
    if (n == 0) throw Failure(Kind::kConnect, "the proxy failed (it closed the connection)");
    got += n;
  }
  return out;
}

void WriteRaw(Connection& c, std::string_view data, const Deadline& deadline) {
  const std::string_view pieces[] = {data};
  c.socket.WriteAll(pieces, deadline);
}

Error ProxyFailed(const std::string& why) {
  return Failure(Kind::kConnect, "the proxy failed (" + why + ")");
}

std::string PortBytes(int port) {
  return {static_cast<char>((port >> 8) & 0xFF), static_cast<char>(port & 0xFF)};
}

// Asks an http proxy for a tunnel to the origin.
void OpenTunnel(Connection& c, const Route& r, const Deadline& deadline, char* buffer) {
  std::string authority = (r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host) +
                          ":" + std::to_string(r.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!r.proxyAuthorization.empty()) {
    request += "Proxy-Authorization: " + r.proxyAuthorization + "\r\n";
  }
  request += "\r\n";
  WriteRaw(c, request, deadline);
  Reader reader(c, deadline, buffer);
  for (;;) {
    if (std::size_t end = HeadEnd(reader.data())) {
      Head head = ParseHead(reader.data().substr(0, end));
      if (head.status < 200 || head.status > 299) {
        throw ProxyFailed("CONNECT answered " + std::to_string(head.status));
      }
      if (reader.data().size() != end) throw ProxyFailed("unexpected bytes after CONNECT");
      return;
    }
    if (!reader.Fill("the proxy's answer to CONNECT is too large")) {
      throw ProxyFailed("it closed the connection");
    }
  }
}

void Socks5(Connection& c, const Route& r, const Deadline& deadline) {
  WriteRaw(c, std::string_view("\x05\x01\x00", 3), deadline);
  std::string choice = ReadExact(c, 2, deadline);
  if (choice[0] != 5 || choice[1] != 0) throw ProxyFailed("SOCKS5 without authentication refused");

  std::string request("\x05\x01\x00", 3);
  if (r.proxy == ProxyKind::kSocks5h) {
    if (r.host.size() > 255) throw ProxyFailed("host name too long for SOCKS5");
    request.push_back('\x03');
    request.push_back(static_cast<char>(r.host.size()));
    request += r.host;
  } else {
    std::string address = detail::ResolveToBytes(r.host, deadline);
    request.push_back(address.size() == 4 ? '\x01' : '\x04');
    request += address;
  }
  request += PortBytes(r.port);
  WriteRaw(c, request, deadline);

  std::string reply = ReadExact(c, 5, deadline);
  if (reply[0] != 5) throw ProxyFailed("not a SOCKS5 answer");
  if (reply[1] != 0) {
    throw ProxyFailed("SOCKS5 request refused with code " +
                      std::to_string(static_cast<unsigned char>(reply[1])));
  }
  // The rest of the bound address: 4 or 16 bytes, or a name of the length
  // already read, then the port.
  std::size_t rest = reply[3] == 1   ? 4 + 2 - 1
                     : reply[3] == 4 ? 16 + 2 - 1
                     : reply[3] == 3 ? static_cast<unsigned char>(reply[4]) + 2u
                                     : 0;
  if (rest == 0) throw ProxyFailed("not a SOCKS5 answer");
  ReadExact(c, rest, deadline);
}

void Socks4a(Connection& c, const Route& r, const Deadline& deadline) {
  std::string request("\x04\x01", 2);
  request += PortBytes(r.port);
  auto address = detail::AddressBytes(r.host);
  if (address && address->size() != 4) throw ProxyFailed("SOCKS4 cannot reach IPv6 addresses");
  if (address) {
    request += *address;
    request.push_back('\0');  // no user id
  } else {
    request += std::string("\0\0\0\x01\0", 5);  // the name follows the empty user id
    request += r.host;
    request.push_back('\0');
  }
  WriteRaw(c, request, deadline);
  std::string reply = ReadExact(c, 8, deadline);
  if (reply[1] != 0x5A) {
    throw ProxyFailed("SOCKS4 request refused with code " +
                      std::to_string(static_cast<unsigned char>(reply[1])));
  }
}

// The error for an I/O failure, by the phase it happened in. Texts read
// well after "Cannot reach <url> (".
Error Translate(const Error& err, const IoFault& fault, Phase phase, const Request& request,
                const ClientOptions& options, const Deadline& deadline, bool viaProxy,
                std::uint64_t bytes) {
  const std::string& text = err.message();
  switch (fault.reason()) {
    case IoFault::Reason::kTimedOut:
      if (phase == Phase::kConnect && options.connectTimeout.count() > 0 && !deadline.Passed()) {
        return Failure(
            Kind::kTimeout,
            "connect time-out of " + FormatDuration(options.connectTimeout) + " exceeded", bytes);
      }
      if (request.timeout.count() > 0) {
        return Failure(Kind::kTimeout,
                       "deadline of " + FormatDuration(request.timeout) + " exceeded", bytes);
      }
      return Failure(Kind::kTimeout, "timed out", bytes);
    case IoFault::Reason::kResolve:
      if (phase == Phase::kConnect && viaProxy) {
        return Failure(Kind::kConnect, "could not resolve the proxy (" + text + ")");
      }
      return Failure(Kind::kConnect, text);
    case IoFault::Reason::kTLSTrust:
      return Failure(Kind::kTLS, "TLS certificate not trusted (" + text + ")");
    case IoFault::Reason::kSystem:
    case IoFault::Reason::kTLS:
      break;
  }
  if (fault.reason() == IoFault::Reason::kSystem) {
    switch (fault.osErrno()) {
      case EMFILE:
      case ENFILE:
      case ENOMEM:
      case ENOBUFS:
        return Failure(Kind::kLocal, text, bytes);
      default:
        break;
    }
  }
  switch (phase) {
    case Phase::kConnect:
      if (fault.reason() == IoFault::Reason::kSystem) {
        std::string reason;
        switch (fault.osErrno()) {
          case ECONNREFUSED:
            reason = "connection refused";
            break;
          case ENETUNREACH:
            reason = "network is unreachable";
            break;
          case EHOSTUNREACH:
            reason = "no route to host";
            break;
          case ETIMEDOUT:
            reason = "connection timed out";
            break;
          default:
            reason = "could not connect (" + text + ")";
        }
        return Failure(Kind::kConnect, viaProxy ? "the proxy failed (" + reason + ")" : reason);
      }
      return Failure(Kind::kConnect, "could not connect (" + text + ")");
    case Phase::kProxy:
      return ProxyFailed(text);
    case Phase::kTLS:
      return Failure(Kind::kTLS, "TLS handshake failed (" + text + ")");
    case Phase::kSend:
      return Failure(Kind::kOther, "connection broken while sending the request (" + text + ")");
    case Phase::kWait:
      return Failure(Kind::kOther, "connection broken before the answer (" + text + ")");
    case Phase::kBody:
      break;
  }
  return Failure(Kind::kBodyRead, "response body cut off (" + text + ")", bytes);
}

// A sink's zindle::Error, kept whole inside a kSinkAborted error.
Error SinkAborted(const Error& err, std::uint64_t bytes) {
  return Error(err.message(), std::make_shared<TransportError>(Kind::kSinkAborted, bytes,
                                                               std::make_shared<Error>(err)));
}

template <class Fn>
SinkAction CallSink(Fn&& fn, std::uint64_t bytes) {
  try {
    return fn();
  } catch (const Error& err) {
    throw SinkAborted(err, bytes);
  }
}

// Collects the body for `Do`.
class BufferSink : public Sink {
 public:
  explicit BufferSink(std::string& body) : body_(body) {}
  SinkAction OnHead(int, const Headers& headers) override {
    // Reserve what the server announced, within reason, to spare the
    // doubling copies of a large answer.
    constexpr unsigned long long kMaxReserve = 64ull << 20;
    std::string length = headers.Get("Content-Length");
    if (!length.empty() && length.size() < 19 &&
        length.find_first_not_of("0123456789") == std::string::npos) {
      body_.reserve(static_cast<std::size_t>(std::min(std::stoull(length), kMaxReserve)));
    }
    return SinkAction::kContinue;
  }
  SinkAction OnChunk(std::string_view chunk) override {
    body_.append(chunk);
    return SinkAction::kContinue;
  }

 private:
  std::string& body_;
};

// Resolves a redirect's Location against the URL it came from (RFC 3986
// section 5.2), dropping any fragment.
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      std::size_t next = path.find('/', 1);
      out.append(path.substr(0, next));
      path = next == std::string_view::npos ? std::string_view() : path.substr(next);
    }
  }
  return out;
}

std::optional<Url> ResolveLocation(const Url& base, const std::string& location) {
  auto ref = ParseUrl(location);
  if (!ref) return std::nullopt;
  Url target;
  if (!ref->scheme.empty()) {
    target = *ref;
    target.path = RemoveDotSegments(ref->path);
  } else {
    target.scheme = base.scheme;
    if (ref->hasAuthority) {
      target = *ref;
      target.scheme = base.scheme;
      target.path = RemoveDotSegments(ref->path);
    } else {
      target.hasAuthority = true;
      target.hasUserinfo = base.hasUserinfo;
      target.userinfo = base.userinfo;
      target.host = base.host;
      target.hasPort = base.hasPort;
      target.port = base.port;
      if (ref->path.empty()) {
        target.path = base.path;
        target.hasQuery = ref->hasQuery || base.hasQuery;
        target.query = ref->hasQuery ? ref->query : base.query;
      } else {
        if (ref->path.front() == '/') {
          target.path = RemoveDotSegments(ref->path);
        } else {
          std::size_t slash = base.path.rfind('/');
          std::string merged = slash == std::string::npos
                                   ? "/" + ref->path
                                   : base.path.substr(0, slash + 1) + ref->path;
          target.path = RemoveDotSegments(merged);
        }
        target.hasQuery = ref->hasQuery;
        target.query = ref->query;
      }
    }
  }
  target.hasFragment = false;
  target.fragment.clear();
  return target;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange sends.
struct Outgoing {
  std::string method;
  const std::string* body = nullptr;  // nullptr: none
  bool dropCredentials = false;       // Authorization and Cookie left out
};

// The head of a request: request line, Host, the caller's fields in order,
// then the body's length.
std::string BuildHead(const Url& url, const Route& route, const Request& request,
                      const Outgoing& out) {
  std::string head;
  head.reserve(256);
  head += out.method;
  head += ' ';
  if (route.proxy == ProxyKind::kHttp && !route.https) {
    head += "http://";
    head += route.hostHeader;
  }
  // The target exactly as given: no dot-segment removal, no re-escaping.
  head += url.path.empty() ? "/" : url.path;
  if (url.hasQuery) {
    head += '?';
    head += url.query;
  }
  head += " HTTP/1.1\r\n";
  bool callerHost = request.headers.Has("Host");
  if (!callerHost) {
    head += "Host: ";
    head += route.hostHeader;
    head += "\r\n";
  }
  if (route.proxy == ProxyKind::kHttp && !route.https && !route.proxyAuthorization.empty()) {
    head += "Proxy-Authorization: " + route.proxyAuthorization + "\r\n";
  }
  for (const auto& [name, value] : request.headers) {
    if (EqualFold(name, "Content-Length")) continue;  // always the real one below
    if (out.dropCredentials && (EqualFold(name, "Authorization") || EqualFold(name, "Cookie"))) {
      continue;
    }
    head += name;
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  }
  bool sendsLength =
      out.body != nullptr || out.method == "POST" || out.method == "PUT" || out.method == "PATCH";
  if (sendsLength) {
    head += "Content-Length: ";
    head += std::to_string(out.body ? out.body->size() : 0);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

// ---------------------------------------------------------------- client

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(o) {}

  // A kept connection for the key that still looks alive, or nothing.
  std::unique_ptr<Connection> Take(const std::string& key) {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::lock_guard lock(mu);
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
          if ((*it)->key == key) {
            c = std::move(*it);
            idle.erase(std::next(it).base());
            break;
          }
        }
      }
      if (!c) return nullptr;
      if (c->socket.IdleAndQuiet()) return c;
      // Closed by the server while idle (or holding stray bytes): dropped.
    }
  }

  // Keeps a connection whose exchange ended cleanly; the oldest idle one
  // is closed when the pool is full.
  void Give(std::unique_ptr<Connection> c) {
    std::unique_ptr<Connection> evicted;
    std::lock_guard lock(mu);
    if (options.maxIdleHandles == 0) return;
    if (idle.size() >= options.maxIdleHandles) {
      evicted = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(c));
  }

  std::unique_ptr<Connection> Open(const Route& route, const Deadline& deadline, Phase& phase,
                                   char* buffer);

  // What one exchange ended with.
  struct Outcome {
    int status = 0;
    Headers headers;
    std::uint64_t bytes = 0;
    bool stopped = false;
    std::optional<std::string> location;  // set when a redirect is to be followed
  };

  // One attempt of one exchange; throws translated errors, and tells the
  // caller through `retry` whether a kept connection failed in a way that
  // another connection may not.
  Outcome Exchange(const Url& url, const Route& route, const Request& request, const Outgoing& out,
                   Sink& sink, const Deadline& deadline, char* buffer, bool forceNew,
                   int& newConnections, bool& retry);

  StreamResult Run(const Request& request, Sink& sink);

  ClientOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // the most recently used last
};

std::unique_ptr<Connection> Client::Impl::Open(const Route& route, const Deadline& deadline,
                                               Phase& phase, char* buffer) {
  auto c = std::make_unique<Connection>();
  c->key = route.key;
  Deadline connectBy = deadline.Earlier(Deadline::In(options.connectTimeout));
  phase = Phase::kConnect;
  // The connect limit covers resolving the name too, as libcurl's did.
  if (route.proxy == ProxyKind::kNone) {
    c->socket = detail::OpenTcp(route.connectHost, route.connectPort, connectBy, connectBy);
  } else {
    c->socket = detail::OpenTcp(route.proxyHost, route.proxyPort, connectBy, connectBy);
  }
  phase = Phase::kProxy;
  switch (route.proxy) {
    case ProxyKind::kNone:
      break;
    case ProxyKind::kHttp:
      if (route.https) OpenTunnel(*c, route, deadline, buffer);
      break;
    case ProxyKind::kSocks5:
    case ProxyKind::kSocks5h:
      Socks5(*c, route, deadline);
      break;
    case ProxyKind::kSocks4a:
      Socks4a(*c, route, deadline);
      break;
  }
  if (route.https) {
    phase = Phase::kTLS;
    c->tls = TlsSession::Start(c->socket, route.host, route.caFile, deadline);
  }
  return c;
}

Client::Impl::Outcome Client::Impl::Exchange(const Url& url, const Route& route,
                                             const Request& request, const Outgoing& out,
                                             Sink& sink, const Deadline& deadline, char* buffer,
                                             bool forceNew, int& newConnections, bool& retry) {
  retry = false;
  Phase phase = Phase::kConnect;
  std::unique_ptr<Connection> c = forceNew ? nullptr : Take(route.key);
  bool reused = c != nullptr;
  Outcome o;
  std::uint64_t received = 0;
  bool silentClose = false;
  try {
    if (!c) {
      ++newConnections;
      c = Open(route, deadline, phase, buffer);
    }
    std::string head = BuildHead(url, route, request, out);
    phase = Phase::kSend;
    c->Send(head, out.body ? std::string_view(*out.body) : std::string_view(), deadline);

    phase = Phase::kWait;
    Reader reader(*c, deadline, buffer);
    Head h;
    for (;;) {
      std::size_t end = HeadEnd(reader.data());
      if (end == 0) {
        bool more = reader.Fill("the server's answer has a head larger than 64 KiB");
        received = reader.received();
        if (!more) {
          if (received == 0) {
            silentClose = true;
            throw Failure(Kind::kOther, "the server closed the connection without answering");
          }
          throw Failure(Kind::kOther,
                        "connection broken before the answer (the server closed the connection)");
        }
        continue;
      }
      h = ParseHead(reader.data().substr(0, end));
      reader.Consume(end);
      // Interim answers (100 Continue, 103 Early Hints) are skipped; a 101
      // is final, as nothing else can follow it on this connection.
      if (h.status >= 200 || h.status == 101) break;
    }

    // How the body is framed.
    enum class Framing { kNone, kLength, kChunked, kClose } framing = Framing::kClose;
    std::uint64_t length = 0;
    if (out.method == "HEAD" || h.status < 200 || h.status == 204 || h.status == 304) {
      framing = Framing::kNone;
    } else if (h.headers.Has("Transfer-Encoding")) {
      std::string codings = h.headers.GetAll("Transfer-Encoding").back();
      std::string_view last = codings;
      if (std::size_t comma = last.rfind(','); comma != std::string_view::npos) {
        last = last.substr(comma + 1);
      }
      framing = EqualFold(TrimOWS(last), "chunked") ? Framing::kChunked : Framing::kClose;
    } else if (h.headers.Has("Content-Length")) {
      std::string text = std::string(TrimOWS(h.headers.Get("Content-Length")));
      for (const std::string& other : h.headers.GetAll("Content-Length")) {
        if (TrimOWS(other) != text) {
          throw Failure(Kind::kOther, "the server's answer has conflicting Content-Length values");
        }
      }
      if (text.empty() || text.size() > 18 ||
          text.find_first_not_of("0123456789") != std::string::npos) {
        throw Failure(Kind::kOther, "the server's answer has a malformed Content-Length");
      }
      length = std::stoull(text);
      framing = length == 0 ? Framing::kNone : Framing::kLength;
    }
    bool reusable = h.minorVersion >= 1 && !HasToken(h.headers, "Connection", "close") &&
                    framing != Framing::kClose && h.status != 101;

    bool follow =
        options.followRedirects && IsFollowedRedirect(h.status) && h.headers.Has("Location");
    o.status = h.status;
    phase = Phase::kBody;
    if (!follow) {
      if (CallSink([&] { return sink.OnHead(h.status, h.headers); }, 0) == SinkAction::kStop) {
        o.stopped = true;
        o.headers = std::move(h.headers);
        return o;  // the connection is closed, not kept
      }
    }
    // Hands a piece on; false when the sink asked to stop.
    auto deliver = [&](std::string_view piece) {
      if (follow) return true;  // a followed redirect's own body is dropped
      SinkAction action = CallSink([&] { return sink.OnChunk(piece); }, o.bytes);
      o.bytes += piece.size();
      return action == SinkAction::kContinue;
    };
    auto cutOff = [&] { return Failure(Kind::kBodyRead, "response body cut off", o.bytes); };
    // Delivers `count` bytes (or, with nothing, all until the stream ends).
    auto pass = [&](std::optional<std::uint64_t> count) {
      std::uint64_t left = count.value_or(UINT64_MAX);
      while (left > 0) {
        if (reader.data().empty() && !reader.Fill("")) {
          if (!count) return true;
          throw cutOff();
        }
        std::string_view piece = reader.data().substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(left, reader.data().size())));
        reader.Consume(piece.size());
        if (count) left -= piece.size();
        if (!deliver(piece)) return false;
      }
      return true;
    };
    // One line of a chunked body, without its line break.
    auto line = [&] {
      for (;;) {
        std::string_view data = reader.data();
        if (std::size_t nl = data.find('\n'); nl != std::string_view::npos) {
          std::string text(data.substr(0, nl));
          reader.Consume(nl + 1);
          if (!text.empty() && text.back() == '\r') text.pop_back();
          return text;
        }
        if (!reader.Fill("the server's chunked body has a line longer than 64 KiB")) {
          throw cutOff();
        }
      }
    };

    bool complete = true;
    switch (framing) {
      case Framing::kNone:
        break;
      case Framing::kLength:
        complete = pass(length);
        break;
      case Framing::kClose:
        complete = pass(std::nullopt);
        break;
      case Framing::kChunked:
        for (;;) {
          std::string sizeLine = line();
          std::string_view digits =
              TrimOWS(std::string_view(sizeLine).substr(0, sizeLine.find(';')));
          std::uint64_t size = 0;
          if (digits.empty() || digits.size() > 15) {
            throw Failure(Kind::kBodyRead, "response body cut off (malformed chunk size)", o.bytes);
          }
          for (char d : digits) {
            int v = HexValue(d);
            if (v < 0) {
              throw Failure(Kind::kBodyRead, "response body cut off (malformed chunk size)",
                            o.bytes);
            }
            size = size * 16 + static_cast<std::uint64_t>(v);
          }
          if (size == 0) {
            while (!line().empty()) {
              // Trailer fields are read and ignored.
            }
            break;
          }
          if (!pass(size)) {
            complete = false;
            break;
          }
          if (!line().empty()) {
            throw Failure(Kind::kBodyRead, "response body cut off (malformed chunk end)", o.bytes);
          }
        }
        break;
    }
    o.headers = std::move(h.headers);
    if (!complete) {
      o.stopped = true;
      return o;
    }
    if (follow) o.location = o.headers.Get("Location");
    if (reusable && reader.data().empty()) Give(std::move(c));
    return o;
  } catch (const Error& err) {
    const IoFault* fault = Find<IoFault>(err);
    // A kept connection the server had already closed fails on sending, or
    // ends (or is reset) before the first byte of the answer: nothing was
    // processed, so the request goes again once on a new connection.
    if (reused && received == 0 && (phase == Phase::kSend || phase == Phase::kWait) &&
        (silentClose || (fault != nullptr && fault->reason() != IoFault::Reason::kTimedOut))) {
      retry = true;
    }
    if (fault == nullptr) throw;
    throw Translate(err, *fault, phase, request, options, deadline, route.proxy != ProxyKind::kNone,
                    o.bytes);
  }
}

StreamResult Client::Impl::Run(const Request& request, Sink& sink) {
  Url url = CheckRequest(request);
  Hooks hooks = CurrentHooks();
  Deadline deadline = Deadline::In(request.timeout);
  auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);

  Outgoing out;
  out.method = request.method;
  out.body = request.body ? &*request.body : nullptr;
  int newConnections = 0;
  for (int redirects = 0;; ++redirects) {
    Route route = MakeRoute(url, hooks);
    bool retry = false;
    Outcome o;
    try {
      o = Exchange(url, route, request, out, sink, deadline, buffer.get(), false, newConnections,
                   retry);
    } catch (const Error&) {
      if (!retry) throw;
      o = Exchange(url, route, request, out, sink, deadline, buffer.get(), true, newConnections,
                   retry);
    }
    if (!o.location) {
      StreamResult result;
      result.status = o.status;
      result.headers = std::move(o.headers);
      result.bytesDelivered = o.bytes;
      result.stoppedBySink = o.stopped;
      result.newConnections = newConnections;
      return result;
    }

    if (redirects == kMaxRedirects) throw Failure(Kind::kOther, "stopped after too many redirects");
    auto next = ResolveLocation(url, *o.location);
    if (!next || !next->hasAuthority || next->host.empty()) {
      throw Failure(Kind::kOther, "the server redirected to a malformed URL");
    }
    if (next->scheme != "http" && next->scheme != "https") {
      throw Failure(Kind::kOther, "the server redirected to a URL that is not http or https");
    }
    // Credentials stay with the origin they were given for.
    if (next->scheme != url.scheme || !EqualFold(next->host, url.host) ||
        PortOf(*next, DefaultPort(next->scheme)) != PortOf(url, DefaultPort(url.scheme))) {
      out.dropCredentials = true;
    }
    if (((o.status == 301 || o.status == 302) && out.method == "POST") ||
        (o.status == 303 && out.method != "HEAD")) {
      out.method = "GET";
      out.body = nullptr;
    }
    url = std::move(*next);
  }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(options)) {}

Client::~Client() = default;

Response Client::Do(const Request& request) {
  Response response;
  BufferSink sink(response.body);
  StreamResult r = impl_->Run(request, sink);
  response.status = r.status;
  response.headers = std::move(r.headers);
  response.newConnections = r.newConnections;
  return response;
}

StreamResult Client::Stream(const Request& request, Sink& sink) {
  return impl_->Run(request, sink);
}

// ---------------------------------------------------------------- encoding

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, char c) {
  auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string FormEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {  // std::map iterates in ascending order
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (IsUnreserved(c) || std::string_view(":@&=+$").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string TrimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// ---------------------------------------------------------------- hooks

namespace testing {

void SetConnectTo(std::vector<std::string> entries) {
  std::lock_guard lock(g_hooksMu);
  g_hooks.connectTo = std::move(entries);
}

void SetCAFile(std::string path) {
  std::lock_guard lock(g_hooksMu);
  g_hooks.caFile = std::move(path);
}

void ResetHooks() {
  std::lock_guard lock(g_hooksMu);
  g_hooks = Hooks{};
}

}  // namespace testing

}  // namespace zindle::http
