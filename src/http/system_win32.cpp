// What the libcurl client needs to know of a Windows system.
#include <winsock2.h>

#include <cerrno>

#include "http/curl_api.h"

namespace zindle::http::detail {

// Not loaded on Windows (libcurl is linked); the name of its DLL all the
// same, for messages.
const char* CurlLibraryName() {
  return "libcurl-4.dll";
}

// Schannel verifies against Windows' certificate store, which has no
// hashed folder; a bundle named by CURL_CA_BUNDLE or SSL_CERT_FILE is
// still used when set.
std::optional<std::string> HashedCAFolder() {
  return std::nullopt;
}

long PosixConnectErrno(long osErrno) {
  switch (osErrno) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    default:
      return osErrno;
  }
}

}  // namespace zindle::http::detail
