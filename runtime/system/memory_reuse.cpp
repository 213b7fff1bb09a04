#include "runtime/system/memory_reuse.h"

#include <malloc.h>

#include <cstdlib>

namespace quiltra::runtime {

void keep_freed_memory_for_reuse() {
  // Fixing the mapping threshold also ends the C library's adjustment of both values.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);  // the largest it accepts
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

std::string huge_page_heap_environment_entry() {
  std::string entry = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
  // Of two settings of one tunable the later holds.
  if (const char* inherited = std::getenv("GLIBC_TUNABLES"); inherited != nullptr && *inherited) {
    entry.append(":").append(inherited);
  }
  return entry;
}

}  // namespace quiltra::runtime
