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

}  // namespace
}  // namespace quiltra::tracking
