// Recordings as a crash, a bad disk or a copy from elsewhere leave them, on the built `quiltra`
// program: damaged videos (an "ftyp" header followed by damaged bytes, real videos cut at several
// points) asked one at a time and four at once on the videos and bundle routes; timestamp tables
// and a calibration file of 256 MiB without a line end on every route that reads them; and a file
// job that never ends (held at a test gate), which may hold only its own thread; videos of a header
// and gigabytes of zeros, which hold no other open; and tracker schemas that cannot be read. Every
// other request is answered, the server stays up, and SIGTERM still ends it.

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"
#include "testing/zero_filled_video.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string DAMAGED_PLAYBACK = "/quiltra/playback/";
constexpr std::uintmax_t DAMAGED_TEXT_BYTES = std::uintmax_t{256} << 20;

std::string damaged_read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void damaged_write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `bytes` zero bytes that costs nothing on disk.
void damaged_write_sparse(const fs::path& path, std::uintmax_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, bytes);
}

void damaged_make_clip(const fs::path& path, std::vector<std::string> extra) {
  fs::create_directories(path.parent_path());
  std::vector<std::string> argv{"ffmpeg",    "-v",    "error", "-y",
                                "-f",        "lavfi", "-i",    "testsrc=size=64x48:rate=30",
                                "-frames:v", "60",    "-c:v",  "mpeg4"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path.string());
  auto out = runtime::run_program(argv, {.time_limit = std::chrono::seconds(120)});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
}

std::string damaged_timestamp_table(int rows) {
  std::string text = "recording_frame_number,timestamp.from_recording_start.sec\n";
  for (int i = 0; i < rows; ++i) text += std::to_string(i) + "," + std::to_string(i / 30.0) + "\n";
  return text;
}

struct DamagedVideo {
  std::string name;
  bool ffmpeg_opens;  // whether FFmpeg can still read the header
};

// The damaged first video of each recording "damaged_{name}"; its second video is whole.
const std::vector<DamagedVideo> DAMAGED_VIDEOS = {
    {"ftyp_then_damage", false},
    {"cut_at_10_percent", false},
    {"cut_at_50_percent", false},
    {"cut_at_90_percent", false},
    {"empty", false},
    {"moov_first_cut_at_10", true},
    {"moov_first_cut_at_50", true},
    {"moov_first_cut_at_90", true},
};

class DamagedRecordingsProcessTest : public QuiltraProcessTest {
 protected:
  void SetUp() override {
    QuiltraProcessTest::SetUp();
    if (IsSkipped()) return;
    recordings_ = base_folder_ / "recordings";
    const fs::path clips = base_folder_ / "clips";
    damaged_make_clip(clips / "moov_last.mp4", {});
    damaged_make_clip(clips / "moov_first.mp4", {"-movflags", "+faststart"});
    const std::string moov_last = damaged_read_all(clips / "moov_last.mp4");
    const std::string moov_first = damaged_read_all(clips / "moov_first.mp4");
    ASSERT_EQ(moov_last.substr(4, 4), "ftyp");
    std::mt19937 random(71);
    std::string damage(4096, '\0');
    for (char& c : damage) c = static_cast<char>(random());
    const auto ftyp_bytes = static_cast<std::size_t>(static_cast<unsigned char>(moov_last[3]));
    auto cut = [](const std::string& whole, int percent) {
      return whole.substr(0, whole.size() * static_cast<std::size_t>(percent) / 100);
    };
    for (const auto& video : DAMAGED_VIDEOS) {
      std::string bytes;
      if (video.name == "ftyp_then_damage") bytes = moov_last.substr(0, ftyp_bytes) + damage;
      if (video.name.starts_with("cut_at_"))
        bytes = cut(moov_last, std::stoi(video.name.substr(7)));
      if (video.name.starts_with("moov_first_cut_at_")) {
        bytes = cut(moov_first, std::stoi(video.name.substr(18)));
      }
      const fs::path videos = recordings_ / ("damaged_" + video.name) / "synchronized_videos";
      damaged_write_bytes(videos / "cam_0.mp4", bytes);
      fs::copy_file(clips / "moov_last.mp4", videos / "cam_1.mp4");
    }
  }

  Json get_json(const std::string& target, int expected_status = 200) {
    auto response = testing::http_request(PORT, "GET", target);
    EXPECT_EQ(response.status, expected_status) << target << ": " << response.body;
    try {
      return response.json();
    } catch (const std::exception&) {
      return Json();
    }
  }

  // SIGTERM, then an orderly end well within the wait of a supervisor that would kill it.
  void expect_sigterm_ends(ServerProcess& server) {
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(
        poll_until([&] { return !fs::exists("/proc/" + std::to_string(server.pid()) + "/exe"); },
                   std::chrono::seconds(30)))
        << "SIGTERM did not end the server";
    expect_orderly_end(server);
  }

