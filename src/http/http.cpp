#include "http/http.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

#include "http/ca_search.h"
#include "http/curl_api.h"
#include "http/url.h"
#include "platform/fs.h"
#include "platform/process.h"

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

// ---------------------------------------------------------------- transfer

using detail::CurlApi;

// The largest piece of body libcurl hands over at once, and so the largest
// chunk a sink sees.
constexpr long kReceiveBuffer = 64L << 10;
constexpr long kMaxRedirects = 10;
// A kept connection idle longer than this is closed rather than reused.
// Many servers end idle connections after 5 seconds (uvicorn, Node.js,
// Apache); a request sent down one just as the server closes it would fail
// or have to be sent twice.
constexpr long kMaxIdleSeconds = 4;

// State shared with libcurl's callbacks during one perform.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  Sink* sink = nullptr;
  Headers headers;         // of the response being received
  int lineStatus = 0;      // status of the latest status line
  bool headEnded = false;  // the final response's header block has ended
  bool headDelivered = false;
  bool stopped = false;     // the sink asked to stop
  std::uint64_t bytes = 0;  // body bytes handed to the sink
  std::exception_ptr sinkError;
  char errbuf[CURL_ERROR_SIZE] = {};

  int ResponseCode() const {
    long code = 0;
    api->easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  SinkAction DeliverHead() {
    headDelivered = true;
    return sink->OnHead(ResponseCode(), headers);
  }
};

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// libcurl hands every header line of every response (1xx, redirects that
// are followed, the final one) to this callback; a status line starts a new
// header set, so what remains at the end belongs to the final response.
std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      t->headers = Headers();
      t->headEnded = false;
      const std::size_t space = line.find(' ');
      t->lineStatus = 0;
      for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        t->lineStatus = t->lineStatus * 10 + (line[i] - '0');
      }
    } else if (line.empty()) {
      if (t->lineStatus >= 200) t->headEnded = true;
    } else if (line.front() != ' ' && line.front() != '\t') {
      // Obsolete folded continuation lines are dropped.
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        t->headers.Add(TrimOWS(line.substr(0, colon)), TrimOWS(line.substr(colon + 1)));
      }
    }
  } catch (...) {
    t->sinkError = std::current_exception();
    return 0;
  }
  return length;
}

std::size_t OnBodyChunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    if (!t->headDelivered && t->DeliverHead() == SinkAction::kStop) {
      t->stopped = true;
      return 0;
    }
    if (length == 0) return 0;
    const SinkAction action = t->sink->OnChunk(std::string_view(data, length));
    t->bytes += length;
    if (action == SinkAction::kStop) {
      t->stopped = true;
      return 0;  // anything but `length` makes libcurl end the transfer
    }
    return length;
  } catch (...) {
    t->sinkError = std::current_exception();
    return 0;
  }
}

template <class T>
void SetOpt(const CurlApi& api, CURL* easy, CURLoption option, T value) {
  const CURLcode rc = api.easySetopt(easy, option, value);
  if (rc == CURLE_OUT_OF_MEMORY) throw Failure(Kind::kLocal, "out of memory");
  if (rc != CURLE_OK) {
    throw Failure(Kind::kOther, std::string("cannot set up the request: ") + api.easyStrerror(rc));
  }
}

// ---------------------------------------------------------------- trust

// Which certificate authorities verify servers and https proxies.
struct Trust {
  std::optional<std::string> caFile;  // a PEM bundle
  std::optional<std::string> caPath;  // a hashed folder
  bool noDefaultBundle = false;       // libcurl's built-in bundle switched off
};

// Through the platform layer, which reads the environment as UTF-8 on
// every system (a bundle under a non-ASCII profile folder on Windows).
std::string EnvValue(const char* name) {
  return platform::Getenv(name);
}

