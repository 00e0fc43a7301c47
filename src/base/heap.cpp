/*
 * Fixes glibc's mmap threshold at 1 MiB and its trim threshold at 32 MiB.
 */
#include "base/heap.hpp"

#include <malloc.h>

namespace wendrift {

void keepRequestBuffersInTheHeap() {
  constexpr int kMmapThreshold = 1 << 20;
  constexpr int kTrimThreshold = 32 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace wendrift
