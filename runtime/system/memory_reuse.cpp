#include "runtime/system/memory_reuse.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>

namespace quiltra::runtime {
namespace {

constexpr std::size_t FREED_MEMORY_KEPT_BYTES = 256 * 1024 * 1024;
// Above the size whose release makes an arena trim itself (64 KiB), below the mapping threshold.
constexpr std::size_t TRIM_PROBE_BYTES = 128 * 1024;

}  // namespace

void keep_freed_memory_for_reuse() {
  // Fixing the mapping threshold also ends the C library's adjustment of both values.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);  // the largest it accepts
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(FREED_MEMORY_KEPT_BYTES));
}

void release_free_heap_memory() {
  // malloc_trim hands back free pages between used chunks, but leaves the free end of a thread's
  // arena alone: the arena gives that back when a large chunk is freed into it while its free end
  // passes the threshold. A probe freed under a threshold of nothing does so for the calling
  // thread's arena; the lock keeps another thread from restoring the threshold in between.
  static std::mutex release_mutex;
  {
    std::lock_guard lock(release_mutex);
    ::mallopt(M_TRIM_THRESHOLD, 0);
    void* volatile probe = ::malloc(TRIM_PROBE_BYTES);  // volatile: the pair is not optimised away
    ::free(probe);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(FREED_MEMORY_KEPT_BYTES));
  }
  ::malloc_trim(0);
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
