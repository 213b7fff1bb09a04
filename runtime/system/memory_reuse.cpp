#include "runtime/system/memory_reuse.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace quiltra::runtime {
namespace {

constexpr std::size_t FREED_MEMORY_KEPT_BYTES = 256 * 1024 * 1024;

}  // namespace

void keep_freed_memory_for_reuse() {
  // Fixing the mapping threshold also ends the C library's adjustment of both values.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);  // the largest it accepts
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(FREED_MEMORY_KEPT_BYTES));
}

void release_freed_memory_beyond_reuse() {
  // Free chunks whose pages were handed back still count as free, and small ones between used
  // chunks cannot be handed back: what the last release left is the floor, so that a heap that
  // stays fragmented is not walked after every job.
  static std::atomic<std::size_t> free_after_release{0};
  if (::mallinfo2().fordblks < free_after_release.load() + FREED_MEMORY_KEPT_BYTES) return;
  ::malloc_trim(0);
  free_after_release.store(::mallinfo2().fordblks);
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
