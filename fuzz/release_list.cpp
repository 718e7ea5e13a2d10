// GitHub's release list: any body is refused with the decoding error or
// gives the newest qualifying version, which is empty or a version that
// `parse` reads; any two version texts compare without a crash, and a
// version compares equal to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exits/error.h"
#include "releases/releases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace releases = zindle::releases;
  try {
    const std::string newest = releases::NewestIn(text);
    if (!newest.empty() && !releases::parse(newest)) std::abort();
  } catch (const zindle::Error& err) {
    if (err.message().rfind("decoding the release list: ", 0) != 0) std::abort();
  }
  // The bytes as two version texts, split at the first newline.
  const std::size_t cut = text.find('\n');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  (void)releases::IsNewer(a, b);
  if (const auto v = releases::parse(a); v && releases::compare(*v, *v) != 0) std::abort();
  return 0;
}
