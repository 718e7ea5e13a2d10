#include "http/curl_api.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "exits/error.h"
#include "http/http.h"
#include "platform/dynlib.h"

namespace zindle::http::detail {

namespace {

Error Unavailable(const std::string& why) {
  return Error("libcurl is not available (" + why +
                   "); install libcurl 4 (Debian and Ubuntu: the libcurl4 package)",
               std::make_shared<TransportError>(TransportError::Kind::kOther, 0));
}

// Set once and never freed: libcurl must stay mapped until the process
// ends, because clients destroyed during static destruction still call it.
// Read without the lock once set; `g_loadMu` serialises the loading.
std::atomic<LoadedCurl*> g_loaded{nullptr};
std::mutex g_loadMu;
std::atomic<bool> g_exiting{false};

void MarkExiting() {
  g_exiting.store(true, std::memory_order_release);
}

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
    api.shareInit = lib.Function<decltype(api.shareInit)>("curl_share_init");
    api.shareSetopt = lib.Function<decltype(api.shareSetopt)>("curl_share_setopt");
    api.shareCleanup = lib.Function<decltype(api.shareCleanup)>("curl_share_cleanup");
    return LoadedCurl{std::move(lib), api};
  } catch (const Error& err) {
    // Out of descriptors, the library may well be there but this machine
    // could not load it just now: a local failure, and the next request
    // tries again.
    const auto* failed = Find<platform::LoadFailed>(err);
    if (failed != nullptr && failed->why() == platform::LoadFailed::Why::kNoResources) {
      throw Error(failed->systemText(),
                  std::make_shared<TransportError>(TransportError::Kind::kLocal, 0));
    }
    throw Unavailable(err.message());
  }
}

const CurlApi& Curl() {
  if (LoadedCurl* loaded = g_loaded.load(std::memory_order_acquire)) return loaded->api;
  // A mutex and an explicit state rather than std::call_once: the loader
  // throws (no libcurl, no free descriptor), and an exception leaving
  // call_once is not survived everywhere. ThreadSanitizer's pthread_once
  // and libstdc++'s call_once on mingw-w64 and macOS leave the flag locked,
  // so the next request would wait for ever instead of trying again.
  std::lock_guard lock(g_loadMu);
  if (LoadedCurl* loaded = g_loaded.load(std::memory_order_relaxed)) return loaded->api;
  auto loaded = std::make_unique<LoadedCurl>(LoadCurl(CurlLibraryName()));
  CURLcode rc = loaded->api.globalInit(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    throw Unavailable(std::string("curl_global_init: ") + loaded->api.easyStrerror(rc));
  }
  // After curl_global_init, so it runs before the clean-up OpenSSL has
  // just registered (atexit handlers run in reverse order).
  std::atexit(MarkExiting);
  g_loaded.store(loaded.release(), std::memory_order_release);
  return g_loaded.load(std::memory_order_relaxed)->api;
}

bool ProcessExiting() {
  return g_exiting.load(std::memory_order_acquire);
}

}  // namespace zindle::http::detail
