#pragma once
// A lane of route work: its own threads, so that what runs in one lane never waits behind another
// lane's work, and a bound on the requests it holds (running or waiting). A request beyond that
// bound is refused at once with 503 and the reason instead of waiting without limit.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/http_types.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace quiltra::server {

class WorkLane {
 public:
  // `max_requests` 0: no bound (for work that is quick by nature).
  WorkLane(std::string name, std::size_t threads, std::size_t max_requests);
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Runs `work` on one of the lane's threads and resumes the caller on its own executor when the
  // work is done; a failure of the work is passed on. False, without running it, when the lane
  // already holds `max_requests`.
  boost::asio::awaitable<bool> run(std::function<void()> work);

  // The answer to a request the lane refused.
  HttpResponse busy_response() const;

  const std::string& name() const { return name_; }
  std::size_t max_requests() const { return max_requests_; }

 private:
  std::string name_;
  std::size_t max_requests_;
  std::atomic<std::size_t> held_{0};
  boost::asio::thread_pool pool_;
};

}  // namespace quiltra::server
