// A lane runs work off the caller's thread, refuses what exceeds its bound at once, and drops work
// whose client has gone by the time a thread takes it up.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/work_lane.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace quiltra::server {
namespace {

namespace asio = boost::asio;

class WorkLaneTest : public ::testing::Test {
 protected:
  WorkLaneTest() : loop_([this] { io_context_.run(); }) {}
  ~WorkLaneTest() override {
    guard_.reset();
    loop_.join();
  }
  std::future<LaneOutcome> submit(WorkLane& lane, std::function<void()> work,
                                  std::function<bool()> client_gone = {}) {
    return asio::co_spawn(io_context_, lane.run(std::move(work), std::move(client_gone)),
                          asio::use_future);
  }

  asio::io_context io_context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ =
      asio::make_work_guard(io_context_);
  std::thread loop_;
};

TEST_F(WorkLaneTest, RunsOffTheCallersThreadAndRefusesBeyondItsBound) {
  WorkLane lane("child-program", {.threads = 1, .max_requests = 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blocked = [&] { released.wait(); };
  // One runs, one waits for the lane's thread: the bound of two is reached. The loop starts the
  // three in the order they were submitted.
  auto first = submit(lane, blocked);
  auto second = submit(lane, blocked);
  EXPECT_EQ(submit(lane, [] {}).get(), LaneOutcome::BUSY);
  release.set_value();
  EXPECT_EQ(first.get(), LaneOutcome::RAN);
  EXPECT_EQ(second.get(), LaneOutcome::RAN);
  // Room again; the work ran on the lane's thread and its failure reaches the caller.
  std::thread::id ran_on;
  EXPECT_EQ(submit(lane, [&] { ran_on = std::this_thread::get_id(); }).get(), LaneOutcome::RAN);
  EXPECT_NE(ran_on, loop_.get_id());
  EXPECT_THROW(submit(lane, [] { throw std::runtime_error("boom"); }).get(), std::runtime_error);

  const HttpResponse busy = lane.busy_response();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "1");
  EXPECT_EQ(busy.body,
            R"({"detail":"The server is busy: 2 child-program requests are already running or waiting; try again later"})");
}

TEST_F(WorkLaneTest, WorkWhoseClientLeftWhileItWaitedIsDroppedAndFreesItsPlace) {
  WorkLane lane("file-reading", {.threads = 1, .max_requests = 3});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto running = submit(lane, [&] { released.wait(); });
  // Two wait behind it; the client of one leaves meanwhile.
  std::atomic<bool> left = false;
  std::atomic<int> ran = 0;
  auto abandoned = submit(
      lane, [&] { ++ran; }, [&] { return left.load(); });
  auto kept = submit(
      lane, [&] { ++ran; }, [] { return false; });
  left = true;
  release.set_value();
  EXPECT_EQ(running.get(), LaneOutcome::RAN);
  EXPECT_EQ(abandoned.get(), LaneOutcome::ABANDONED);
  EXPECT_EQ(kept.get(), LaneOutcome::RAN);
  EXPECT_EQ(ran, 1);
  // The dropped work holds no place: the whole bound is free again.
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  std::vector<std::future<LaneOutcome>> full;
  for (int i = 0; i < 3; ++i) full.push_back(submit(lane, [&] { held.wait(); }));
  EXPECT_EQ(submit(lane, [] {}).get(), LaneOutcome::BUSY);
  hold.set_value();
  for (auto& outcome : full) EXPECT_EQ(outcome.get(), LaneOutcome::RAN);
}

}  // namespace
}  // namespace quiltra::server
