#include "platform/proc/alloc.h"

#include <malloc.h>

namespace platform::proc {

namespace {

// Blocks below this come from the heap: above the largest stream message (10 MB).
constexpr int kMmapThreshold = 16 << 20;
// Free memory at the top of a heap is given back once it exceeds this.
constexpr int kTrimThreshold = 32 << 20;

}  // namespace

void TuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

}  // namespace platform::proc
