// libcurl, loaded at run time, and move-only owners of its handles.
// Internal to the http module; only its own sources and tests include it.
//
// The library is opened with dlopen on the first request rather than
// linked (except on Windows and in the portable Linux programs, which link
// it: curl_linked.cpp): it pulls in some thirty shared libraries (TLS, HTTP/2, IDN,
// Kerberos ...), which commands that make no request, `--version` and
// `--help` above all, must not pay for. Its headers serve only for types
// and prototypes.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/dynlib.h"

namespace zindle::http::detail {

// Entry points of a loaded libcurl.
struct CurlApi {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL* handle);
  void (*easyReset)(CURL* handle);
  CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL* handle);
  CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easyStrerror)(CURLcode code);
  curl_slist* (*slistAppend)(curl_slist* list, const char* text);
  void (*slistFreeAll)(curl_slist* list);
  CURLSH* (*shareInit)();
  CURLSHcode (*shareSetopt)(CURLSH* share, CURLSHoption option, ...);
  CURLSHcode (*shareCleanup)(CURLSH* share);
};

// The process's libcurl, loaded and globally initialised on the first
// call, exactly once even when many threads ask at the same time; it stays
// loaded until the process ends. Throws zindle::Error (a kOther
// TransportError) when it cannot be loaded or initialised; a later call
// tries again.
const CurlApi& Curl();

// A libcurl opened by `LoadCurl`: the entry points stay valid while the
// library object lives.
struct LoadedCurl {
  platform::DynamicLibrary library;
  CurlApi api;
};

// Opens the named library and resolves the entry points, without
// initialising libcurl. Throws zindle::Error (kOther) naming what is
// missing. `Curl` uses it; tests call it with names that do not fit.
LoadedCurl LoadCurl(const std::string& library);

// Whether the process has begun to exit. Set by a handler that `Curl`
// registers with atexit right after libcurl has initialised OpenSSL, so it
// runs before OpenSSL's own clean-up: clients that are destroyed later
// (statics made before the first request) must then leave their
// connections to the system instead of shutting TLS down through a library
// that is already torn down. Such handles are kept in a list that stays
// reachable, so leak checkers do not count them as lost.
bool ProcessExiting();

// ---------------------------------------------------------------- handles

// Owns one easy handle (a transfer and the connections it keeps).
class EasyHandle {
 public:
  // A new handle. Throws zindle::Error (kLocal) when libcurl cannot make one.
  explicit EasyHandle(const CurlApi& api);
  EasyHandle(EasyHandle&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  EasyHandle& operator=(EasyHandle&& other) noexcept;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle();

  CURL* get() const { return handle_; }

 private:
  const CurlApi* api_;
  CURL* handle_;
};

// Owns a share handle: caches that several easy handles use together.
class ShareHandle {
 public:
  explicit ShareHandle(const CurlApi& api);
  ShareHandle(ShareHandle&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  ShareHandle& operator=(ShareHandle&& other) noexcept;
  ShareHandle(const ShareHandle&) = delete;
  ShareHandle& operator=(const ShareHandle&) = delete;
  // Every easy handle using it must be gone first.
  ~ShareHandle();

  CURLSH* get() const { return handle_; }

 private:
  const CurlApi* api_;
  CURLSH* handle_;
};

// Owns a list of strings (header lines, connect-to entries).
class StringList {
 public:
  explicit StringList(const CurlApi& api) : api_(&api) {}
  StringList(StringList&& other) noexcept
      : api_(other.api_), list_(std::exchange(other.list_, nullptr)) {}
  StringList& operator=(StringList&& other) noexcept;
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  ~StringList();

  // Appends a copy of `line`; throws std::bad_alloc when libcurl cannot.
  void Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  const CurlApi* api_;
  curl_slist* list_ = nullptr;
};

// ---------------------------------------------------------------- the system

// The file name of libcurl 4 on this system.
const char* CurlLibraryName();

// The system's folder of trusted certificates when it is laid out for
// lookup by subject hash (OpenSSL's c_rehash form), so a handshake reads
// the one or two files it needs instead of the whole bundle; looked up
// once per process. Nothing when the system has no such folder.
std::optional<std::string> HashedCAFolder();

// libcurl's CURLINFO_OS_ERRNO of a failed connection as the POSIX errno of
// the same failure (ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT), so
// the reasons read the same on every system: on Windows libcurl reports
// the Winsock code (WSAECONNREFUSED, …). Other values pass unchanged.
long PosixConnectErrno(long osErrno);

}  // namespace zindle::http::detail
