#include "auth/browser.h"

namespace zindle::auth::detail {

// The shell's own URL opener: the user's default browser, no shell and no
// `start` command in between.
std::vector<std::string> HandlerCommand(const std::string& url) {
  return {"rundll32", "url.dll,FileProtocolHandler", url};
}

}  // namespace zindle::auth::detail
