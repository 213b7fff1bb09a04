/*
 * Wraps the Linux futex calls for words shared between processes. Waiters pass the value they last
 * saw, and the kernel refuses to sleep if the word has already changed, which closes the gap
 * between looking and sleeping. Results are not reported, so callers loop around their own
 * condition.
 */
#include "runtime/ipc/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <thread>

#include "runtime/errors.h"

namespace quiltra::runtime {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

namespace {

timespec to_timespec(std::chrono::nanoseconds duration) {
  // Negative durations, as from a deadline already past, become zero because the kernel rejects a
  // negative timespec. 1.5 s becomes {1, 500000000}.
  const auto ns = std::max<std::int64_t>(0, duration.count());
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::optional<std::chrono::nanoseconds> timeout) {
  // FUTEX_WAIT takes a relative timeout, unlike the vectored call below.
  timespec ts{};
  if (timeout) ts = to_timespec(*timeout);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected,
            timeout ? &ts : nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

std::atomic<std::uint32_t>& counter_futex_word(std::byte* counter) {
  // On a little-endian machine a counter of 2^32 + 5 keeps the 5 in its first four bytes, the ones
  // the returned word covers.
  static_assert(std::endian::native == std::endian::little, "the low word comes first");
  if (reinterpret_cast<std::uintptr_t>(counter) % alignof(std::atomic<std::uint32_t>) != 0) {
    throw TypeError("A futex word must be aligned to 4 bytes");
  }
  return *std::launder(reinterpret_cast<std::atomic<std::uint32_t>*>(counter));
}

void futex_wait_any(std::span<const FutexWaiter> waiters,
                    std::optional<std::chrono::nanoseconds> timeout) {
  if (waiters.size() > FUTEX_WAIT_ANY_MAX) throw ValueError("Too many words to wait on");
  if (waiters.empty()) {
    if (timeout) std::this_thread::sleep_for(*timeout);
    return;
  }
  // A single word needs no vectored wait, so this path also sleeps properly where that call is
  // refused.
  if (waiters.size() == 1) {
    futex_wait(*waiters.front().word, waiters.front().expected, timeout);
    return;
  }
  // Zeroed because the kernel requires the reserved field of each entry to be 0.
  std::array<futex_waitv, FUTEX_WAIT_ANY_MAX> vector{};
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    vector[i].val = waiters[i].expected;
    vector[i].uaddr = reinterpret_cast<std::uintptr_t>(waiters[i].word);
    vector[i].flags = FUTEX_32;
  }
  // The vectored wait takes an absolute deadline on the given clock.
  timespec deadline{};
  if (timeout) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // At 10.2 s on the clock, a timeout of 0.5 s gives a deadline of 10.7 s.
    const auto at = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) +
                    std::max(std::chrono::nanoseconds(0), *timeout);
    deadline = to_timespec(at);
  }
  const long result = ::syscall(SYS_futex_waitv, vector.data(), waiters.size(), 0,
                                timeout ? &deadline : nullptr, CLOCK_MONOTONIC);
  // Woken, a word had already changed, timed out or interrupted: the caller looks again. Any other
  // answer refuses the vectored wait itself (ENOSYS before Linux 5.16, EPERM from a seccomp filter
  // without it, EINVAL, ...): returning at once would make every caller's loop spin, so sleep.
  if (result == -1 && errno != EAGAIN && errno != ETIMEDOUT && errno != EINTR) {
    // A timeout of 0.2 ms sleeps 0.2 ms here, while one of 5 s is cut to 1 ms.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
        timeout.value_or(VECTORED_WAIT_FALLBACK_SLEEP), VECTORED_WAIT_FALLBACK_SLEEP));
  }
}

}  // namespace quiltra::runtime
