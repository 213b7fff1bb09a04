#pragma once
// A fixed set of threads that runs the tasks 0..n-1 of a job side by side, the calling thread
// taking its share, and returns once every task of that job has ended. A task may itself run a
// job on the same pool (a camera's child stages), so a frame's work can spread over more threads
// than it has cameras. The threads are made with the pool; a run neither starts threads nor
// allocates.
//
// No run waits on a task nobody runs: the thread that starts a job takes every task of it that no
// other thread has taken before it waits, and a taken task always runs to its end.

#include <condition_variable>
#include <cstddef>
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

  // task(i) for every i < count; from any thread, the pool's own included. A task's failure does
  // not stop the others; the first one is rethrown once all have ended.
  template <class Task>
  void run(std::size_t count, Task& task) {
    run_erased(
        count, [](void* t, std::size_t i) { (*static_cast<Task*>(t))(i); }, &task);
  }

 private:
  using Call = void (*)(void*, std::size_t);
  struct Job;

  void run_erased(std::size_t count, Call call, void* task);
  // Under the lock: the next task of `job`, or `count` when all are taken.
  std::size_t take(Job& job);
  void finish(Job& job, std::exception_ptr failure);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  bool stopping_ = false;
  std::vector<Job*> open_;  // jobs with tasks nobody has taken yet, newest last
  std::vector<std::thread> workers_;
};

}  // namespace quiltra::tracking
