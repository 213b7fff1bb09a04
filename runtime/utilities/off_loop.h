#pragma once
// Blocking work for a coroutine on the HTTP server's event loop: it runs on a thread of `pool`
// while the loop serves on, and the coroutine resumes on its own executor with the result or the
// failure.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace quiltra::runtime {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> off_loop(boost::asio::thread_pool& pool,
                                                             Work work) {
  using Result = std::invoke_result_t<Work&>;
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(), [&work]() -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace quiltra::runtime
