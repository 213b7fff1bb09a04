#include "runtime/system/usable_processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <thread>

namespace quiltra::runtime {
namespace {

TEST(UsableProcessors, CpuMaxQuotaOverPeriodRoundedUp) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> processors;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000", 2u},
      {"50000 100000\n", 1u},
      {"1 100000", 1u},
      {"600000 100000\n", 6u},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_processors(c.text), c.processors) << c.text;
}

// Affinity is per thread on Linux: a thread confined to two processors is told two (or fewer
// where this machine's control group allows less), whatever the machine has.
TEST(UsableProcessors, FollowTheThreadsAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "a single processor: nothing to narrow from";
  // Two where there are more, one on a two-processor machine: fewer than the process may use.
  const int kept = CPU_COUNT(&allowed) > 2 ? 2 : 1;
  const unsigned everything = usable_processors();
  EXPECT_LE(everything, static_cast<unsigned>(CPU_COUNT(&allowed)));

  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < kept; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(fewer), &fewer), 0);
    narrowed = usable_processors();
  }).join();
  EXPECT_EQ(narrowed, std::min(static_cast<unsigned>(kept), everything));
  EXPECT_EQ(usable_processors(), everything);  // the test's own thread keeps its mask
}

}  // namespace
}  // namespace quiltra::runtime
