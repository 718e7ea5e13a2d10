// The libcurl functions this module calls, loaded at run time. Internal to
// the http module; only its own sources and tests include it.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/dynlib.h"

namespace zindle::http::detail {

// Entry points of a loaded libcurl. The library stays loaded for the rest
// of the process once `Curl` has succeeded.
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
};

// The process's libcurl ("libcurl.so.4"), loaded and globally initialised
// on the first call, exactly once even when many threads ask at the same
// time. Throws zindle::Error (a kOther TransportError) when it cannot be
// loaded or initialised; a later call tries again.
const CurlApi& Curl();

// A libcurl opened by `LoadCurl`: the entry points stay valid while the
// library object lives.
struct LoadedCurl {
  platform::DynamicLibrary library;
  CurlApi api;
};

// Opens the named library and resolves the entry points, without
// initialising libcurl. Throws zindle::Error (kOther) naming what is
// missing. `Curl` uses it; tests call it with a name that does not exist.
LoadedCurl LoadCurl(const std::string& library);

}  // namespace zindle::http::detail
