// Tuning of the C library's memory allocator for one kind of process.
#pragma once

#include <cstddef>

namespace zindle::platform {

struct AllocatorTuning {
  // Blocks at least this large are mapped from the system on their own and
  // returned to it when freed; smaller ones come from the heap.
  std::size_t mapThreshold = 0;
  // Free memory at the top of a heap is returned to the system only above
  // this amount; below it, it is kept for the next allocations.
  std::size_t trimThreshold = 0;
  // Most heaps the threads of the process share (0: the library's default).
  int maxArenas = 0;
};

// Applies the tuning to the whole process; call it before threads start.
// Why: a server that copies large, short-lived buffers on many threads
// would otherwise give every freed megabyte back to the system and fault it
// in again for the next request, and in a virtual machine each such page
// fault is expensive. Fixed thresholds keep that memory for reuse, within a
// bound. Does nothing where the C library offers no such tuning.
void TuneAllocator(const AllocatorTuning& tuning);

}  // namespace zindle::platform
