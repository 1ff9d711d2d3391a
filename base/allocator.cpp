#include "base/allocator.h"

#include <malloc.h>

namespace corvanta::allocator {

void keep_freed_memory() {
  // Setting either threshold turns the adaptive ones off, so both are set.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace corvanta::allocator
