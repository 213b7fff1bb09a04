// A lane runs work off the caller's thread and refuses what exceeds its bound at once.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/work_lane.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace quiltra::server {
namespace {

namespace asio = boost::asio;

TEST(WorkLane, RunsOffTheCallersThreadAndRefusesBeyondItsBound) {
  asio::io_context io_context;
  auto guard = asio::make_work_guard(io_context);
  std::thread loop([&] { io_context.run(); });

  WorkLane lane("child-program", 1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blocked = [&] { released.wait(); };
  auto submit = [&](std::function<void()> work) {
    return asio::co_spawn(io_context, lane.run(std::move(work)), asio::use_future);
  };
  // One runs, one waits for the lane's thread: the bound of two is reached. The loop starts the
  // three in the order they were submitted.
  auto first = submit(blocked);
  auto second = submit(blocked);
  EXPECT_FALSE(submit([] {}).get());
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // Room again; the work ran on the lane's thread and its failure reaches the caller.
  std::thread::id ran_on;
  EXPECT_TRUE(submit([&] { ran_on = std::this_thread::get_id(); }).get());
  EXPECT_NE(ran_on, loop.get_id());
  EXPECT_THROW(submit([] { throw std::runtime_error("boom"); }).get(), std::runtime_error);

  const HttpResponse busy = lane.busy_response();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "1");
  EXPECT_EQ(busy.body,
            R"({"detail":"The server is busy: 2 child-program requests are already running or waiting; try again later"})");
  guard.reset();
  loop.join();
}

}  // namespace
}  // namespace quiltra::server