  fs::path recordings_;
};

TEST_F(DamagedRecordingsProcessTest, DamagedVideosAreAnsweredAloneAndFourAtOnce) {
  auto server = start();
  for (const auto& video : DAMAGED_VIDEOS) {
    SCOPED_TRACE(video.name);
    const std::string id = "damaged_" + video.name;
    const Json videos = get_json(DAMAGED_PLAYBACK + id + "/videos");
    EXPECT_EQ(videos["sources"]["synchronized"]["available"], true) << videos;
    EXPECT_EQ(videos["sources"]["synchronized"]["video_count"], 2) << videos;
    if (!video.ffmpeg_opens) {
      EXPECT_EQ(videos["sources"]["synchronized"]["valid"], false) << videos;
    }
    const Json bundle = get_json(DAMAGED_PLAYBACK + id + "/bundle");
    EXPECT_EQ(bundle["recording_id"], id) << bundle;
  }
  const std::string log = server->output_so_far();
  EXPECT_NE(log.find("Failed to open video file: " + (recordings_ / "damaged_ftyp_then_damage" /
                                                      "synchronized_videos" / "cam_0.mp4")
                                                         .string()),
            std::string::npos)
      << "a video that cannot be opened is named in the log";

  // Four at once, every damaged recording on both routes, twice over.
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  std::atomic<int> asked = 0;
  for (int client = 0; client < 4; ++client) {
    clients.emplace_back([&, client] {
      for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < DAMAGED_VIDEOS.size(); ++i) {
          const auto& video =
              DAMAGED_VIDEOS[(i + static_cast<std::size_t>(client)) % DAMAGED_VIDEOS.size()];
          const std::string route = (client + round) % 2 == 0 ? "/bundle" : "/videos";
          ++asked;
          if (testing::http_request(PORT, "GET", DAMAGED_PLAYBACK + "damaged_" + video.name + route)
                  .status == 200) {
            ++answered;
          }
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), asked.load());
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  EXPECT_EQ(get_json(DAMAGED_PLAYBACK + "recordings").size(), DAMAGED_VIDEOS.size());
  expect_sigterm_ends(*server);
}

TEST_F(DamagedRecordingsProcessTest, TextFilesWithoutLineEndsAreSkippedOnEveryRoute) {
  const std::string id = "damaged_cut_at_50_percent";
  const fs::path recording = recordings_ / id;
  const fs::path tables = recording / "synchronized_videos" / "timestamps";
  damaged_write_sparse(tables / "cam_0.csv", DAMAGED_TEXT_BYTES);
  damaged_write_bytes(tables / "cam_1.csv", damaged_timestamp_table(90));
  damaged_write_sparse(recording / (id + "_camera_calibration.toml"), DAMAGED_TEXT_BYTES);
  auto server = start();

  // The listing takes its statistics from the first table that can be read: cam_1's.
  const Json listing = get_json(DAMAGED_PLAYBACK + "recordings");
  bool listed = false;
  for (const auto& entry : listing) {
    if (entry["name"] != id) continue;
    listed = true;
    EXPECT_EQ(entry["total_frames"], 90) << entry;
  }
  EXPECT_TRUE(listed) << listing;

  const Json all = get_json(DAMAGED_PLAYBACK + id + "/timestamps");
  EXPECT_FALSE(all["timestamps"].contains("cam_0")) << all;
  EXPECT_EQ(all["timestamps"]["cam_1"].size(), 90u);
  EXPECT_EQ(all["warnings"], Json::array({"No timestamp data found for video 'cam_0'"}));

  const Json one = get_json(DAMAGED_PLAYBACK + id + "/videos/cam_0/timestamps");
  EXPECT_EQ(one["warning"], "No timestamp data found for video 'cam_0'") << one;
  EXPECT_EQ(get_json(DAMAGED_PLAYBACK + id + "/videos/cam_1/timestamps")["row_count"], 90);

  const Json calibration = get_json(DAMAGED_PLAYBACK + id + "/calibration", 500);
  EXPECT_NE(calibration["detail"].get<std::string>().find("is larger than"), std::string::npos)
      << calibration;

  const Json bundle = get_json(DAMAGED_PLAYBACK + id + "/bundle");
  EXPECT_EQ(bundle["timestamps"]["timestamps"]["cam_1"].size(), 90u)
      << bundle.dump().substr(0, 2000);
  EXPECT_TRUE(bundle["calibration"].is_null());

  // Four at once on the routes that read the table whole.
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (const std::string route : {"/timestamps", "/bundle", "/videos/cam_0/timestamps", ""}) {
    clients.emplace_back([&, route] {
      const std::string target =
          route.empty() ? DAMAGED_PLAYBACK + "recordings" : DAMAGED_PLAYBACK + id + route;
      if (testing::http_request(PORT, "GET", target).status == 200) ++answered;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 4);

  const std::string log = server->output_so_far();
  EXPECT_NE(log.find((tables / "cam_0.csv").string() + " has a line longer than"),
            std::string::npos)
      << "the damaged table is named in the log";
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  expect_sigterm_ends(*server);
}

// What a power cut can leave: a container's header, then zeros up to 4 GiB (sparse), in each of
// Matroska, WebM, AVI and MP4. Four such recordings asked at once, and a whole recording and a
// status asked beside them: none waits for another's open, and each damaged one is answered within
// seconds.
TEST_F(DamagedRecordingsProcessTest, ZeroFilledVideosAreRefusedWithinSecondsAndHoldNoOtherRequest) {
  const auto& containers = test_helpers::zero_filled_containers();
  for (const auto& container : containers) {
    test_helpers::make_zero_filled_video(container,
                                         recordings_ / ("zeros_" + container.suffix) /
                                             "synchronized_videos" / ("cam_0." + container.suffix),
                                         std::uintmax_t{4} << 30);
  }
  const fs::path healthy = recordings_ / "healthy" / "synchronized_videos";
  fs::create_directories(healthy);
  fs::copy_file(base_folder_ / "clips" / "moov_last.mp4", healthy / "cam_0.mp4");
  fs::copy_file(base_folder_ / "clips" / "moov_last.mp4", healthy / "cam_1.mp4");
  auto server = start();

  using Clock = std::chrono::steady_clock;
  const auto seconds_for = [](const std::string& target, int expected_status = 200) {
    const auto start = Clock::now();
    EXPECT_EQ(testing::http_request(PORT, "GET", target).status, expected_status) << target;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<std::thread> clients;
  std::vector<double> damaged_seconds(containers.size());
  for (std::size_t i = 0; i < containers.size(); ++i) {
    clients.emplace_back([&, i] {
      damaged_seconds[i] =
          seconds_for(DAMAGED_PLAYBACK + "zeros_" + containers[i].suffix + "/videos");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double whole = seconds_for(DAMAGED_PLAYBACK + "healthy/videos");
  const double status = seconds_for(DAMAGED_PLAYBACK + "healthy/status");
  for (auto& client : clients) client.join();
  // Before, each open waited for the one before it for the whole 10 s bound: 10, 20, 30 and 40 s.
  EXPECT_LT(whole, 5.0);
  EXPECT_LT(status, 5.0);
  for (std::size_t i = 0; i < containers.size(); ++i) {
    EXPECT_LT(damaged_seconds[i], 9.0) << containers[i].suffix;
  }
  const Json videos = get_json(DAMAGED_PLAYBACK + "healthy/videos");
  EXPECT_EQ(videos["sources"]["synchronized"]["valid"], true) << videos;
  for (const auto& container : containers) {
    const Json damaged = get_json(DAMAGED_PLAYBACK + "zeros_" + container.suffix + "/videos");
    EXPECT_EQ(damaged["sources"]["synchronized"]["valid"], false) << damaged;
  }
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  expect_sigterm_ends(*server);
}

// A tracker schema that cannot be read, damaged or far larger than any schema, is an error naming
// the file and the cause on its own route; the bundle falls back to the generic schema.
TEST_F(DamagedRecordingsProcessTest, ATrackerSchemaThatCannotBeReadIsNamedInItsError) {
  const std::string id = "damaged_empty";
  const fs::path schema = recordings_ / id / "tracker_schema.json";
  auto server = start();
  for (const bool oversized : {false, true}) {
    SCOPED_TRACE(oversized ? "oversized" : "damaged");
    fs::remove(schema);
    if (oversized) {
      damaged_write_sparse(schema, std::uintmax_t{64} << 20);
    } else {
      damaged_write_bytes(schema, "{\"name\": \"rtmpose\", \"tracked_points\": [");
    }
    const Json refused = get_json(DAMAGED_PLAYBACK + id + "/tracker-schema", 500);
    const std::string cause = oversized ? " is larger than 2097152 bytes" : " is not valid JSON";
    EXPECT_EQ(refused.value("detail", "").rfind("Failed to read tracker schema: " + schema.string() + cause, 0),
              0u)
        << refused;
    EXPECT_EQ(get_json(DAMAGED_PLAYBACK + id + "/bundle")["tracker_schema"]["name"], "fallback");
  }
  expect_sigterm_ends(*server);
}

TEST_F(DamagedRecordingsProcessTest, AJobThatNeverEndsHoldsOnlyItsThreadAndShutdownEndsIt) {
  // The bundle of one recording is held for ever at the test's gate, as a read that never returns.
  const fs::path gate = base_folder_ / "gate";
  fs::create_directories(gate);
  damaged_write_bytes(gate / "bundle.hold", "");
  auto server = start({"QUILTRA_TASK_STAGE_GATE=" + gate.string()});

  const std::string held = "damaged_cut_at_10_percent";
  std::atomic<int> held_status = -1;
  std::thread held_client([&] {
    held_status = testing::http_request(PORT, "GET", DAMAGED_PLAYBACK + held + "/bundle").status;
  });
  ASSERT_TRUE(poll_until([&] { return fs::exists(gate / (held + ".bundle.reached")); },
                         std::chrono::seconds(60)))
      << server->output_so_far();

  // The other lanes and the file lane's other threads still answer.
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  EXPECT_EQ(get_json(DAMAGED_PLAYBACK + held + "/videos")["sources"]["synchronized"]["valid"],
            false);
  EXPECT_EQ(get_json(DAMAGED_PLAYBACK + held + "/timestamps")["warnings"].size(), 2u);
  EXPECT_EQ(get_json(DAMAGED_PLAYBACK + "recordings").size(), DAMAGED_VIDEOS.size());
  EXPECT_EQ(held_status.load(), -1) << "the held bundle answered";

  expect_sigterm_ends(*server);
  held_client.join();
  EXPECT_EQ(held_status.load(), 0) << "the held request ends without an answer";
  EXPECT_NE(server->output_so_far().find("Requests still running 3 s after the exit request"),
            std::string::npos);
}

// Four clients ask for long bundles (a take each, held at the test's gate until all four are
// there) and leave: each answer stops at its next piece, so the file lane answers a healthy
// request and no temporary answer file stays open.
TEST_F(DamagedRecordingsProcessTest, LongAnswersWhoseClientsLeaveStopAndReleaseTheirFiles) {
  const fs::path gate = base_folder_ / "gate";
  const fs::path temp = base_folder_ / "tmp";
  fs::create_directories(gate);
  fs::create_directories(temp);
  const fs::path table = base_folder_ / "clips" / "long_timestamps.csv";
  {
    std::ofstream out(table, std::ios::binary);
    out << "recording_frame_number,timestamp.from_recording_start.sec\n";
    for (int i = 0; i < 1'000'000; ++i) out << i << ',' << i / 30.0 << '\n';
  }
  std::vector<std::string> takes;
  for (int i = 0; i < 4; ++i) {
    takes.push_back("long_" + std::to_string(i));
    const fs::path videos = recordings_ / takes.back() / "synchronized_videos";
    fs::create_directories(videos / "timestamps" / "camera_timestamps");
    fs::copy_file(base_folder_ / "clips" / "moov_last.mp4", videos / "cam_0.mp4");
    fs::create_hard_link(table, videos / "timestamps" / "camera_timestamps" / "cam_0_timestamps.csv");
  }
  damaged_write_bytes(gate / "bundle.hold", "");
  auto server = start({"QUILTRA_TASK_STAGE_GATE=" + gate.string(), "TMPDIR=" + temp.string()});
  const auto answer_files_open = [&] {
    int open = 0;
    const fs::path fds = fs::path("/proc") / std::to_string(server->pid()) / "fd";
    std::error_code error;
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
      if (fs::read_symlink(it->path(), error).string().starts_with(temp.string())) ++open;
    }
    return open;
  };

  std::vector<int> clients;
  for (const auto& take : takes) {
    clients.push_back(testing::connect_loopback(PORT));
    const std::string request = "GET " + DAMAGED_PLAYBACK + take + "/bundle HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(clients.back(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  const bool all_held = poll_until([&] {
    return std::all_of(takes.begin(), takes.end(),
                       [&](const std::string& take) { return fs::exists(gate / (take + ".bundle.reached")); });
  });
  for (const int client : clients) ::close(client);
  fs::remove(gate / "bundle.hold");
  ASSERT_TRUE(all_held) << server->output_so_far();

  EXPECT_EQ(get_json(DAMAGED_PLAYBACK + takes[0] + "/videos")["sources"]["synchronized"]["valid"], true);
  EXPECT_TRUE(poll_until([&] { return answer_files_open() == 0; })) << answer_files_open() << " still open";
  EXPECT_EQ(server->output_so_far().find("Cannot write a temporary answer"), std::string::npos);
  expect_sigterm_ends(*server);
}

}  // namespace
}  // namespace quiltra::server
