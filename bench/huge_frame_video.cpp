// The memory a small video of huge frames costs the server: a 16000 x 16000 MJPEG frame (4 MB on
// disk, 384 MB decoded) as a take's only video, asked for by "/videos", "/bundle" and the frame
// count check, one request at a time and four at once. Prints each route's peak memory growth
// and its answer's status.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/in_process_server.h"
#include "testing/oversized_videos.h"

namespace fs = std::filesystem;
using namespace quiltra;

int main() {
  const fs::path base = fs::temp_directory_path() / fmt::format("quiltra_bench_huge_frame_{}", ::getpid());
  ::setenv("QUILTRA_BASE_FOLDER", base.c_str(), 1);
  const std::string take = "2024-01-01T00_00_00_gmt+1";
  const fs::path video = base / "recordings" / take / "synchronized_videos" / "cam_0.avi";
  test_helpers::make_huge_frame_video(video, 16000, 16000);

  auto served = std::make_unique<bench::InProcessServer>();
  const int port = served->port();

  bench::http_get(port, "/health");  // the server's threads and caches exist before the first figure
  const std::string check_body = nlohmann::json{{"videoPaths", {video.string()}}}.dump();
  struct Route {
    std::string name;
    std::function<int()> ask;  // the answer's status
  };
  const std::vector<Route> routes = {
      {"/videos",
       [&] { return server::testing::http_request(port, "GET", "/quiltra/playback/" + take + "/videos").status; }},
      {"/bundle",
       [&] { return server::testing::http_request(port, "GET", "/quiltra/playback/" + take + "/bundle").status; }},
      {"check_sync", [&] {
         return server::testing::http_request(port, "POST", "/quiltra/mocap/recording/check_sync", check_body,
                                              {{"Content-Type", "application/json"}})
             .status;
       }}};
  for (const auto& route : routes) {
    int status = 0;
    const double alone = bench::peak_growth_mib([&] { status = route.ask(); });
    const double four = bench::peak_growth_mib([&] {
      std::vector<std::thread> clients;
      for (int i = 0; i < 4; ++i) clients.emplace_back([&] { route.ask(); });
      for (auto& client : clients) client.join();
    });
    fmt::print("16000x16000 MJPEG video on {}: peak memory growth {:.1f} MiB alone, {:.1f} MiB four at once "
               "(answer {})\n",
               route.name, alone, four, status);
  }

  served.reset();
  fs::remove_all(base);
  return 0;
}
