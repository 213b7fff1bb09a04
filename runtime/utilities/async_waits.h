#pragma once
// The fixed waits for coroutines on the HTTP server's event loop: they suspend the calling
// coroutine, never the loop's thread.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace quiltra::runtime {

inline boost::asio::awaitable<void> await_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> await_1s() { return await_for(std::chrono::seconds(1)); }
inline boost::asio::awaitable<void> await_100ms() {
  return await_for(std::chrono::milliseconds(100));
}
inline boost::asio::awaitable<void> await_10ms() {
  return await_for(std::chrono::milliseconds(10));
}
inline boost::asio::awaitable<void> await_1ms() { return await_for(std::chrono::milliseconds(1)); }

}  // namespace quiltra::runtime
