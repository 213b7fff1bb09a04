#include "runtime/system/memory_reuse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system/subprocess.h"
#include "testing/scoped_env.h"

namespace quiltra::runtime {
namespace {

constexpr const char* DYNAMIC_LOADER = "/lib64/ld-linux-x86-64.so.2";

// The value the C library's loader reads for `tunable` from the environment entry.
std::string tunable_seen_by_the_loader(const std::string& entry, const std::string& tunable) {
  const std::vector<std::string> argv{"/usr/bin/env", entry, DYNAMIC_LOADER, "--list-tunables"};
  const ProgramOutput out = run_program(argv);
  const auto at = out.stdout_text.find(tunable + ": ");
  if (at == std::string::npos) return "missing";
  const auto start = at + tunable.size() + 2;
  return out.stdout_text.substr(start, out.stdout_text.find(' ', start) - start);
}

TEST(HugePageHeap, TheLoaderReadsItAndInheritedSettingsStillHold) {
  if (!std::filesystem::exists(DYNAMIC_LOADER)) GTEST_SKIP() << "no x86-64 glibc loader";
  struct Case {
    const char* inherited;  // this process's GLIBC_TUNABLES, or none
    const char* tunable;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.hugetlb", "0x1"},
      {"", "glibc.malloc.hugetlb", "0x1"},
      {"glibc.malloc.top_pad=4096", "glibc.malloc.hugetlb", "0x1"},
      {"glibc.malloc.top_pad=4096", "glibc.malloc.top_pad", "0x1000"},
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb", "0x0"},  // a user's choice wins
  };
  for (const Case& c : cases) {
    const test_helpers::ScopedEnv inherited(
        "GLIBC_TUNABLES",
        c.inherited != nullptr ? std::optional<std::string>(c.inherited) : std::nullopt);
    EXPECT_EQ(tunable_seen_by_the_loader(huge_page_heap_environment_entry(), c.tunable), c.expected)
        << "inherited: " << (c.inherited != nullptr ? c.inherited : "(none)");
  }
}

long resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// Eight threads, each with a heap arena of its own, allocate and free 48 MiB each: under every
// arena's own trim threshold, so all of it stays with the process until the release.
TEST(FreedMemoryRelease, MemoryFreedInManyArenasGoesBackOnceItPassesTheBound) {
  keep_freed_memory_for_reuse();
  release_freed_memory_beyond_reuse();  // a floor from what the process holds now
  const long before = resident_bytes();
  constexpr int THREADS = 8;
  constexpr std::size_t BLOCKS = 48;
  constexpr std::size_t BLOCK_BYTES = 1024 * 1024;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t i = 0; i < BLOCKS; ++i) {
        blocks.emplace_back(new char[BLOCK_BYTES]);
        std::memset(blocks.back().get(), 1, BLOCK_BYTES);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const long kept = resident_bytes() - before;
  ASSERT_GT(kept, 256L << 20) << "the arenas handed their memory back by themselves";
  release_freed_memory_beyond_reuse();
  EXPECT_LT(resident_bytes() - before, 64L << 20);
}

}  // namespace
}  // namespace quiltra::runtime
