#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>

namespace zindle::platform {

void TuneAllocator(const AllocatorTuning& tuning) {
#if defined(__GLIBC__)
  auto clamp = [](std::size_t v) { return static_cast<int>(v > INT_MAX ? INT_MAX : v); };
  // Setting either threshold also stops glibc from moving them on its own.
  if (tuning.mapThreshold > 0) mallopt(M_MMAP_THRESHOLD, clamp(tuning.mapThreshold));
  if (tuning.trimThreshold > 0) mallopt(M_TRIM_THRESHOLD, clamp(tuning.trimThreshold));
  if (tuning.maxArenas > 0) mallopt(M_ARENA_MAX, tuning.maxArenas);
#else
  (void)tuning;
#endif
}

}  // namespace zindle::platform
