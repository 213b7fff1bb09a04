#pragma once
// A thread that polls "/health" of the server under test on one kept-alive connection, opened
// before any load (so that load which uses up the server's descriptors does not shut it out), and
// keeps the longest answer time of each window.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/app/process_test_support.h"

namespace quiltra::server {

// Reads one answer on a kept-alive connection; false when the connection failed.
inline bool read_answer(int fd, int& status) {
  std::string data;
  char buffer[4096];
  std::size_t needed = std::string::npos;
  while (needed == std::string::npos || data.size() < needed) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    const auto head_end = data.find("\r\n\r\n");
    if (needed == std::string::npos && head_end != std::string::npos) {
      auto length_at = data.find("Content-Length: ");
      if (length_at == std::string::npos) length_at = data.find("content-length: ");
      if (length_at == std::string::npos || length_at > head_end) return false;
      needed = head_end + 4 + std::stoul(data.substr(length_at + 16));
      status = std::stoi(data.substr(9, 3));
    }
  }
  return true;
}

class HealthPoller {
 public:
  using Clock = std::chrono::steady_clock;
  HealthPoller() : thread_([this] { run(); }) {}
  ~HealthPoller() {
    stop_ = true;
    thread_.join();
  }
  struct Window {
    double longest_seconds = 0;
    int answers = 0;
    int failures = 0;
  };
  // What happened since the last call, once a poll sent after `after` has ended: a poll held up
  // by the row is counted in the row's window, not in the next one.
  Window take(Clock::time_point after = Clock::time_point::min()) {
    std::unique_lock lock(mutex_);
    polled_.wait(lock, [&] { return last_poll_start_ >= after; });
    return std::exchange(window_, Window{});
  }

 private:
  void run() {
    int fd = -1;
    const std::string request = "GET /health HTTP/1.1\r\nHost: localhost:53117\r\n\r\n";
    while (!stop_) {
      if (fd < 0) fd = testing::connect_loopback(PORT);
      const auto start = Clock::now();
      int status = 0;
      const bool ok = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0 &&
                      read_answer(fd, status) && status == 200;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      {
        std::lock_guard lock(mutex_);
        window_.longest_seconds = std::max(window_.longest_seconds, seconds);
        ok ? ++window_.answers : ++window_.failures;
        last_poll_start_ = start;
      }
      polled_.notify_all();
      if (!ok && fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd >= 0) ::close(fd);
  }

  std::mutex mutex_;
  std::condition_variable polled_;
  Clock::time_point last_poll_start_ = Clock::time_point::min();
  Window window_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct LoadRow {
  std::string name;
  std::function<void()> load;
};

// The health answers of two quiet seconds. The machine may be busy with other work: the deadline
// grows with the idle answer time measured here, while a frozen event loop or a starved lane
// (seconds) still fails it.
inline HealthPoller::Window idle_window(HealthPoller& poller) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto idle = poller.take();
  EXPECT_GT(idle.answers, 0);
  EXPECT_EQ(idle.failures, 0);
  return idle;
}

inline double health_deadline(const HealthPoller::Window& idle) {
  return 0.5 + 10 * idle.longest_seconds;
}

// Runs each row while the poller asks for "/health": no answer may take past the deadline or fail;
// `after_each` checks the server still serves.
inline void run_rows(
    HealthPoller& poller, const HealthPoller::Window& idle, const std::vector<LoadRow>& rows,
    const std::function<void()>& after_each = [] {}) {
  const double deadline = health_deadline(idle);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    poller.take();
    const auto row_start = HealthPoller::Clock::now();
    row.load();
    const double row_seconds =
        std::chrono::duration<double>(HealthPoller::Clock::now() - row_start).count();
    const HealthPoller::Window window = poller.take(HealthPoller::Clock::now());
    std::cout << row.name << " (" << row_seconds << " s): longest health answer "
              << window.longest_seconds << " s of " << window.answers << " (deadline " << deadline
              << " s)\n";
    EXPECT_EQ(window.failures, 0);
    EXPECT_GT(window.answers, 0);
    EXPECT_LT(window.longest_seconds, deadline)
        << "idle answers took up to " << idle.longest_seconds << " s";
    after_each();
  }
}

}  // namespace quiltra::server
