// Recording library speed, as ratios from one run:
//  - listing 500 recordings (three videos and three timestamp tables each) over HTTP, divided by a
//    bare walk that lists and stats the same files and reads the same tables;
//  - streaming a 1 GB video over HTTP (loopback, read and dropped by the client), divided by
//    read() of the same file with a 256 KiB buffer;
//  - the growth of this process's peak memory while each route that reads timestamp tables
//    answers for a recording whose table is 256 MiB without a line end, one at a time and all at
//    once, beside the line bound each request may hold;
//  - the growth of this process's peak memory while the routes that read each kind of file answer
//    for a recording whose file is oversized (a 64 MiB timestamp table of short rows, a 16 MiB
//    calibration TOML of one long array, a 64 MiB tracker schema), one request at a time and four
//    identical requests at once.
// The files live in a temporary base folder; the video is sparse, so both sides read the page
// cache and the ratio shows the server's own cost.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/in_process_server.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/logs/log_dispatch.h"
#include "runtime/utilities/text_file.h"
#include "server/api/http/http_server.h"
#include "server/app/web_app.h"

namespace fs = std::filesystem;
using namespace quiltra;
using bench::http_get;
using bench::peak_growth_mib;

namespace {

constexpr int RECORDINGS = 500;
constexpr int CAMERAS = 3;
constexpr std::uintmax_t VIDEO_BYTES = std::uintmax_t{1} << 30;

template <class Run>
double best_seconds(Run&& run, int repeats = 3) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void make_recordings(const fs::path& recordings) {
  std::string table =
      "recording_frame_number,connection_frame_number,timestamp.from_recording_start.sec\n";
  for (int i = 0; i < 300; ++i) table += fmt::format("{},{},{:.6f}\n", i, i, i / 30.0);
  for (int r = 0; r < RECORDINGS; ++r) {
    const fs::path videos = recordings /
                            fmt::format("2024-01-01T00_{:02}_{:02}_gmt+1", r / 60, r % 60) /
                            "synchronized_videos";
    fs::create_directories(videos / "timestamps" / "camera_timestamps");
    for (int c = 0; c < CAMERAS; ++c) {
      std::ofstream(videos / fmt::format("cam_{}.mp4", c)) << std::string(4096, 'v');
      std::ofstream(videos / "timestamps" / "camera_timestamps" /
                    fmt::format("cam_{}_timestamps.csv", c))
          << table;
    }
  }
}

// Lists the folders, stats each video and reads each recording's first table, as the listing does.
std::size_t bare_walk(const fs::path& recordings) {
  std::size_t bytes = 0;
  std::vector<char> buffer(1 << 16);
  for (const auto& recording : fs::directory_iterator(recordings)) {
    const fs::path videos = recording.path() / "synchronized_videos";
    for (const auto& entry : fs::directory_iterator(videos)) {
      if (entry.path().extension() == ".mp4") bytes += fs::file_size(entry.path());
    }
    bool read_one = false;
    for (const auto& entry : fs::directory_iterator(videos / "timestamps" / "camera_timestamps")) {
      if (read_one) break;
      std::ifstream file(entry.path(), std::ios::binary);
      while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
             file.gcount() > 0) {
        bytes += static_cast<std::size_t>(file.gcount());
      }
      read_one = true;
    }
  }
  return bytes;
}

std::size_t read_file(const fs::path& path) {
  std::vector<char> buffer(256 * 1024);
  int fd = ::open(path.c_str(), O_RDONLY);
  std::size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

}  // namespace

