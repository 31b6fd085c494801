#include "base/runtime/allocator.h"

#include <malloc.h>

namespace runtime {

void fix_mmap_threshold() {
  // Setting the threshold also turns off glibc's raising of it (and of the trim threshold) after large frees.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

}  // namespace runtime
