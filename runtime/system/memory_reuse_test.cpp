#include "runtime/system/memory_reuse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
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

}  // namespace
}  // namespace quiltra::runtime
