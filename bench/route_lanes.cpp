// Quick routes beside long ones: requests per second of GET /health and of a small JSON POST
// (the telemetry route) while six Blender add-on installs hold their lane (a stand-in "blender"
// that sleeps), against the same with the server idle. Goal: busy / idle >= 0.8 for both. Each
// figure is the best of five rounds, so that other work on a shared machine weighs less.
//   bench_route_lanes [seconds per round=1] [client threads=4]

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/ipc/worker_registry.h"
#include "server/api/http/http_server.h"
#include "server/api/http/http_test_client.h"
#include "server/app/web_app.h"

using namespace quiltra;
using namespace quiltra::server;

namespace {

namespace fs = std::filesystem;

// Sends `request` again and again on one kept-alive connection until `end`; the answers counted.
long hammer(int port, const std::string& request, bench::Clock::time_point end) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return 0;
  long answers = 0;
  std::string data;
  char buffer[8192];
  while (bench::Clock::now() < end) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) break;
    data.clear();
    std::size_t needed = std::string::npos;
    while (needed == std::string::npos || data.size() < needed) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return answers;
      }
      data.append(buffer, static_cast<std::size_t>(n));
      const auto head_end = data.find("\r\n\r\n");
      if (needed == std::string::npos && head_end != std::string::npos) {
        const auto at = data.find("Content-Length: ");
        needed = head_end + 4 + (at < head_end ? std::stoul(data.substr(at + 16)) : 0);
      }
    }
    if (data.compare(9, 3, "200") == 0) ++answers;
  }
  ::close(fd);
  return answers;
}

double requests_per_second(int port, const std::string& request, double seconds, int threads) {
  const auto start = bench::Clock::now();
  const auto end = start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  std::atomic<long> answers = 0;
  for (int i = 0; i < threads; ++i) clients.emplace_back([&] { answers += hammer(port, request, end); });
  for (auto& client : clients) client.join();
  return static_cast<double>(answers) / bench::seconds_since(start);
}

double best_of_rounds(int port, const std::string& request, double seconds, int threads) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    best = std::max(best, requests_per_second(port, request, seconds, threads));
  }
  return best;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  const double seconds = argc > 1 ? std::stod(argv[1]) : 1.0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 4;

  const fs::path folder = fs::temp_directory_path() / ("bench_route_lanes_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  ::setenv("QUILTRA_BASE_FOLDER", folder.c_str(), 1);
  const fs::path blender = folder / "bin" / "blender";
  fs::create_directories(blender.parent_path());
  std::ofstream(blender) << "#!/bin/sh\nsleep " << static_cast<int>(12 * seconds + 10) << "\n";
  ::chmod(blender.c_str(), 0755);

  auto flag = runtime::SharedFlag::create(0);
  auto app = create_web_app(flag, std::make_shared<runtime::WorkerRegistry>(flag, runtime::WorkerMode::THREAD), 0);
  boost::asio::io_context io_context;
  HttpServerOptions options;
  HttpServer server(
      io_context, [&app](const HttpRequest& request) { return app->handle(request); }, options);
  const int port = server.listen();
  std::thread loop([&] { io_context.run(); });

  const std::string health = get("/health");
  const std::string small_post = post("/quiltra/telemetry/track", R"({"eventType":"bench","payload":{"n":1}})");
  const double idle_health = best_of_rounds(port, health, seconds, threads);
  const double idle_post = best_of_rounds(port, small_post, seconds, threads);

  // Six long requests that hold their lane until the stand-in Blender ends.
  const std::string install = Json{{"blenderExePath", blender.string()}}.dump();
  std::vector<std::thread> long_requests;
  for (int i = 0; i < 6; ++i) {
    long_requests.emplace_back(
        [&] { testing::http_request(port, "POST", "/quiltra/blender/addon/install", install); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all six are running or waiting
  const double busy_health = best_of_rounds(port, health, seconds, threads);
  const double busy_post = best_of_rounds(port, small_post, seconds, threads);

  std::printf("GET /health          idle %8.0f req/s   6 long routes busy %8.0f req/s   ratio %.2f (goal >= 0.8)\n",
              idle_health, busy_health, busy_health / idle_health);
  std::printf("POST small JSON      idle %8.0f req/s   6 long routes busy %8.0f req/s   ratio %.2f (goal >= 0.8)\n",
              idle_post, busy_post, busy_post / idle_post);
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // The stand-in Blenders and the application object go with the process.
  std::_Exit(0);
}