int main() {
  const fs::path base =
      fs::temp_directory_path() / fmt::format("quiltra_bench_library_{}", ::getpid());
  ::setenv("QUILTRA_BASE_FOLDER", base.c_str(), 1);
  const fs::path recordings = base / "recordings";
  make_recordings(recordings);
  const fs::path big = recordings / "2024-01-01T00_00_00_gmt+1" / "synchronized_videos" / "big.mp4";
  { std::ofstream(big).close(); }
  fs::resize_file(big, VIDEO_BYTES);

  auto served = std::make_unique<bench::InProcessServer>();
  const int port = served->port();

  const double listing = best_seconds([&] { http_get(port, "/quiltra/playback/recordings"); });
  const double walk = best_seconds([&] { bare_walk(recordings); });
  const double streaming = best_seconds(
      [&] { http_get(port, "/quiltra/playback/2024-01-01T00_00_00_gmt+1/videos/big"); });
  const double reading = best_seconds([&] { read_file(big); });

  fmt::print("listing {} recordings over HTTP: {:.1f} ms; bare walk: {:.1f} ms; ratio {:.1f}\n",
             RECORDINGS, listing * 1e3, walk * 1e3, listing / walk);
  fmt::print("streaming 1 GB over HTTP: {:.0f} ms ({:.2f} GB/s); read(): {:.0f} ms; ratio {:.2f}\n",
             streaming * 1e3, 1.0 / streaming, reading * 1e3, streaming / reading);

  // The same routes over the same recording with its table intact and then without line ends:
  // the difference is what the damaged table costs (the listing's answer for all the recordings
  // and the routes' other work are in both).
  const std::string damaged = "2024-01-01T00_00_01_gmt+1";
  const std::vector<std::string> routes = {
      "/quiltra/playback/recordings", "/quiltra/playback/" + damaged + "/timestamps",
      "/quiltra/playback/" + damaged + "/videos/cam_0/timestamps",
      "/quiltra/playback/" + damaged + "/bundle"};
  auto one_at_a_time = [&] {
    double largest = 0;
    for (const auto& route : routes) {
      largest = std::max(largest, peak_growth_mib([&] { http_get(port, route); }));
    }
    return largest;
  };
  auto all_at_once = [&] {
    return peak_growth_mib([&] {
      std::vector<std::thread> clients;
      for (const auto& route : routes) clients.emplace_back([&, route] { http_get(port, route); });
      for (auto& client : clients) client.join();
    });
  };
  one_at_a_time();  // the first answers warm up the server's caches and threads
  all_at_once();
  const double intact_alone = one_at_a_time();
  const double intact_together = all_at_once();
  const fs::path table = recordings / damaged / "synchronized_videos" / "timestamps" /
                         "camera_timestamps" / "cam_0_timestamps.csv";
  { std::ofstream(table, std::ios::trunc).close(); }
  fs::resize_file(table, std::uintmax_t{256} << 20);
  const double damaged_alone = one_at_a_time();
  const double damaged_together = all_at_once();
  fmt::print(
      "timestamp table of 256 MiB without a line end on {} routes: peak memory growth {:.1f} MiB "
      "one at a time (intact table: {:.1f}), {:.1f} MiB all at once (intact table: {:.1f}); line "
      "bound {:.1f} MiB per request\n",
      routes.size(), damaged_alone, intact_alone, damaged_together, intact_together,
      static_cast<double>(runtime::MAX_TEXT_LINE_BYTES) / (1 << 20));

  // Oversized files of each kind, and files just within their kind's bound, each in a recording of
  // its own (one of the 500 listed, whose other files are small): a table of one short row per
  // line, a calibration TOML of one long array, a tracker schema of one long list.
  const auto repeated = [](std::string_view piece, std::uintmax_t bytes) {
    std::string text;
    text.reserve(bytes);
    while (text.size() + piece.size() <= bytes) text += piece;
    return text;
  };
  struct Kind {
    std::string file;
    std::string route;
    std::function<void(const fs::path&, const std::string&)> write;
  };
  const std::vector<Kind> kinds = {
      {"64 MiB timestamp table of short rows", "/timestamps",
       [&](const fs::path& recording, const std::string&) {
         std::ofstream(recording / "synchronized_videos" / "timestamps" / "camera_timestamps" /
                       "cam_0_timestamps.csv")
             << "timestamp\n" << repeated("1\n", std::uintmax_t{64} << 20);
       }},
      {"16 MiB calibration TOML", "/calibration",
       [&](const fs::path& recording, const std::string& id) {
         std::ofstream(recording / (id + "_camera_calibration.toml"))
             << "[cam_0]\nworld_position = [0, 0, 0]\nworld_orientation = ["
             << repeated("1,", std::uintmax_t{16} << 20) << "1]\n";
       }},
      {"1 MiB calibration TOML (its bound)", "/calibration",
       [&](const fs::path& recording, const std::string& id) {
         std::ofstream(recording / (id + "_camera_calibration.toml"))
             << "[cam_0]\nworld_position = [0, 0, 0]\nworld_orientation = ["
             << repeated("1,", (std::uintmax_t{1} << 20) - 100) << "1]\n";
       }},
      {"64 MiB tracker schema", "/tracker-schema",
       [&](const fs::path& recording, const std::string&) {
         std::ofstream(recording / "tracker_schema.json")
             << "{\"name\": \"big\", \"tracked_points\": [" << repeated("[],", std::uintmax_t{64} << 20)
             << "0]}";
       }},
      {"2 MiB tracker schema (its bound)", "/tracker-schema",
       [&](const fs::path& recording, const std::string&) {
         std::ofstream(recording / "tracker_schema.json")
             << "{\"name\": \"big\", \"tracked_points\": ["
             << repeated("[],", (std::uintmax_t{2} << 20) - 100) << "0]}";
       }},
  };
  int index = 2;
  for (const Kind& kind : kinds) {
    const std::string id = fmt::format("2024-01-01T00_00_{:02}_gmt+1", index++);
    kind.write(recordings / id, id);
    for (const std::string& route : {kind.route, std::string("/bundle")}) {
      const std::string target = "/quiltra/playback/" + id + route;
      std::size_t answer_bytes = 0;
      const double alone = peak_growth_mib([&] { answer_bytes = http_get(port, target); });
      const double four = peak_growth_mib([&] {
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) clients.emplace_back([&] { http_get(port, target); });
        for (auto& client : clients) client.join();
      });
      fmt::print("{} on {}: peak memory growth {:.1f} MiB alone, {:.1f} MiB four at once "
                 "(answer {:.1f} MiB)\n",
                 kind.file, route, alone, four, static_cast<double>(answer_bytes) / (1 << 20));
    }
  }

  served.reset();
  fs::remove_all(base);
  return 0;
}
