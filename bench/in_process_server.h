#pragma once
// The server's routes in a benchmark's own process (workers as threads) on a loopback port, and
// what is measured of them: a whole GET, and how far the process's peak resident memory rises
// while something runs.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ipc/shared_value.h"
#include "runtime/logs/log_dispatch.h"
#include "server/api/http/http_server.h"
#include "server/api/http/http_test_client.h"
#include "server/app/web_app.h"

namespace quiltra::bench {

// Serves from construction to destruction; the data folders are those QUILTRA_BASE_FOLDER names
// when it starts.
class InProcessServer {
 public:
  InProcessServer()
      : flag_((runtime::replace_root_handlers({}), runtime::SharedFlag::create(0))),
        app_(server::create_web_app(
            flag_, std::make_shared<runtime::WorkerRegistry>(flag_, runtime::WorkerMode::THREAD), 0)),
        http_(io_context_, [this](const server::HttpRequest& request) { return app_->handle(request); }, {}),
        port_(http_.listen()),
        loop_([this] { io_context_.run(); }) {}
  ~InProcessServer() {
    http_.request_exit();
    loop_.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  int port() const { return port_; }

 private:
  runtime::SharedFlag flag_;
  std::unique_ptr<server::WebApp> app_;
  boost::asio::io_context io_context_;
  server::HttpServer http_;
  int port_;
  std::thread loop_;
};

// GET over one connection; reads and drops the whole answer. Returns the bytes received.
inline std::size_t http_get(int port, const std::string& target) {
  int fd = server::testing::connect_loopback(port);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::vector<char> buffer(256 * 1024);
  std::size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB.
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// How far the peak resident memory rises above the current one while `run` runs, in MiB.
template <class Run>
double peak_growth_mib(Run&& run) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = status_kib("VmRSS");
  run();
  return static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
}

}  // namespace quiltra::bench
