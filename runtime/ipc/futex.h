#pragma once
// Waiting on 32-bit words in shared memory across processes (Linux futex, not process-private).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quiltra::runtime {

// Sleeps while `word` holds `expected`, at most `timeout` (forever when empty). Spurious wake-ups
// are possible: callers re-check their condition.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::optional<std::chrono::nanoseconds> timeout);
void futex_wake_all(std::atomic<std::uint32_t>& word);

// The futex word of a 64-bit (or 32-bit) counter in shared memory: its low 32 bits, which change
// with every change of the counter short of 2^32 steps. A reader that saw the counter sleeps on it
// until the writer, after changing the counter, wakes the word. TypeError unless `counter` is
// aligned to 4 bytes.
std::atomic<std::uint32_t>& counter_futex_word(std::byte* counter);

// One word of a wait on several: sleep while it holds `expected`.
struct FutexWaiter {
  std::atomic<std::uint32_t>* word;
  std::uint32_t expected;
};
inline constexpr std::size_t FUTEX_WAIT_ANY_MAX = 128;

// Sleeps while every word holds its expected value, until one of them is woken, at most `timeout`
// (forever when empty). Spurious wake-ups are possible. At most FUTEX_WAIT_ANY_MAX words. Where
// the vectored wait is refused (a kernel before Linux 5.16, a seccomp filter that denies it) it
// sleeps at most VECTORED_WAIT_FALLBACK_SLEEP, so callers that re-check in a loop still work, as a
// poll, never as a spin.
inline constexpr std::chrono::milliseconds VECTORED_WAIT_FALLBACK_SLEEP{1};
void futex_wait_any(std::span<const FutexWaiter> waiters,
                    std::optional<std::chrono::nanoseconds> timeout);

}  // namespace quiltra::runtime
