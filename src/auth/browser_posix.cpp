/*
 * Builds the argument list that opens a URL through xdg-open.
 */
#include "auth/browser.h"

namespace zindle::auth::detail {

std::vector<std::string> HandlerCommand(const std::string& url) {
  return {"xdg-open", url};
}

}  // namespace zindle::auth::detail