// The curl command's rules, read afresh for every request: CURL_CA_BUNDLE
// names the bundle; without it SSL_CERT_FILE names the bundle and
// SSL_CERT_DIR the folder; empty values count as unset; what is not named
// stays libcurl's built-in default (the system's bundle and folder), or,
// for a linked libcurl that has none, the first bundle of the common
// distributions' places (`detail::SystemCALocation`). When
// nothing is named (nor set by the test hook), the system's hashed folder
// alone serves where there is one: the bundle would be parsed whole, some
// 140 certificates, at every new TLS connection, while the folder is read
// a certificate at a time as a handshake needs it.
Trust TrustFor(const std::string& hookFile) {
  Trust trust;
  if (const std::string bundle = EnvValue("CURL_CA_BUNDLE"); !bundle.empty()) {
    trust.caFile = bundle;
  } else {
    if (const std::string dir = EnvValue("SSL_CERT_DIR"); !dir.empty()) trust.caPath = dir;
    if (const std::string file = EnvValue("SSL_CERT_FILE"); !file.empty()) trust.caFile = file;
  }
  if (!hookFile.empty()) trust.caFile = hookFile;
  if (!trust.caFile && !trust.caPath) {
    if (const auto folder = detail::HashedCAFolder()) {
      trust.noDefaultBundle = true;
      trust.caPath = *folder;
    } else if (const auto found = detail::SystemCALocation()) {
      // A linked libcurl without a default of its own: the bundle (or
      // folder) where this distribution keeps it.
      (found->folder ? trust.caPath : trust.caFile) = found->path;
    }
  }
  return trust;
}

// ---------------------------------------------------------------- errors

// The text with the password of every "scheme://user:password@" in it
// replaced by "xxxxx": libcurl quotes proxy URLs in some of its messages.
std::string RedactCredentials(std::string text) {
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    from += 3;
    const std::size_t end = text.find_first_of("/?#'\" \t)", from);
    const std::string_view authority =
        std::string_view(text).substr(from, end == std::string::npos ? end : end - from);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    text.replace(from + colon + 1, at - colon - 1, "xxxxx");
  }
  return text;
}

bool Mentions(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

bool IsTLSFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

std::string ConnectReason(long osErrno, const std::string& detail) {
  switch (osErrno) {
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ETIMEDOUT:
      return "connection timed out";
    default:
      return "could not connect (" + detail + ")";
  }
}

std::string TooLargeText() {
  return "the answer is larger than " + std::to_string(kMaxBufferedBody >> 20) +
         " MiB, the most this program holds in memory";
}

// The error for a failed perform: a short reason that reads well after
// "Cannot reach <url> (", with libcurl's own words as detail where they
// help. libcurl's messages never hold header values or bodies; the
// passwords of proxy URLs they may quote are masked.
Error TransferFailure(CURLcode rc, const Transfer& t, const Request& request, const Url& url,
                      const ClientOptions& options) {
  const CurlApi& api = *t.api;
  const std::string detail =
      RedactCredentials(t.errbuf[0] != '\0' ? t.errbuf : api.easyStrerror(rc));
  const bool inBody = t.headEnded || t.headDelivered;
  long osErrno = 0;
  api.easyGetinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  // libcurl keeps the last system error of the handle across transfers:
  // only what the failing step sets afresh (a refused connect, a broken
  // send) is read from it.
  long connectCode = 0;
  api.easyGetinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300) {
    return Failure(Kind::kConnect,
                   "the proxy failed (CONNECT answered " + std::to_string(connectCode) + ")");
  }
  switch (rc) {
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      // libcurl reports a socket pair it could not open as a lack of memory.
      return Failure(Kind::kLocal, platform::DescriptorShortage().value_or("out of memory"),
                     t.bytes);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      api.easyGetinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
      const auto connectLimit = options.connectTimeout;
      const bool connectFired = connected == 0 && connectLimit.count() > 0 &&
                                (request.timeout.count() == 0 || connectLimit < request.timeout);
      if (connectFired) {
        return Failure(Kind::kTimeout,
                       "connect time-out of " + FormatDuration(connectLimit) + " exceeded",
                       t.bytes);
      }
      if (request.timeout.count() > 0) {
        return Failure(Kind::kTimeout,
                       "deadline of " + FormatDuration(request.timeout) + " exceeded", t.bytes);
      }
      return Failure(Kind::kTimeout, "timed out (" + detail + ")", t.bytes);
    }
    case CURLE_COULDNT_CONNECT: {
      // A socket() that failed leaves no reason of its own.
      if (auto shortage = platform::DescriptorShortage()) {
        return Failure(Kind::kLocal, std::move(*shortage));
      }
      if (auto shortage = platform::ShortageReason(osErrno)) {
        return Failure(Kind::kLocal, std::move(*shortage));
      }
      if (Mentions(detail, "proxy"))
        return Failure(Kind::kConnect, "the proxy failed (" + detail + ")");
      return Failure(Kind::kConnect, ConnectReason(detail::PosixConnectErrno(osErrno), detail));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      if (Mentions(detail, "thread failed to start")) {
        return Failure(Kind::kLocal, "cannot start a thread to look up " + url.host);
      }
      return Failure(Kind::kConnect, "could not resolve host " + url.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure(Kind::kConnect, "could not resolve the proxy (" + detail + ")");
    case CURLE_PROXY:
      return Failure(Kind::kConnect, "the proxy failed (" + detail + ")");
    case CURLE_FILESIZE_EXCEEDED:
      return Failure(Kind::kOther, TooLargeText(), t.bytes);
    case CURLE_PARTIAL_FILE:
      return Failure(Kind::kBodyRead, "response body cut off", t.bytes);
    case CURLE_GOT_NOTHING:
      return Failure(Kind::kOther, "the server closed the connection without answering");
    case CURLE_SEND_ERROR:
      if (auto shortage = platform::ShortageReason(osErrno)) {
        return Failure(Kind::kLocal, std::move(*shortage), t.bytes);
      }
      return Failure(Kind::kOther, "connection broken while sending the request (" + detail + ")");
    case CURLE_WEIRD_SERVER_REPLY:
      return Failure(Kind::kOther, "the server's answer is not valid HTTP (" + detail + ")");
    case CURLE_URL_MALFORMAT:
      return Failure(Kind::kInvalidRequest, "malformed URL " + Quote(url.Redacted()));
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure(Kind::kOther, "stopped after too many redirects");
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (Mentions(detail, "HTTP/0.9")) {
        return Failure(Kind::kOther, "the server's answer is not valid HTTP (" + detail + ")");
      }
      if (options.followRedirects) {
        return Failure(Kind::kOther, "the server redirected to a URL that is not http or https");
      }
      break;
    default:
      break;
  }
  if (IsTLSFailure(rc)) {
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      return Failure(Kind::kTLS, "TLS certificate not trusted (" + detail + ")");
    }
    return Failure(Kind::kTLS, "TLS handshake failed (" + detail + ")");
  }
  if (rc == CURLE_RECV_ERROR) {
    if (auto shortage = platform::ShortageReason(osErrno)) {
      return Failure(Kind::kLocal, std::move(*shortage), t.bytes);
    }
  }
  if (inBody) return Failure(Kind::kBodyRead, "response body cut off (" + detail + ")", t.bytes);
  if (rc == CURLE_RECV_ERROR) {
    return Failure(Kind::kOther, "connection broken before the answer (" + detail + ")");
  }
  return Failure(Kind::kOther, detail);
}

