#include "tracking/tracker/camera_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quiltra::tracking {
namespace {

// Run after run, every task runs once, on the pool's threads and the caller's, and the run ends
// only when all have.
TEST(CameraThreadPool, RunsEveryTaskOnceSideBySide) {
  for (const std::size_t threads : {1u, 3u}) {
    CameraThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (const std::size_t count : {0u, 1u, 2u, 7u}) {
      for (int run = 0; run < 50; ++run) {
        std::vector<std::atomic<int>> ran(count);
        auto task = [&](std::size_t i) { ++ran[i]; };
        pool.run(count, task);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(ran[i].load(), 1) << i;
      }
    }
  }
}

TEST(CameraThreadPool, AFailureEndsTheRunAfterTheOtherTasks) {
  CameraThreadPool pool(2);
  std::atomic<int> finished = 0;
  auto task = [&](std::size_t i) {
    if (i == 1) throw std::runtime_error("camera 1 failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  };
  EXPECT_THROW(pool.run(4, task), std::runtime_error);
  EXPECT_EQ(finished.load(), 3);
  finished = 0;
  auto fine = [&](std::size_t) { ++finished; };
  pool.run(4, fine);  // the failure is not carried into the next run
  EXPECT_EQ(finished.load(), 4);
}

// Tasks that run jobs of their own on the same pool (a camera's child stages), more of them than
// threads and nested twice: every task runs once, no run waits on a task nobody runs, and a
// nested failure reaches the task that started that job.
TEST(CameraThreadPool, TasksRunJobsOfTheirOwnOnTheSamePool) {
  for (const std::size_t threads : {1u, 2u, 5u}) {
    CameraThreadPool pool(threads);
    for (int run = 0; run < 30; ++run) {
      std::vector<std::atomic<int>> ran(4 * 3 * 2);
      std::atomic<int> caught = 0;
      auto camera = [&](std::size_t c) {
        auto child = [&](std::size_t h) {
          auto part = [&](std::size_t p) {
            if (c == 2 && h == 1 && p == 0) throw std::runtime_error("a hand failed");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++ran[(c * 3 + h) * 2 + p];
          };
          pool.run(2, part);
        };
        try {
          pool.run(3, child);
        } catch (const std::runtime_error&) {
          ++caught;
        }
      };
      pool.run(4, camera);
      EXPECT_EQ(caught.load(), 1);
      for (std::size_t i = 0; i < ran.size(); ++i) {
        ASSERT_EQ(ran[i].load(), i == (2 * 3 + 1) * 2 ? 0 : 1) << i;
      }
    }
  }
}

}  // namespace
}  // namespace quiltra::tracking
