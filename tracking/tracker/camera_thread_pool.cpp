#include "tracking/tracker/camera_thread_pool.h"

#include <algorithm>
#include <utility>

namespace quiltra::tracking {

struct CameraThreadPool::Job {
  Call call = nullptr;
  void* task = nullptr;
  std::size_t count = 0;
  std::size_t next = 0;        // the next task nobody has taken
  std::size_t unfinished = 0;  // tasks not yet ended
  std::exception_ptr failure;
};

CameraThreadPool::CameraThreadPool(std::size_t threads) {
  const std::size_t workers = std::max<std::size_t>(threads, 1) - 1;
  // Each thread starts at most a job per level of nesting (cameras, then a camera's children).
  open_.reserve(4 * (workers + 1));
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

std::size_t CameraThreadPool::take(Job& job) {
  const std::size_t i = job.next;
  if (i < job.count && ++job.next == job.count) {
    open_.erase(std::find(open_.begin(), open_.end(), &job));
  }
  return i;
}

void CameraThreadPool::finish(Job& job, std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  if (failure && !job.failure) job.failure = std::move(failure);
  if (--job.unfinished == 0) done_.notify_all();
}

void CameraThreadPool::run_erased(std::size_t count, Call call, void* task) {
  if (count == 0) return;
  Job job{call, task, count, 0, count, nullptr};
  const bool side_by_side = count > 1 && !workers_.empty();
  if (side_by_side) {
    {
      std::lock_guard lock(mutex_);
      open_.push_back(&job);
    }
    // As many workers as there are tasks beside the caller's; a busy one looks again when done.
    for (std::size_t i = 1; i < std::min(count, workers_.size() + 1); ++i) wake_.notify_one();
  }
  for (;;) {
    std::size_t i = count;
    if (side_by_side) {
      std::lock_guard lock(mutex_);
      i = take(job);
    } else if (job.next < count) {
      i = job.next++;
    }
    if (i == count) break;
    std::exception_ptr failure;
    try {
      call(task, i);
    } catch (...) {
      failure = std::current_exception();
    }
    finish(job, std::move(failure));
  }
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return job.unfinished == 0; });
  if (job.failure) std::rethrow_exception(job.failure);
}

void CameraThreadPool::work() {
  for (;;) {
    Job* job = nullptr;
    std::size_t i = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !open_.empty(); });
      if (stopping_) return;
      // The newest job first: a camera's child stages before the next camera's whole chain, so
      // cameras already under way end sooner.
      job = open_.back();
      i = take(*job);
    }
    std::exception_ptr failure;
    try {
      job->call(job->task, i);
    } catch (...) {
      failure = std::current_exception();
    }
    finish(*job, std::move(failure));
  }
}

}  // namespace quiltra::tracking