// Collects the body for `Do`, up to the limit on buffered answers.
class BufferSink : public Sink {
 public:
  explicit BufferSink(std::string& body) : body_(body) {}
  SinkAction OnHead(int, const Headers& headers) override {
    // Reserve what the server announced, within the limit, to spare the
    // doubling copies of a large answer.
    const std::string length = headers.Get("Content-Length");
    if (!length.empty() && length.size() < 19 &&
        length.find_first_not_of("0123456789") == std::string::npos) {
      body_.reserve(static_cast<std::size_t>(std::min<unsigned long long>(
          std::stoull(length), static_cast<unsigned long long>(kMaxBufferedBody))));
    }
    return SinkAction::kContinue;
  }
  SinkAction OnChunk(std::string_view chunk) override {
    if (chunk.size() > kMaxBufferedBody - body_.size()) {
      tooLarge = true;
      return SinkAction::kStop;
    }
    body_.append(chunk);
    return SinkAction::kContinue;
  }

  bool tooLarge = false;

 private:
  std::string& body_;
};

// The caches that every transfer of one client shares: resolved names and
// TLS sessions, so a new connection to a known server skips the lookup and
// resumes its TLS session instead of verifying the certificate again.
class SharedCaches {
 public:
  explicit SharedCaches(const CurlApi& api) : handle_(api) {
    CURLSH* share = handle_.get();
    api.shareSetopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    api.shareSetopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    api.shareSetopt(share, CURLSHOPT_USERDATA, static_cast<void*>(this));
    api.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return handle_.get(); }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedCaches*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedCaches*>(user)->locks_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  detail::ShareHandle handle_;
  std::mutex locks_[kLocks];
};

