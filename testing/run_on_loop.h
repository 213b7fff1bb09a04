#pragma once
// Runs one coroutine on a test's event loop until it ends, from the test's own thread: gives its
// result or raises its failure.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

namespace quiltra::test_helpers {

template <class T>
T run_on_loop(boost::asio::io_context& loop, boost::asio::awaitable<T> work) {
  using namespace std::chrono_literals;
  loop.restart();
  auto guard = boost::asio::make_work_guard(loop);
  auto future = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
  while (future.wait_for(0s) != std::future_status::ready) loop.run_one_for(10ms);
  return future.get();
}

}  // namespace quiltra::test_helpers
