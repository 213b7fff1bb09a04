#include "runtime/ipc/futex.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>
#include <ostream>
#include <string>
#include <thread>

namespace quiltra::runtime {
namespace {

using namespace std::chrono_literals;

// Makes the kernel answer the vectored futex wait of the calling thread (only) with `error`, as a
// container's seccomp profile without that call does. False when filters cannot be installed.
bool refuse_vectored_wait_on_this_thread(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex_waitv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct RefusalCase {
  std::string name;
  int error;
  friend void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }
};

class VectoredWaitRefused : public ::testing::TestWithParam<RefusalCase> {};

// What a waiter saw: whether the filter was in place and how a bare vectored wait was answered,
// its loop's passes and how long it ran.
struct WaiterReport {
  bool filtered = false;
  int refusal = 0;
  long passes = 0;
  double milliseconds = 0;
};

// A caller's loop (wait, then look) on two words, on a thread whose vectored waits are refused:
// it must sleep between its looks, not spin, and still end once its word changes.
TEST_P(VectoredWaitRefused, CallersPollInsteadOfSpinningAndStillSeeTheirWord) {
  std::atomic<std::uint32_t> other{0}, awaited{0};
  std::promise<void> armed;
  auto waiter = std::async(std::launch::async, [&] {
    WaiterReport report;
    if (!refuse_vectored_wait_on_this_thread(GetParam().error)) {
      armed.set_value();
      return report;
    }
    report.filtered = true;
    if (::syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC) == -1)
      report.refusal = errno;
    armed.set_value();
    const FutexWaiter words[] = {{&other, 0}, {&awaited, 0}};
    const auto start = std::chrono::steady_clock::now();
    while (awaited.load() == 0) {
      futex_wait_any(words, std::nullopt);
      ++report.passes;
    }
    report.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return report;
  });
  armed.get_future().wait();
  std::this_thread::sleep_for(300ms);  // the stretch whose passes are counted
  awaited.store(1);
  futex_wake_all(awaited);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "the changed word was never seen";
  const WaiterReport report = waiter.get();
  if (!report.filtered) GTEST_SKIP() << "seccomp filters cannot be installed here";
  ASSERT_EQ(report.refusal, GetParam().error);
  // Each pass sleeps about VECTORED_WAIT_FALLBACK_SLEEP (longer on a busy machine); a spinning
  // loop makes hundreds of passes per millisecond.
  EXPECT_LE(static_cast<double>(report.passes), report.milliseconds * 1.5 + 20)
      << report.passes << " passes in " << report.milliseconds << " ms";
}

INSTANTIATE_TEST_SUITE_P(Refusals, VectoredWaitRefused,
                         ::testing::Values(RefusalCase{"NotPermitted", EPERM},
                                           RefusalCase{"InvalidArgument", EINVAL},
                                           RefusalCase{"NoSuchCall", ENOSYS}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quiltra::runtime
