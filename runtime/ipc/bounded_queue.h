#pragma once
// A bounded queue between the threads of one process: put_nowait drops when full, get waits at most
// its timeout.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quiltra::runtime {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t maxsize) : maxsize_(maxsize) {}

  // False when full: the item is dropped.
  bool put_nowait(T item) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= maxsize_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  std::optional<T> get_nowait() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  std::optional<T> get(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    return pop();
  }

  std::size_t qsize() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t maxsize() const { return maxsize_; }

 private:
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t maxsize_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace quiltra::runtime
