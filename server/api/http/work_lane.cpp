/*
 * Admission is settled before a thread is involved: run() takes a place in held_, hands a
 * coroutine to the pool, and gives the place back when its own frame unwinds. The pool's coroutine
 * may use run()'s locals by reference because run() stays suspended until it ends.
 */
#include "server/api/http/work_lane.h"

#include "runtime/system/memory_reuse.h"
#include "server/system/fatal_signal_dumps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quiltra::server {

namespace asio = boost::asio;

WorkLane::WorkLane(std::string name, WorkLaneOptions options)
    : name_(std::move(name)), options_(options), pool_(options.threads) {}

WorkLane::~WorkLane() {
  pool_.stop();
  pool_.join();
}

asio::awaitable<LaneOutcome> WorkLane::run(std::function<void()> work,
                                           std::function<bool()> client_gone) {
  // fetch_add returns the count before this request: with a bound of 2 the third caller reads 2,
  // undoes its increment and leaves.
  if (held_.fetch_add(1) >= options_.max_requests) {
    held_.fetch_sub(1);
    co_return LaneOutcome::BUSY;
  }
  struct Release {
    std::atomic<std::size_t>& held;
    ~Release() { held.fetch_sub(1); }
  } release{held_};
  bool ran = false;
  co_await asio::co_spawn(
      pool_.get_executor(),
      [&]() -> asio::awaitable<void> {
        use_alternate_signal_stack();  // a crash on a lane thread is dumped too
        if (client_gone && client_gone()) co_return;
        ran = true;
        // Declared after the client check, so dropped work skips it; its destructor also runs when
        // work() throws.
        struct ReleaseMemory {
          bool wanted;
          ~ReleaseMemory() {
            if (wanted) runtime::release_free_heap_memory();
          }
        } release_memory{options_.release_freed_memory};
        work();
      },
      asio::use_awaitable);
  co_return ran ? LaneOutcome::RAN : LaneOutcome::ABANDONED;
}

HttpResponse WorkLane::busy_response() const {
  HttpResponse response = detail_response(503, busy_detail());
  response.set_header("retry-after", "1");
  return response;
}

std::string WorkLane::busy_detail() const {
  return fmt::format(
      "The server is busy: {} {} requests are already running or waiting; try again later",
      options_.max_requests, name_);
}

}  // namespace quiltra::server