// Every option that is the same for all requests of a client, set on a
// fresh (or reset) handle in one place.
void SetClientOptions(const CurlApi& api, CURL* easy, const ClientOptions& options,
                      const SharedCaches* caches, const Trust& trust, Transfer& t) {
  SetOpt(api, easy, CURLOPT_NOSIGNAL, 1L);
  SetOpt(api, easy, CURLOPT_ERRORBUFFER, t.errbuf);
  SetOpt(api, easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  SetOpt(api, easy, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  SetOpt(api, easy, CURLOPT_WRITEFUNCTION, &OnBodyChunk);
  SetOpt(api, easy, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  SetOpt(api, easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // One request at a time per connection: HTTP/2's framing would only add
  // work here.
  SetOpt(api, easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SetOpt(api, easy, CURLOPT_TCP_KEEPALIVE, 1L);
  SetOpt(api, easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The caller's headers (a bearer token among them) go to the server only,
  // never into a CONNECT request to a proxy.
  SetOpt(api, easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  // Send the path exactly as built: libcurl would otherwise resolve "." and
  // ".." segments, so an escaped id ".." could reach another endpoint.
  SetOpt(api, easy, CURLOPT_PATH_AS_IS, 1L);
  // A libcurl older than 7.85 lacks these two; the URL check still holds
  // for the first request there, and its default keeps redirects to http(s)
  // and ftp(s).
  api.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetOpt(api, easy, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  if (options.followRedirects) SetOpt(api, easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (options.connectTimeout.count() > 0) {
    SetOpt(api, easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  }
  // Proxies come from the environment as libcurl reads it; whatever
  // scheme the proxy asks for (Basic, Digest, NTLM, Negotiate) is answered.
  SetOpt(api, easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  SetOpt(api, easy, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  // Each handle keeps the one connection it used last; the pool of idle
  // handles bounds how many stay open.
  SetOpt(api, easy, CURLOPT_MAXCONNECTS, 1L);
  if (caches != nullptr) SetOpt(api, easy, CURLOPT_SHARE, caches->get());

  if (trust.caFile) {
    SetOpt(api, easy, CURLOPT_CAINFO, trust.caFile->c_str());
    SetOpt(api, easy, CURLOPT_PROXY_CAINFO, trust.caFile->c_str());
  } else if (trust.noDefaultBundle) {
    SetOpt(api, easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    SetOpt(api, easy, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  }
  if (trust.caPath) {
    SetOpt(api, easy, CURLOPT_CAPATH, trust.caPath->c_str());
    SetOpt(api, easy, CURLOPT_PROXY_CAPATH, trust.caPath->c_str());
  }
}

// The method, body and headers of one request. `headerList` must outlive
// the transfer.
void SetRequestOptions(const CurlApi& api, CURL* easy, const Request& request,
                       detail::StringList& headerList) {
  SetOpt(api, easy, CURLOPT_URL, request.url.c_str());
  if (request.timeout.count() > 0) {
    SetOpt(api, easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  const std::string& method = request.method;
  const bool sendsBody =
      request.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  static const std::string kNoBody;
  const std::string& body = request.body ? *request.body : kNoBody;
  if (!sendsBody && method == "GET") {
    SetOpt(api, easy, CURLOPT_HTTPGET, 1L);
  } else if (!sendsBody && method == "HEAD") {
    SetOpt(api, easy, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    SetOpt(api, easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    SetOpt(api, easy, CURLOPT_POSTFIELDS, body.c_str());
    if (method != "POST") SetOpt(api, easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    SetOpt(api, easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The caller's headers, then libcurl's implicit ones switched off ("Name:"
  // removes a header; "Name;" sends one with an empty value).
  for (const auto& [name, value] : request.headers) {
    headerList.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.headers.Has("Accept")) headerList.Append("Accept:");
  if (!request.headers.Has("Expect")) headerList.Append("Expect:");
  if (sendsBody && !request.headers.Has("Content-Type")) headerList.Append("Content-Type:");
  SetOpt(api, easy, CURLOPT_HTTPHEADER, headerList.get());
}

Error SinkAborted(const Error& err, std::uint64_t bytes) {
  return Error(err.message(), std::make_shared<TransportError>(Kind::kSinkAborted, bytes,
                                                               std::make_shared<Error>(err)));
}

}  // namespace

// ---------------------------------------------------------------- client

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(o) {}
  ~Impl() {
    // The handles first: a share handle cannot go while they use it.
    idle.clear();
    caches.reset();
  }

  // The client's shared caches, made with its first request; none when
  // libcurl cannot make them (requests then work without).
  const SharedCaches* Caches(const CurlApi& api) {
    std::lock_guard lock(mu);
    if (!cachesTried) {
      cachesTried = true;
      try {
        caches = std::make_unique<SharedCaches>(api);
      } catch (const std::exception&) {
        caches.reset();
      }
    }
    return caches.get();
  }

  // An idle handle (keeping its live connection) or a new one.
  detail::EasyHandle Acquire(const CurlApi& api) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        detail::EasyHandle easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return detail::EasyHandle(api);
  }

  // Clears the handle's options (its connection stays open) and keeps it
  // for the next request; when enough handles are idle already, the one
  // idle the longest is closed instead.
  void Release(const CurlApi& api, detail::EasyHandle easy) noexcept {
    api.easyReset(easy.get());
    std::optional<detail::EasyHandle> closing;  // closed outside the lock
    try {
      std::lock_guard lock(mu);
      if (options.maxIdleHandles == 0) {
        closing.emplace(std::move(easy));
        return;
      }
      if (idle.size() >= options.maxIdleHandles) {
        closing.emplace(std::move(idle.front()));
        idle.erase(idle.begin());
      }
      idle.push_back(std::move(easy));
    } catch (const std::exception&) {
      // No room to keep it: the handle is closed.
    }
  }

  // A pooled handle, given back when the request is over.
  class Lease {
   public:
    Lease(Impl& pool, const CurlApi& api) : pool_(pool), api_(api), easy_(pool.Acquire(api)) {}
    ~Lease() { pool_.Release(api_, std::move(easy_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return easy_.get(); }

   private:
    Impl& pool_;
    const CurlApi& api_;
    detail::EasyHandle easy_;
  };

  // One transfer into the sink. `buffered`: the answer is held in memory,
  // so libcurl refuses one announced above the limit before reading it.
  StreamResult Run(const Request& request, Sink& sink, bool buffered);

  ClientOptions options;
  std::mutex mu;
  bool cachesTried = false;
  std::unique_ptr<SharedCaches> caches;
  std::vector<detail::EasyHandle> idle;  // the most recently used last
};

StreamResult Client::Impl::Run(const Request& request, Sink& sink, bool buffered) {
  const Url url = CheckRequest(request);
  const CurlApi& api = detail::Curl();
  const Hooks hooks = CurrentHooks();
  const Trust trust = TrustFor(hooks.caFile);
  const SharedCaches* shared = Caches(api);

  Lease lease(*this, api);
  CURL* easy = lease.get();
  Transfer t;
  t.api = &api;
  t.easy = easy;
  t.sink = &sink;

  SetClientOptions(api, easy, options, shared, trust, t);
  detail::StringList headerList(api);
  SetRequestOptions(api, easy, request, headerList);
  if (buffered) {
    SetOpt(api, easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBufferedBody));
  }
  detail::StringList connectTo(api);
  for (const auto& entry : hooks.connectTo) connectTo.Append(entry);
  if (connectTo.get() != nullptr) SetOpt(api, easy, CURLOPT_CONNECT_TO, connectTo.get());

  const CURLcode rc = api.easyPerform(easy);

  long connects = 0;
  api.easyGetinfo(easy, CURLINFO_NUM_CONNECTS, &connects);

  if (t.sinkError) {
    try {
      std::rethrow_exception(t.sinkError);
    } catch (const Error& err) {
      throw SinkAborted(err, t.bytes);
    } catch (const std::bad_alloc&) {
      throw Failure(Kind::kLocal, "out of memory", t.bytes);
    }
  }
  const bool stoppedBySink = rc == CURLE_WRITE_ERROR && t.stopped;
  if (rc != CURLE_OK && !stoppedBySink) throw TransferFailure(rc, t, request, url, options);
  if (!t.headDelivered) {
    // An empty body: the sink still sees the head.
    try {
      t.DeliverHead();
    } catch (const Error& err) {
      throw SinkAborted(err, 0);
    }
  }

  StreamResult result;
  result.status = t.ResponseCode();
  result.headers = std::move(t.headers);
  result.bytesDelivered = t.bytes;
  result.stoppedBySink = stoppedBySink;
  result.newConnections = static_cast<int>(connects);
  return result;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(options)) {}

Client::~Client() = default;

Response Client::Do(const Request& request) {
  Response response;
  BufferSink sink(response.body);
  StreamResult r = impl_->Run(request, sink, true);
  if (sink.tooLarge) throw Failure(Kind::kOther, TooLargeText(), response.body.size());
  response.status = r.status;
  response.headers = std::move(r.headers);
  response.newConnections = r.newConnections;
  return response;
}

StreamResult Client::Stream(const Request& request, Sink& sink) {
  return impl_->Run(request, sink, false);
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
