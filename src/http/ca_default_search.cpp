// The linked libcurl of the portable Linux programs has no CA bundle
// compiled in (it could name only one distribution's), so the system's is
// looked for once per process.
#include "http/ca_search.h"
#include "platform/fs.h"

namespace zindle::http::detail {

std::optional<CALocation> SystemCALocation() {
  static const std::optional<CALocation> found = FindCALocation(
      [](const std::string& path) {
        const platform::PathKind kind = platform::StatPath(path);
        return kind.exists && !kind.dir;
      },
      [](const std::string& path) { return platform::StatPath(path).dir; });
  return found;
}

}  // namespace zindle::http::detail
