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

// Eight threads, each with a heap arena of its own, allocate and free 48 MiB each (the growing list
// of blocks leaves small chunks between them): under every arena's own trim threshold, so all of it
// stays with the process, unless each thread releases it.
TEST(FreeHeapRelease, WhatThreadsFreedGoesBackWhenEachReleases) {
  keep_freed_memory_for_reuse();
  const long before = resident_bytes();
  auto burst = [](bool release) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([release] {
        {
          std::vector<std::unique_ptr<char[]>> blocks;
          for (int i = 0; i < 48; ++i) {
            blocks.emplace_back(new char[1024 * 1024]);
            std::memset(blocks.back().get(), 1, 1024 * 1024);
          }
        }
        if (release) release_free_heap_memory();
      });
    }
    for (auto& thread : threads) thread.join();
  };
  burst(false);
  ASSERT_GT(resident_bytes() - before, 256L << 20)
      << "the arenas handed their memory back by themselves";
  burst(true);  // new threads take the same arenas up again
  EXPECT_LT(resident_bytes() - before, 64L << 20);
}

}  // namespace
}  // namespace quiltra::runtime
