#include "http/tls.h"

// Prototypes and types only: libssl is loaded at run time, never linked.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>

#include "http/http.h"
#include "platform/dynlib.h"

namespace zindle::http::detail {

// The libssl (and, through it, libcrypto) functions this module calls.
struct SslApi {
  decltype(&TLS_client_method) clientMethod;
  decltype(&SSL_CTX_new) ctxNew;
  decltype(&SSL_CTX_ctrl) ctxCtrl;
  decltype(&SSL_CTX_set_options) ctxSetOptions;
  decltype(&SSL_CTX_set_verify) ctxSetVerify;
  decltype(&SSL_CTX_set_default_verify_paths) ctxDefaultPaths;
  decltype(&SSL_CTX_load_verify_locations) ctxLoadLocations;
  decltype(&SSL_new) sslNew;
  decltype(&SSL_free) sslFree;
  decltype(&SSL_set_bio) setBio;
  decltype(&SSL_set1_host) setHost;
  decltype(&SSL_ctrl) ctrl;
  decltype(&SSL_set_alpn_protos) setAlpn;
  decltype(&SSL_connect) connect;
  decltype(&SSL_read) read;
  decltype(&SSL_write) write;
  decltype(&SSL_get_error) getError;
  decltype(&SSL_get_verify_result) verifyResult;
  decltype(&ERR_get_error) errGet;
  decltype(&ERR_error_string_n) errString;
  decltype(&ERR_clear_error) errClear;
  decltype(&X509_verify_cert_error_string) verifyText;
  decltype(&BIO_get_new_index) bioNewIndex;
  decltype(&BIO_meth_new) bioMethNew;
  decltype(&BIO_meth_set_write) bioMethWrite;
  decltype(&BIO_meth_set_read) bioMethRead;
  decltype(&BIO_meth_set_ctrl) bioMethCtrl;
  decltype(&BIO_new) bioNew;
  decltype(&BIO_set_data) bioSetData;
  decltype(&BIO_get_data) bioGetData;
  decltype(&BIO_set_init) bioSetInit;
  decltype(&BIO_set_flags) bioSetFlags;
  decltype(&BIO_clear_flags) bioClearFlags;
};

namespace {

constexpr const char* kSslLibrary = "libssl.so.3";
// The option and mode bits used, spelled out: OpenSSL's macros for them
// expand to C casts.
constexpr std::uint64_t kIgnoreUnexpectedEof = std::uint64_t{1} << 7;
constexpr long kReleaseBuffers = 0x10;
constexpr long kTls12 = 0x0303;
constexpr int kRetryFlags = 0x0F;  // BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY
constexpr int kReadRetry = 0x09;   // BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY
constexpr int kWriteRetry = 0x0A;  // BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY

Error Unavailable(const std::string& why) {
  return Error("libssl is not available (" + why +
                   "); install OpenSSL 3 (Debian and Ubuntu: the libssl3 package)",
               std::make_shared<TransportError>(TransportError::Kind::kOther, 0));
}

template <class Fn>
void Resolve(const platform::DynamicLibrary& lib, Fn& fn, const char* name) {
  fn = lib.Function<Fn>(name);
}

SslApi ResolveApi(const platform::DynamicLibrary& lib) {
  SslApi a{};
  Resolve(lib, a.clientMethod, "TLS_client_method");
  Resolve(lib, a.ctxNew, "SSL_CTX_new");
  Resolve(lib, a.ctxCtrl, "SSL_CTX_ctrl");
  Resolve(lib, a.ctxSetOptions, "SSL_CTX_set_options");
  Resolve(lib, a.ctxSetVerify, "SSL_CTX_set_verify");
  Resolve(lib, a.ctxDefaultPaths, "SSL_CTX_set_default_verify_paths");
  Resolve(lib, a.ctxLoadLocations, "SSL_CTX_load_verify_locations");
  Resolve(lib, a.sslNew, "SSL_new");
  Resolve(lib, a.sslFree, "SSL_free");
  Resolve(lib, a.setBio, "SSL_set_bio");
  Resolve(lib, a.setHost, "SSL_set1_host");
  Resolve(lib, a.ctrl, "SSL_ctrl");
  Resolve(lib, a.setAlpn, "SSL_set_alpn_protos");
  Resolve(lib, a.connect, "SSL_connect");
  Resolve(lib, a.read, "SSL_read");
  Resolve(lib, a.write, "SSL_write");
  Resolve(lib, a.getError, "SSL_get_error");
  Resolve(lib, a.verifyResult, "SSL_get_verify_result");
  // libcrypto's, found through libssl, which depends on it.
  Resolve(lib, a.errGet, "ERR_get_error");
  Resolve(lib, a.errString, "ERR_error_string_n");
  Resolve(lib, a.errClear, "ERR_clear_error");
  Resolve(lib, a.verifyText, "X509_verify_cert_error_string");
  Resolve(lib, a.bioNewIndex, "BIO_get_new_index");
  Resolve(lib, a.bioMethNew, "BIO_meth_new");
  Resolve(lib, a.bioMethWrite, "BIO_meth_set_write");
  Resolve(lib, a.bioMethRead, "BIO_meth_set_read");
  Resolve(lib, a.bioMethCtrl, "BIO_meth_set_ctrl");
  Resolve(lib, a.bioNew, "BIO_new");
  Resolve(lib, a.bioSetData, "BIO_set_data");
  Resolve(lib, a.bioGetData, "BIO_get_data");
  Resolve(lib, a.bioSetInit, "BIO_set_init");
  Resolve(lib, a.bioSetFlags, "BIO_set_flags");
  Resolve(lib, a.bioClearFlags, "BIO_clear_flags");
  return a;
}

// The process's libssl with the socket adapter and one context per CA
// file. Made once, never freed: connections of clients destroyed during
// static destruction still use it.
struct Ssl {
  Ssl(platform::DynamicLibrary lib, const SslApi& a) : library(std::move(lib)), api(a) {}
  platform::DynamicLibrary library;
  SslApi api;
  BIO_METHOD* socketMethod = nullptr;
  std::mutex contextsMu;
  std::map<std::string, SSL_CTX*> contexts;  // by CA file, "" for none
};

std::mutex g_loadMu;
std::atomic<Ssl*> g_ssl{nullptr};

}  // namespace

// The socket adapter's view of a session: the SSL object, the socket it
// reads and writes, and the error the socket threw inside a callback
// (exceptions must not cross OpenSSL's C frames).
struct TlsSession::State {
  const SslApi* api = nullptr;
  SSL* ssl = nullptr;
  Socket* socket = nullptr;
  std::exception_ptr ioError;
};

namespace {

TlsSession::State* StateOf(BIO* bio) {
  return static_cast<TlsSession::State*>(g_ssl.load()->api.bioGetData(bio));
}

// libssl's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer closed; this adapter goes through the socket's
// MSG_NOSIGNAL sends instead.
int BioWrite(BIO* bio, const char* data, int size) {
  TlsSession::State* s = StateOf(bio);
  s->api->bioClearFlags(bio, kRetryFlags);
  try {
    auto n = s->socket->TryWrite(data, static_cast<std::size_t>(size));
    if (!n) {
      s->api->bioSetFlags(bio, kWriteRetry);
      return -1;
    }
    return static_cast<int>(*n);
  } catch (...) {
    s->ioError = std::current_exception();
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int size) {
  TlsSession::State* s = StateOf(bio);
  s->api->bioClearFlags(bio, kRetryFlags);
  try {
    auto n = s->socket->TryRead(data, static_cast<std::size_t>(size));
    if (!n) {
      s->api->bioSetFlags(bio, kReadRetry);
      return -1;
    }
    return static_cast<int>(*n);
  } catch (...) {
    s->ioError = std::current_exception();
    return -1;
  }
}

long BioCtrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

Ssl& LoadedSsl() {
  if (Ssl* ssl = g_ssl.load(std::memory_order_acquire)) return *ssl;
  std::lock_guard lock(g_loadMu);
  if (Ssl* ssl = g_ssl.load(std::memory_order_acquire)) return *ssl;
  // A failed load throws and leaves nothing set: the next request tries
  // again.
  std::unique_ptr<Ssl> ssl;
  try {
    platform::DynamicLibrary lib = platform::DynamicLibrary::Open(kSslLibrary);
    SslApi api = ResolveApi(lib);
    ssl = std::make_unique<Ssl>(std::move(lib), api);
  } catch (const Error& err) {
    throw Unavailable(err.message());
  }
  const SslApi& a = ssl->api;
  BIO_METHOD* method = a.bioMethNew(a.bioNewIndex() | BIO_TYPE_SOURCE_SINK, "zindle socket");
  if (method == nullptr || a.bioMethWrite(method, &BioWrite) != 1 ||
      a.bioMethRead(method, &BioRead) != 1 || a.bioMethCtrl(method, &BioCtrl) != 1) {
    throw Unavailable("cannot set up a socket BIO");
  }
  ssl->socketMethod = method;
  g_ssl.store(ssl.get(), std::memory_order_release);
  return *ssl.release();
}

// The latest OpenSSL error as text, or `fallback` when there is none.
std::string OpenSslText(const SslApi& a, const char* fallback) {
  unsigned long code = a.errGet();
  if (code == 0) return fallback;
  char buffer[256];
  a.errString(code, buffer, sizeof buffer);
  return buffer;
}

SSL_CTX* ContextFor(Ssl& ssl, const std::string& caFile) {
  std::lock_guard lock(ssl.contextsMu);
  if (auto it = ssl.contexts.find(caFile); it != ssl.contexts.end()) return it->second;
  const SslApi& a = ssl.api;
  a.errClear();
  SSL_CTX* ctx = a.ctxNew(a.clientMethod());
  if (ctx == nullptr) {
    throw IoError(IoFault::Reason::kTLS, OpenSslText(a, "cannot create a TLS context"));
  }
  a.ctxCtrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, kTls12, nullptr);
  a.ctxCtrl(ctx, SSL_CTRL_MODE, kReleaseBuffers, nullptr);
  // A server that closes without close_notify ends a close-delimited body;
  // truncation of a sized body is still caught by its length.
  a.ctxSetOptions(ctx, kIgnoreUnexpectedEof);
  a.ctxSetVerify(ctx, SSL_VERIFY_PEER, nullptr);
  a.ctxDefaultPaths(ctx);
  if (!caFile.empty() && a.ctxLoadLocations(ctx, caFile.c_str(), nullptr) != 1) {
    throw IoError(IoFault::Reason::kTLS, "cannot read the CA file " + caFile);
  }
  ssl.contexts.emplace(caFile, ctx);
  return ctx;
}

bool IsAddressLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

void ProbeSsl(const std::string& library) {
  try {
    platform::DynamicLibrary lib = platform::DynamicLibrary::Open(library);
    ResolveApi(lib);
  } catch (const Error& err) {
    throw Unavailable(err.message());
  }
}

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsSession::~TlsSession() {
  // Freeing the SSL object frees its BIO too; no close_notify is sent, as
  // the socket is closed right after.
  state_->api->sslFree(state_->ssl);
}

namespace {

// Waits for what a failed call asked for, or throws what it failed with.
// Returns false when the peer ended the stream.
bool WaitOrThrow(TlsSession::State& s, int rc, const Deadline& deadline, const char* what) {
  const SslApi& a = *s.api;
  switch (a.getError(s.ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      s.socket->Wait(false, deadline);
      return true;
    case SSL_ERROR_WANT_WRITE:
      s.socket->Wait(true, deadline);
      return true;
    case SSL_ERROR_ZERO_RETURN:
      return false;
    default:
      break;
  }
  if (s.ioError) std::rethrow_exception(std::exchange(s.ioError, nullptr));
  throw IoError(IoFault::Reason::kTLS, OpenSslText(a, what));
}

}  // namespace

std::unique_ptr<TlsSession> TlsSession::Start(Socket& socket, const std::string& host,
                                              const std::string& caFile, const Deadline& deadline) {
  Ssl& ssl = LoadedSsl();
  const SslApi& a = ssl.api;
  SSL_CTX* ctx = ContextFor(ssl, caFile);

  auto state = std::make_unique<State>();
  state->api = &a;
  state->socket = &socket;
  a.errClear();
  state->ssl = a.sslNew(ctx);
  if (state->ssl == nullptr) {
    throw IoError(IoFault::Reason::kTLS, OpenSslText(a, "cannot create a TLS session"));
  }
  std::unique_ptr<TlsSession> session(new TlsSession(std::move(state)));
  State& s = *session->state_;

  BIO* bio = a.bioNew(ssl.socketMethod);
  if (bio == nullptr) throw IoError(IoFault::Reason::kTLS, OpenSslText(a, "cannot create a BIO"));
  a.bioSetData(bio, &s);
  a.bioSetInit(bio, 1);
  a.setBio(s.ssl, bio, bio);

  if (a.setHost(s.ssl, host.c_str()) != 1) {
    throw IoError(IoFault::Reason::kTLS, "cannot check the certificate against " + host);
  }
  if (!IsAddressLiteral(host)) {
    a.ctrl(s.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  }
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  a.setAlpn(s.ssl, kAlpn, sizeof kAlpn);

  for (;;) {
    a.errClear();
    int rc = a.connect(s.ssl);
    if (rc == 1) break;
    int error = a.getError(s.ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      s.socket->Wait(error == SSL_ERROR_WANT_WRITE, deadline);
      continue;
    }
    long verify = a.verifyResult(s.ssl);
    if (verify != X509_V_OK) {
      throw IoError(IoFault::Reason::kTLSTrust, a.verifyText(verify));
    }
    if (s.ioError) std::rethrow_exception(std::exchange(s.ioError, nullptr));
    throw IoError(IoFault::Reason::kTLS, OpenSslText(a, "the server ended the handshake"));
  }
  return session;
}

std::size_t TlsSession::Read(char* data, std::size_t size, const Deadline& deadline) {
  State& s = *state_;
  int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  for (;;) {
    s.api->errClear();
    int rc = s.api->read(s.ssl, data, want);
    if (rc > 0) return static_cast<std::size_t>(rc);
    if (!WaitOrThrow(s, rc, deadline, "TLS read failed")) return 0;
  }
}

void TlsSession::WriteAll(std::string_view data, const Deadline& deadline) {
  State& s = *state_;
  while (!data.empty()) {
    int want = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    s.api->errClear();
    int rc = s.api->write(s.ssl, data.data(), want);
    if (rc > 0) {
      data.remove_prefix(static_cast<std::size_t>(rc));
      continue;
    }
    if (!WaitOrThrow(s, rc, deadline, "TLS write failed")) {
      throw IoError(IoFault::Reason::kTLS, "the server closed the TLS session");
    }
  }
}

}  // namespace zindle::http::detail
