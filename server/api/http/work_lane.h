#pragma once
// A lane of route work: its own threads, so that what runs in one lane never waits behind another
// lane's work, and a bound on the requests it holds (running or waiting). A request beyond that
// bound is refused at once with 503 and the reason instead of waiting without limit. Work whose
// client has gone by the time a thread takes it up is dropped without running.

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

enum class LaneOutcome {
  RAN,
  BUSY,       // the lane already held its bound: not run
  ABANDONED,  // the client had gone when a thread took the work up: not run
};

struct WorkLaneOptions {
  std::size_t threads = 1;
  std::size_t max_requests = 1;
  // After each job, hands the free end of the thread's heap back to the system: for lanes whose
  // jobs allocate in proportion to files or bodies.
  bool release_freed_memory = false;
};

class WorkLane {
 public:
  WorkLane(std::string name, WorkLaneOptions options);
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Runs `work` on one of the lane's threads and resumes the caller on its own executor when the
  // work is done; a failure of the work is passed on. BUSY, without running it, when the lane
  // already holds `max_requests`; ABANDONED when `client_gone` says so as a thread takes it up.
  boost::asio::awaitable<LaneOutcome> run(std::function<void()> work,
                                          std::function<bool()> client_gone = {});

  // The answer to a request the lane refused, and its detail.
  HttpResponse busy_response() const;
  std::string busy_detail() const;

  const std::string& name() const { return name_; }
  std::size_t max_requests() const { return options_.max_requests; }

 private:
  std::string name_;
  WorkLaneOptions options_;
  std::atomic<std::size_t> held_{0};
  boost::asio::thread_pool pool_;
};

}  // namespace quiltra::server
