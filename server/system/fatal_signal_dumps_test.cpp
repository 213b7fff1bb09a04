// A process that dies of a fatal signal writes its stacks first: the failing thread's, then every
// other thread's, also when the failure is a stack overflow.

#include "server/system/fatal_signal_dumps.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace quiltra::server {
namespace {

// Recursion the compiler cannot turn into a loop: each level keeps a buffer alive past its call.
// Endless on purpose (it overflows the stack), so GCC's warning of it is silenced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int overflow_stack(int level) {
  volatile char buffer[1024];
  buffer[0] = static_cast<char>(level);
  return overflow_stack(level + 1) + buffer[0];
}
#pragma GCC diagnostic pop

// Starts a named thread that waits, so the dump has another thread to write, then fails.
void fail_beside_a_waiting_thread(void (*fail)()) {
  enable_fatal_signal_dumps();
  std::mutex mutex;
  std::condition_variable never;
  std::atomic<bool> started = false;
  std::thread waiting([&] {
    ::pthread_setname_np(::pthread_self(), "dump-bystander");
    started = true;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
  });
  while (!started) std::this_thread::yield();
  fail();
  waiting.join();
}

struct FatalCase {
  std::string name;
  void (*fail)();
  int signal;
  std::string heading;
};

void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

class FatalSignalDumpTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalSignalDumpTest, EveryThreadsStackIsWrittenBeforeTheProcessDies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer handles these signals itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto& c = GetParam();
  EXPECT_EXIT(fail_beside_a_waiting_thread(c.fail), ::testing::KilledBySignal(c.signal),
              "Fatal error: " + c.heading +
                  "\n\nCurrent thread [0-9]+ \\([^)]*\\) \\(most recent call first\\):\n.*"
                  "\nThread [0-9]+ \\(dump-bystander\\) \\(most recent call first\\):\n");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FatalSignalDumpTest,
    ::testing::Values(FatalCase{"StackOverflow", [] { std::exit(overflow_stack(0)); }, SIGSEGV,
                                "Segmentation fault"},
                      FatalCase{"Abort", [] { std::abort(); }, SIGABRT, "Aborted"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quiltra::server
