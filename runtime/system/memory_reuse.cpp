#include "runtime/system/memory_reuse.h"

#include <malloc.h>

namespace quiltra::runtime {

void keep_freed_memory_for_reuse() {
  // Fixing the mapping threshold also ends the C library's adjustment of both values.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);  // the largest it accepts
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

}  // namespace quiltra::runtime
