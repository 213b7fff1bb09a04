#include "server/api/http/work_lane.h"

#include "server/system/fatal_signal_dumps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quiltra::server {

namespace asio = boost::asio;

WorkLane::WorkLane(std::string name, std::size_t threads, std::size_t max_requests)
    : name_(std::move(name)), max_requests_(max_requests), pool_(threads) {}

WorkLane::~WorkLane() {
  pool_.stop();
  pool_.join();
}

asio::awaitable<bool> WorkLane::run(std::function<void()> work) {
  if (held_.fetch_add(1) >= max_requests_ && max_requests_ > 0) {
    held_.fetch_sub(1);
    co_return false;
  }
  struct Release {
    std::atomic<std::size_t>& held;
    ~Release() { held.fetch_sub(1); }
  } release{held_};
  co_await asio::co_spawn(
      pool_.get_executor(),
      [&]() -> asio::awaitable<void> {
        use_alternate_signal_stack();  // a crash on a lane thread is dumped too
        work();
        co_return;
      },
      asio::use_awaitable);
  co_return true;
}

HttpResponse WorkLane::busy_response() const {
  HttpResponse response = detail_response(
      503, fmt::format("The server is busy: {} {} requests are already running or waiting; try again later",
                       max_requests_, name_));
  response.set_header("retry-after", "1");
  return response;
}

}  // namespace quiltra::server
