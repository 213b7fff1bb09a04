#include "tracking/tracker/camera_thread_pool.h"

#include <algorithm>
#include <utility>

namespace quiltra::tracking {

CameraThreadPool::CameraThreadPool(std::size_t threads) {
  const std::size_t workers = std::max<std::size_t>(threads, 1) - 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

CameraThreadPool::~CameraThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void CameraThreadPool::run_erased(std::size_t count, Call call, void* task) {
  if (count == 0) return;
  const bool side_by_side = count > 1 && !workers_.empty();
  {
    std::lock_guard lock(mutex_);
    call_ = call;
    task_ = task;
    count_ = count;
    next_ = 0;
    failure_ = nullptr;
    // Every worker takes part in every run, so none still reads this run's task afterwards.
    busy_workers_ = side_by_side ? workers_.size() : 0;
    if (side_by_side) ++generation_;
  }
  if (side_by_side) wake_.notify_all();
  take_tasks();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return busy_workers_ == 0; });
  call_ = nullptr;
  task_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void CameraThreadPool::take_tasks() {
  for (std::size_t i = next_++; i < count_; i = next_++) {
    try {
      call_(task_, i);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
}

void CameraThreadPool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    take_tasks();
    std::lock_guard lock(mutex_);
    if (--busy_workers_ == 0) done_.notify_one();
  }
}

}  // namespace quiltra::tracking
