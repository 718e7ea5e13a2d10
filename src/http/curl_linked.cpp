// libcurl linked into the program: the Windows build (a static libcurl
// built for it with Schannel) and the portable Linux programs
// (ZINDLE_LINKED_CURL: a static libcurl with OpenSSL). The same entry
// points as the loaded form, so the client's code is one; only their
// source differs.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "exits/error.h"
#include "http/curl_api.h"
#include "http/http.h"

namespace zindle::http::detail {

namespace {

std::atomic<bool> g_exiting{false};

void MarkExiting() {
  g_exiting.store(true, std::memory_order_release);
}

CurlApi LinkedApi() {
  CurlApi api{};
  api.globalInit = curl_global_init;
  api.easyInit = curl_easy_init;
  api.easyCleanup = curl_easy_cleanup;
  api.easyReset = curl_easy_reset;
  api.easySetopt = curl_easy_setopt;
  api.easyPerform = curl_easy_perform;
  api.easyGetinfo = curl_easy_getinfo;
  api.easyStrerror = curl_easy_strerror;
  api.slistAppend = curl_slist_append;
  api.slistFreeAll = curl_slist_free_all;
  api.shareInit = curl_share_init;
  api.shareSetopt = curl_share_setopt;
  api.shareCleanup = curl_share_cleanup;
  return api;
}

Error Unavailable(const std::string& why) {
  return Error("libcurl is not available (" + why + ")",
               std::make_shared<TransportError>(TransportError::Kind::kOther, 0));
}

}  // namespace

LoadedCurl LoadCurl(const std::string& library) {
  throw Unavailable("this build links libcurl and loads no " + library);
}

const CurlApi& Curl() {
  static const CurlApi api = LinkedApi();
  // A failed initialisation is tried again at the next request.
  static std::mutex mu;
  static bool ready = false;
  std::lock_guard lock(mu);
  if (!ready) {
    const CURLcode rc = api.globalInit(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      throw Unavailable(std::string("curl_global_init: ") + api.easyStrerror(rc));
    }
    std::atexit(MarkExiting);
    ready = true;
  }
  return api;
}

bool ProcessExiting() {
  return g_exiting.load(std::memory_order_acquire);
}

}  // namespace zindle::http::detail
