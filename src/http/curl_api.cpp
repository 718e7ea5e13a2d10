#include "http/curl_api.h"

#include <memory>
#include <mutex>

#include "exits/error.h"
#include "http/http.h"
#include "platform/dynlib.h"

namespace zindle::http::detail {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

Error Unavailable(const std::string& why) {
  return Error("libcurl is not available (" + why +
                   "); install libcurl 4 (Debian and Ubuntu: the libcurl4 package)",
               std::make_shared<TransportError>(TransportError::Kind::kOther, 0));
}

// Set once and never freed: libcurl must stay mapped until the process
// ends, because clients destroyed during static destruction still call it.
LoadedCurl* g_loaded = nullptr;
std::once_flag g_once;

}  // namespace

LoadedCurl LoadCurl(const std::string& library) {
  try {
    platform::DynamicLibrary lib = platform::DynamicLibrary::Open(library);
    CurlApi api{};
    api.globalInit = lib.Function<decltype(api.globalInit)>("curl_global_init");
    api.easyInit = lib.Function<decltype(api.easyInit)>("curl_easy_init");
    api.easyCleanup = lib.Function<decltype(api.easyCleanup)>("curl_easy_cleanup");
    api.easyReset = lib.Function<decltype(api.easyReset)>("curl_easy_reset");
    api.easySetopt = lib.Function<decltype(api.easySetopt)>("curl_easy_setopt");
    api.easyPerform = lib.Function<decltype(api.easyPerform)>("curl_easy_perform");
    api.easyGetinfo = lib.Function<decltype(api.easyGetinfo)>("curl_easy_getinfo");
    api.easyStrerror = lib.Function<decltype(api.easyStrerror)>("curl_easy_strerror");
    api.slistAppend = lib.Function<decltype(api.slistAppend)>("curl_slist_append");
    api.slistFreeAll = lib.Function<decltype(api.slistFreeAll)>("curl_slist_free_all");
    return LoadedCurl{std::move(lib), api};
  } catch (const Error& err) {
    throw Unavailable(err.message());
  }
}

const CurlApi& Curl() {
  // call_once runs the loader once; when it throws, the flag stays unset
  // and the next request tries again.
  std::call_once(g_once, [] {
    auto loaded = std::make_unique<LoadedCurl>(LoadCurl(kLibrary));
    CURLcode rc = loaded->api.globalInit(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      throw Unavailable(std::string("curl_global_init: ") + loaded->api.easyStrerror(rc));
    }
    g_loaded = loaded.release();
  });
  return g_loaded->api;
}

}  // namespace zindle::http::detail
