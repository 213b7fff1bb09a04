#pragma once
// A lock for coroutines of one event loop thread: a holder keeps it across its waits, so two
// operations on the same camera groups never interleave. Waiters poll every 10 ms (a waiter that
// is abandoned leaves nothing behind) and the loop keeps serving meanwhile.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/awaitable.hpp>

#include "runtime/utilities/async_waits.h"

namespace quiltra::camera {

class AsyncLock {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->held_ = false;
    }

   private:
    AsyncLock* lock_;
  };

  boost::asio::awaitable<Guard> acquire() {
    while (held_) co_await runtime::await_10ms();
    held_ = true;
    co_return Guard(*this);
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace quiltra::camera
