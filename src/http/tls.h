// TLS for https connections, over OpenSSL's libssl loaded at run time on
// the first https connection (plain-http runs never load it). Internal to
// the http module; only its own sources and tests include it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/socket.h"

namespace zindle::http::detail {

struct SslApi;

// Checks that the named library can serve as libssl: opens it and resolves
// every entry point this module uses, without keeping it. Throws
// zindle::Error (a kOther TransportError) naming what is missing; the
// first https request throws the same error for the real libssl.
void ProbeSsl(const std::string& library);

// A TLS client session over a connected socket. The socket must outlive
// the session.
class TlsSession {
 public:
  // Runs the handshake with `host` (a name or an address literal without
  // brackets): SNI for names, the certificate checked against the system's
  // trusted CAs (plus those in `caFile` when not empty) and against the
  // host. Throws IoFault errors: kTLSTrust when the certificate is refused,
  // kTLS for any other handshake failure, kTimedOut at the deadline; and a
  // kOther TransportError when libssl cannot be loaded.
  static std::unique_ptr<TlsSession> Start(Socket& socket, const std::string& host,
                                           const std::string& caFile, const Deadline& deadline);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Reads at least one byte of plain text, up to `size`; 0 at the end of
  // the stream.
  std::size_t Read(char* data, std::size_t size, const Deadline& deadline);
  // Writes all of `data`.
  void WriteAll(std::string_view data, const Deadline& deadline);

  struct State;  // the SSL object and the socket adapter it writes through

 private:
  explicit TlsSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zindle::http::detail
