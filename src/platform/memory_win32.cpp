#include "platform/memory.h"

namespace zindle::platform {

// The Windows heap tunes itself (the low-fragmentation heap); it offers no
// thresholds of this kind.
void TuneAllocator(const AllocatorTuning& tuning) {
  (void)tuning;
}

}  // namespace zindle::platform
