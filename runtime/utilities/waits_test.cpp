/*
 * Checks the blocking waits by elapsed time, and the coroutine forms by running two coroutines on
 * one event loop and comparing when each ended.
 */
#include "runtime/utilities/waits.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "runtime/utilities/async_waits.h"

namespace quiltra::runtime {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only lower bounds: a loaded machine may wait longer, never shorter.
TEST(Waits, BlockAtLeastTheStatedTime) {
  const auto start = steady_clock::now();
  wait_100ms();
  wait_10ms();
  wait_1ms();
  wait_10us();
  // The sum of the waits: 100 + 10 + 1 ms, with the 10 us on top left out of the bound.
  EXPECT_GE(steady_clock::now() - start, 111ms);
}

TEST(Waits, AsyncFormsSuspendOnlyTheCoroutine) {
  boost::asio::io_context loop;
  // Written by the coroutines and read after run() has returned, on the same thread, so no lock is
  // needed.
  steady_clock::duration slow_took{}, fast_took{};
  const auto start = steady_clock::now();
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        co_await await_100ms();
        co_await await_10ms();
        slow_took = steady_clock::now() - start;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        co_await await_1ms();
        fast_took = steady_clock::now() - start;
      },
      boost::asio::detached);
  // Nothing in either coroutine runs before this call, which returns once both have ended.
  loop.run();
  EXPECT_GE(slow_took, 110ms);
  EXPECT_GE(fast_took, 1ms);
  EXPECT_LT(fast_took, slow_took);  // ran while the other coroutine waited on the same thread
}

}  // namespace
}  // namespace quiltra::runtime
