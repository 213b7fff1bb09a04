#pragma once
// A fixed set of threads that runs the tasks 0..n-1 of one job side by side, the calling thread
// taking its share, and returns once every task has ended. The threads are made with the pool; a
// run neither starts threads nor allocates. One run at a time.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quiltra::tracking {

class CameraThreadPool {
 public:
  // `threads` in all, the calling thread included (at least one).
  explicit CameraThreadPool(std::size_t threads);
  ~CameraThreadPool();
  CameraThreadPool(const CameraThreadPool&) = delete;
  CameraThreadPool& operator=(const CameraThreadPool&) = delete;

  std::size_t threads() const { return workers_.size() + 1; }

  // task(i) for every i < count. A task's failure does not stop the others; the first one is
  // rethrown once all have ended.
  template <class Task>
  void run(std::size_t count, Task& task) {
    run_erased(
        count, [](void* t, std::size_t i) { (*static_cast<Task*>(t))(i); }, &task);
  }

 private:
  using Call = void (*)(void*, std::size_t);

  void run_erased(std::size_t count, Call call, void* task);
  void take_tasks();
  void work();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::uint64_t generation_ = 0;  // one per run
  bool stopping_ = false;
  std::size_t busy_workers_ = 0;  // workers not yet through the current run
  Call call_ = nullptr;
  void* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

}  // namespace quiltra::tracking
