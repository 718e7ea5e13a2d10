/*
 * Checks a sign-in URL and passes the handler's command line to a process starter, either the
 * platform's own or a replacement. The replacement is shared by the whole process and guarded by
 * one mutex.
 */
#include <mutex>
#include <optional>
#include <utility>

#include "auth/browser.h"
#include "exits/error.h"
#include "http/url.h"
#include "platform/process.h"
#include "util/quote.h"

namespace zindle::auth {

namespace {

using Starter = std::function<void(const std::vector<std::string>&)>;

std::mutex& starterMutex() {
  static std::mutex mu;
  return mu;
}

Starter& starterSlot() {
  static Starter slot;
  return slot;
}

Starter currentStarter() {
  // Returns a copy, so the lock is released before the starter runs and a starter may itself call
  // SetBrowserStarter without a deadlock.
  std::lock_guard lock(starterMutex());
  if (starterSlot()) return starterSlot();
  return [](const std::vector<std::string>& argv) { platform::StartDetached(argv); };
}

}  // namespace

void SetBrowserStarter(Starter start) {
  std::lock_guard lock(starterMutex());
  starterSlot() = std::move(start);
}

void openBrowser(const std::string& url) {
  // ParseUrl lower-cases the scheme, so "HTTPS://..." is accepted as well.
  const std::optional<http::Url> parsed = http::ParseUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    throw Error("refusing to open " + util::Quote(url) + ": not an http(s) URL");
  }
  currentStarter()(detail::HandlerCommand(parsed->ToString()));
}

}  // namespace zindle::auth
