// libcurl brings its own trust here: the loaded Debian libcurl its
// compiled-in bundle and folder, Schannel on Windows the system's store.
#include "http/ca_search.h"

namespace zindle::http::detail {

std::optional<CALocation> SystemCALocation() {
  return std::nullopt;
}

}  // namespace zindle::http::detail
