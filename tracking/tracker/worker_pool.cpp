/*
 * Worker threads share one locked queue, sleeping until submit adds a task or the destructor sets
 * the stop flag.
 */
#include "tracking/tracker/worker_pool.h"

namespace quiltra::tracking {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    // Without the lock, a worker between its check and its sleep could miss the wake-up and block
    // join forever.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Empty here implies stopping_, so queued tasks still run first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();  // packaged: a failure is stored in the future
  }
}

}  // namespace quiltra::tracking
