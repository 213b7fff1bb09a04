#pragma once
// A bounded queue between the threads of one process: put_nowait drops when full, get waits at most
// its timeout. Waiters that must not block a thread (coroutines on an event loop) register a put
// listener instead.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) listener();
    return true;
  }

  // Calls `listener` after every later put, on the putting thread, outside the queue's lock, until
  // remove_put_listener(id): once that returns, the listener neither runs nor will run. A listener
  // must be quick and must not use this queue's listeners.
  std::uint64_t add_put_listener(std::function<void()> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace(++last_listener_id_, std::move(listener));
    return last_listener_id_;
  }
  void remove_put_listener(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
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
  std::mutex listeners_mutex_;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t last_listener_id_ = 0;
};

}  // namespace quiltra::runtime
