// zindled's reading of ISO-8601 times (occurred_at, stored times): any
// text is read or refused, and a time it reads is written back as a time
// it reads to the same second.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zindled/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zindle::zindled::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = ParseIsoTime(text);
  if (!t) return 0;
  if (!std::isfinite(*t)) std::abort();
  // From 1970 to the year 9999 the written form reads back.
  if (*t >= 0 && *t < 253402300799.0) {
    auto again = ParseIsoTime(IsoTime(*t));
    if (!again || std::fabs(*again - *t) > 1.0) std::abort();
  }
  return 0;
}
