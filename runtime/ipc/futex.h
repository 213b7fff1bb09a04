#pragma once
// Waiting on a 32-bit word in shared memory across processes (Linux futex, not process-private).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quiltra::runtime {

// Sleeps while `word` holds `expected`, at most `timeout` (forever when empty). Spurious wake-ups
// are possible: callers re-check their condition.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::optional<std::chrono::nanoseconds> timeout);
void futex_wake_all(std::atomic<std::uint32_t>& word);

}  // namespace quiltra::runtime
