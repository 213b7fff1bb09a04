// The end of a take in the built `quiltra` program with synthetic cameras and a synthetic
// microphone: videos last as long as the take by its timestamps whatever the frames' pace (a
// capture worker stopped mid-take, a loaded machine), an orderly end of the server during a take
// (a signal, Ctrl+C in its terminal, its terminal closed, "/shutdown") finishes it first, and a
// take whose frame metadata finds no room in /dev/shm is finalised once there is room, its group is
// closed or the server ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "camera/types/video_file.h"
#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"
#include "source_dir.h"
#include "testing/file_text.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The container's duration of a video or sound file, by ffprobe.
double media_duration(const fs::path& file) {
  const std::vector<std::string> argv{"/usr/bin/ffprobe", "-v",  "error",   "-show_entries",
                                      "format=duration",  "-of", "csv=p=0", file.string()};
  const auto probe = runtime::run_program(argv, {.time_limit = std::chrono::seconds(60)});
  EXPECT_EQ(probe.exit_code, 0) << probe.stderr_text;
  return probe.stdout_text.empty() ? -1 : std::stod(probe.stdout_text);
}

// A video stream's frame rate as readers take it (r_frame_rate), by ffprobe.
double video_rate(const fs::path& video) {
  const std::vector<std::string> argv{
      "/usr/bin/ffprobe",    "-v",  "error",   "-select_streams", "v:0", "-show_entries",
      "stream=r_frame_rate", "-of", "csv=p=0", video.string()};
  const auto probe = runtime::run_program(argv, {.time_limit = std::chrono::seconds(60)});
  EXPECT_EQ(probe.exit_code, 0) << probe.stderr_text;
  const auto slash = probe.stdout_text.find('/');
  if (slash == std::string::npos) return -1;
  return std::stod(probe.stdout_text.substr(0, slash)) /
         std::stod(probe.stdout_text.substr(slash + 1));
}

const fs::path BLENDER = "/usr/bin/blender";

// Blender's movie clip of `video`, mapped as the add-on maps a capture camera's footage, holds
// the video's frames and shows frame k at scene frame k (for k = 0, 10, 20, ...): each rendered
// frame is the frame of that index as OpenCV decodes it, and nearer to it than to its
// neighbours.
void expect_blender_shows_frame_k_at_k(const fs::path& video, const fs::path& work) {
  SCOPED_TRACE(video.string());
  const int frames = video_frame_count(video);
  ASSERT_GT(frames, 20);
  std::vector<std::string> argv{
      BLENDER.string(),
      "--background",
      "--factory-startup",
      "--python",
      (fs::path(QUILTRA_SOURCE_DIR) / "server/app/testdata/movie_clip_frames.py").string(),
      "--",
      video.string(),
      work.string()};
  std::vector<int> shown;
  for (int k = 0; k < frames; k += 10) {
    shown.push_back(k);
    argv.push_back(std::to_string(k));
  }
  fs::remove_all(work);
  fs::create_directories(work);
  const auto run = runtime::run_program(argv, {.time_limit = std::chrono::seconds(300)});
  ASSERT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  const Json clip = Json::parse(test_helpers::read_file(work / "clip.json"));
  EXPECT_EQ(clip["frame_duration"].get<int>(), frames) << clip.dump();

  std::vector<cv::Mat> decoded;
  cv::VideoCapture capture = camera::open_video_file(video);
  for (cv::Mat frame; capture.read(frame);) decoded.push_back(frame.clone());
  ASSERT_EQ(static_cast<int>(decoded.size()), frames);
  const auto difference = [&](const cv::Mat& rendered, int k) {
    cv::Mat delta;
    cv::absdiff(rendered, decoded[k], delta);
    return cv::mean(cv::mean(delta))[0];
  };
  for (int k : shown) {
    const cv::Mat rendered = cv::imread((work / ("frame_" + std::to_string(k) + ".png")).string());
    ASSERT_EQ(rendered.size(), decoded[k].size()) << "scene frame " << k;
    const double own = difference(rendered, k);
    EXPECT_LT(own, 2.0) << "scene frame " << k;
    for (int neighbour : {k - 1, k + 1}) {
      if (neighbour < 0 || neighbour >= frames) continue;
      EXPECT_LT(own, difference(rendered, neighbour))
          << "scene frame " << k << " shows frame " << neighbour;
    }
  }
}

std::vector<fs::path> files_with_extension(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == extension) found.push_back(entry.path());
  }
  return found;
}

// Every file a stopped take has, relative to its folder, for a take of `name` by `camera_ids`.
std::set<std::string> files_of_a_finished_take(const std::string& name,
                                               const std::vector<std::string>& camera_ids) {
  std::set<std::string> files{name + "_info.json",
                              "synchronized_videos/synchronized_videos_README.md",
                              "synchronized_videos/" + name + ".audio.wav",
                              "synchronized_videos/" + name + ".audio_timestamps.json",
                              "synchronized_videos/timestamps/" + name + "_timestamps.csv",
                              "synchronized_videos/timestamps/" + name + "_stats.json",
                              "synchronized_videos/timestamps/" + name + "_stats.txt"};
  for (const auto& id : camera_ids) {
    files.insert("synchronized_videos/timestamps/camera_timestamps/" + name + ".camera" + id +
                 ".timestamps.csv");
  }
  return files;
}

std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() != ".mp4") {
      files.insert(fs::relative(entry.path(), folder).string());
    }
  }
  return files;
}

class TakeEndProcessTest : public QuiltraProcessTest {
 protected:
  std::unique_ptr<ServerProcess> start_with_group(int cameras, int microphones,
                                                  std::vector<std::string> launcher = {},
                                                  std::vector<std::string> extra_env = {}) {
    extra_env.push_back("QUILTRA_SYNTHETIC_CAMERAS=" + std::to_string(cameras));
    extra_env.push_back("QUILTRA_SYNTHETIC_MICROPHONES=" + std::to_string(microphones));
    auto server = start(std::move(extra_env), std::move(launcher));
    apply_group();
    return server;
  }

  void apply_group() {
    configs_ = synthetic_camera_configs();
    camera_ids_.clear();
    for (const auto& [id, config] : configs_.items()) camera_ids_.push_back(id);
    const auto applied = post("/tamselcam/camera/group/apply", {{"camera_configs", configs_}});
    EXPECT_EQ(applied.status, 200) << applied.body;
  }

  void start_take(const std::string& name, int mic) {
    const auto started =
        post("/tamselcam/camera/group/all/record/start", {{"recording_name", name},
                                                          {"recording_directory", takes().string()},
                                                          {"mic_device_index", mic}});
    ASSERT_EQ(started.status, 200) << started.body;
  }

  // The stop's answer for the one group.
  Json stop_take() {
    const auto stopped =
        testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    return stopped.status == 200 ? stopped.json()[0] : Json::object();
  }

  // Every video of the take lasts as long as the take by its timestamps (from the first frame's
  // time to one median frame interval after the last one's), all equally long, and as long as
  // the take's sound within 3 %.
  void expect_media_keep_the_take_time(const Json& take, bool with_sound = true) {
    SCOPED_TRACE(take.dump());
    const fs::path videos =
        fs::path(take["recording_path"].get<std::string>()) / "synchronized_videos";
    const double take_seconds = take["total_duration_sec"].get<double>();
    const double frame_period = 1.0 / take["framerate_stats"]["median"].get<double>();
    const auto files = files_with_extension(videos, ".mp4");
    ASSERT_EQ(files.size(), camera_ids_.size());
    const double first = media_duration(files.front());
    for (const auto& video : files) {
      // One constant rate, the take's: frame count over rate is the take's duration.
      const double shown = video_frame_count(video) / video_rate(video);
      EXPECT_GE(shown, take_seconds - 0.002) << video;
      EXPECT_LE(shown, take_seconds + frame_period + 0.002) << video;
      const double seconds = media_duration(video);
      EXPECT_GE(seconds, take_seconds - 0.002) << video;
      EXPECT_LE(seconds, take_seconds + frame_period + 0.002) << video;
      EXPECT_NEAR(seconds, first, 0.001) << video << " and " << files.front();
    }
    if (!with_sound) return;
    const auto sounds = files_with_extension(videos, ".wav");
    ASSERT_EQ(sounds.size(), 1u);
    const double sound = media_duration(sounds.front());
    EXPECT_NEAR(sound, first, 0.03 * sound) << sounds.front();
    std::cout << fs::path(take["recording_path"].get<std::string>()).filename().string()
              << ": take " << take_seconds << " s, videos " << first << " s, sound " << sound
              << " s\n";
  }

  fs::path takes() const { return base_folder_ / "takes"; }
  Json configs_;
  std::vector<std::string> camera_ids_;
};

// A capture worker stopped for 2.5 s mid-take (the other camera waits for it) and a machine
// loaded with busy processes both slow the frames down: the videos still keep the take's time,
// each at one constant rate, and Blender shows every video's frame k at scene frame k.
TEST_F(TakeEndProcessTest, VideosAndSoundLastAsLongAsTheTakeWhenFramesSlowDown) {
  auto server = start_with_group(2, 1);
  const auto workers = workers_of(server->pid(), "camera.capture_worker");
  ASSERT_EQ(workers.size(), 2u);

  start_take("stalled", 0);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(workers.front(), SIGSTOP), 0);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(::kill(workers.front(), SIGCONT), 0);
  std::this_thread::sleep_for(1500ms);
  const Json stalled = stop_take();
  EXPECT_GT(stalled["total_duration_sec"].get<double>(), 4.5);
  expect_media_keep_the_take_time(stalled);
  if (fs::exists(BLENDER)) {
    for (const auto& video : files_with_extension(
             fs::path(stalled["recording_path"].get<std::string>()) / "synchronized_videos",
             ".mp4")) {
      expect_blender_shows_frame_k_at_k(video, base_folder_ / "rendered");
    }
  } else {
    std::cout << "blender is not installed: the videos are not looked at in Blender\n";
  }

  std::vector<runtime::Subprocess> load;
  const unsigned burners = 2 * std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < burners; ++i) {
    load.push_back(runtime::Subprocess::spawn(
        std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}));
  }
  start_take("loaded", 0);
  std::this_thread::sleep_for(4s);
  const Json loaded = stop_take();
  for (auto& burner : load) burner.kill();
  load.clear();
  expect_media_keep_the_take_time(loaded);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// Lines of the output that hold `text`.
std::vector<std::string> lines_with(const std::string& output, std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// SIGINT, SIGTERM or "/shutdown" during a take, and Ctrl+C in the terminal the server runs in
// as its foreground job (SIGINT to its whole process group, once, or twice 0.3 s apart): the take
// is stopped and finalised as a stop request does before the server ends.
class OrderlyEndDuringATakeTest : public TakeEndProcessTest,
                                  public ::testing::WithParamInterface<std::string> {};

TEST_P(OrderlyEndDuringATakeTest, TheTakeIsFinishedBeforeTheServerEnds) {
  const std::string how = GetParam();
  const bool to_group = how.starts_with("Ctrl+C");
  // A job of its own: the server leads a process group, as a shell makes a foreground job.
  auto server = start_with_group(
      2, 1, to_group ? std::vector<std::string>{"/usr/bin/setsid"} : std::vector<std::string>{});
  ASSERT_EQ(::getpgid(server->pid()), to_group ? server->pid() : ::getpgrp());
  start_take("interrupted", 0);
  std::this_thread::sleep_for(1500ms);
  if (how == "shutdown") {
    EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  } else if (to_group) {
    ASSERT_EQ(::kill(-server->pid(), SIGINT), 0);
    if (how == "Ctrl+C twice") {
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(::kill(-server->pid(), SIGINT), 0);
    }
  } else {
    ASSERT_EQ(::kill(server->pid(), how == "SIGINT" ? SIGINT : SIGTERM), 0);
  }
  expect_orderly_end(*server);
  const std::string output = server->output_so_far();
  const auto finalised =
      output.find("Recording 'interrupted' stopped and finalised before the end");
  EXPECT_NE(finalised, std::string::npos) << output;
  EXPECT_LT(finalised, output.find("Done! Thank you for using Quiltra"));
  // The stop came from the server alone, and it is no error.
  EXPECT_EQ(output.find("setting global kill flag"), std::string::npos) << output;
  for (const auto& line : lines_with(output, "global_kill_flag is set")) {
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }

  const fs::path folder = takes() / "interrupted";
  EXPECT_EQ(files_below(folder), files_of_a_finished_take("interrupted", camera_ids_));
  EXPECT_EQ(files_with_extension(folder / "synchronized_videos", ".mp4").size(), 2u);
  const auto stats =
      Json::parse(std::ifstream(folder / "synchronized_videos/timestamps/interrupted_stats.json"));
  EXPECT_GT(stats["number_of_frames"].get<int>(), 10);
  EXPECT_GT(media_duration(folder / "synchronized_videos/interrupted.audio.wav"), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Requests, OrderlyEndDuringATakeTest,
                         ::testing::Values("SIGINT", "SIGTERM", "shutdown", "Ctrl+C",
                                           "Ctrl+C twice"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase_if(name, [](char c) { return !std::isalnum(c); });
                           return name;
                         });

// The server as the foreground job of a terminal (a pseudo-terminal: its controlling terminal and
// its standard streams), the terminal closed during a take as a window closed or an SSH session
// dropped closes it: the kernel hangs the terminal up (SIGHUP to the server; its workers get one
// too, as from a user who signals them all) and every later write to it fails. The take is stopped
// and finalised whole, the log file keeps every line to "Done!", and nothing is left running.
TEST_F(TakeEndProcessTest, ClosingTheTerminalFinishesTheTake) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  // The terminal's other end, inherited by the launcher only: it becomes the server's standard
  // streams and, in a session of the server's own, its controlling terminal.
  const int other_end = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(other_end, 0) << std::strerror(errno);
  const std::string end = std::to_string(other_end);
  const std::vector<std::string> launcher{"/bin/sh", "-c",
                                          "exec /usr/bin/setsid --ctty \"$0\" <&" + end + " >&" +
                                              end + " 2>&" + end + " " + end + ">&-"};
  // What the terminal shows, read all along so that the server's writes never wait.
  std::string shown;
  std::jthread reader([&](std::stop_token closing) {
    char buffer[4096];
    while (!closing.stop_requested()) {
      pollfd ready{terminal, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::read(terminal, buffer, sizeof(buffer));
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
  });
  auto server = std::make_unique<ServerProcess>(
      base_folder_,
      std::vector<std::string>{"QUILTRA_SYNTHETIC_CAMERAS=2", "QUILTRA_SYNTHETIC_MICROPHONES=1"},
      launcher);
  ::close(other_end);
  ASSERT_TRUE(server->wait_until_accepting());
  EXPECT_EQ(::getsid(server->pid()), server->pid());
  EXPECT_EQ(::tcgetpgrp(terminal), server->pid()) << "the server is not the terminal's job";
  apply_group();
  const auto workers = children_of(server->pid());
  ASSERT_GE(workers.size(), 2u);
  start_take("hung_up", 0);
  std::this_thread::sleep_for(1500ms);
  for (const pid_t worker : workers) ::kill(worker, SIGHUP);
  reader.request_stop();
  reader.join();
  ::close(terminal);

  EXPECT_EQ(server->wait_for_exit(), 0);
  EXPECT_NE(shown.find("QUILTRA_PORT=53117"), std::string::npos) << shown;
  for (const pid_t worker : workers) EXPECT_FALSE(still_running_after_wait(worker)) << worker;
  EXPECT_FALSE(shared_memory_of(server->pid())) << "shared memory of the server is left behind";
  std::string log;
  for (const auto& entry : fs::directory_iterator(base_folder_ / "logs_info_and_settings/logs")) {
    log += test_helpers::read_file(entry.path());
  }
  EXPECT_NE(last_line(log).find("Done! Thank you for using Quiltra"), std::string::npos) << log;
  const auto hung_up = log.find("Received signal 1(signal.SIGHUP), initiating shutdown...");
  const auto finalised = log.find("Recording 'hung_up' stopped and finalised before the end");
  EXPECT_NE(hung_up, std::string::npos) << log;
  EXPECT_LT(hung_up, finalised) << log;
  EXPECT_EQ(log.find("setting global kill flag"), std::string::npos) << log;

  const fs::path folder = takes() / "hung_up";
  EXPECT_EQ(files_below(folder), files_of_a_finished_take("hung_up", camera_ids_));
  EXPECT_EQ(files_with_extension(folder / "synchronized_videos", ".mp4").size(), 2u);
  EXPECT_GT(media_duration(folder / "synchronized_videos/hung_up.audio.wav"), 1.0);
}

// Bytes free in the server's own /dev/shm.
std::uint64_t dev_shm_room(pid_t server) {
  struct statvfs room {};
  EXPECT_EQ(::statvfs(own_dev_shm_folder(server).c_str(), &room), 0);
  return std::uint64_t{room.f_bavail} * room.f_frsize;
}

// The frame metadata of a take (over 64 KiB, more than the queue's first room) finds /dev/shm
// full at the stop: the stop answers with the room left and when the take is finalised, the
// camera keeps the metadata, and the take is finalised as a stop would once room is freed, once
// its camera group is closed (the cameras write what they hold beside the take as they end), or
// once the server ends. A second take recorded and stopped while the first waits waits behind it
// and is finalised after it the same ways, no frame metadata file left behind; stopped as a mocap
// take, it is processed once it is finalised.
TEST_F(TakeEndProcessTest, ATakeWhoseMetadataFindsNoRoomIsFinalisedOnceThereIsRoom) {
  const auto private_dev_shm = private_dev_shm_launcher("1200m");
  if (!private_dev_shm)
    GTEST_SKIP() << "no /dev/shm of the server's own here (unshare, a tmpfs in a user namespace)";
  auto server = start_with_group(1, 1, *private_dev_shm);
  const fs::path filler = own_dev_shm_folder(server->pid()) / "filler";
  // The stop of a take whose metadata finds no room: it is stopped all the same. A mocap stop
  // says that the processing starts once the take is finalised.
  const auto stop_late = [&](const std::string& name, bool mocap = false) {
    const auto stopped =
        mocap ? post("/quiltra/mocap/recording/stop",
                     {{"mocapTaskConfig", {{"exportToBlender", false}}}})
              : testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    const Json answer = mocap ? stopped.json() : stopped.json()[0];
    if (mocap) {
      EXPECT_EQ(answer["success"], true);
      EXPECT_TRUE(answer["pipeline_id"].is_null()) << stopped.body;
      EXPECT_EQ(answer["recording_path"], (takes() / name).string());
      EXPECT_NE(answer.value("message", "").find("Its processing starts once it is finalised"),
                std::string::npos)
          << stopped.body;
    }
    EXPECT_EQ(answer["recording_name"], name);
    const std::string message = answer.value("message", "");
    for (const std::string& part : std::vector<std::string>{
             "Recording '" + name + "' is stopped, but camera(s) ['" + camera_ids_.at(0) +
                 "'] wait for room in /dev/shm to hand over its frame metadata",
             " bytes (", " MiB) are left there", "finalised once there is room"}) {
      EXPECT_NE(message.find(part), std::string::npos) << part << " in " << stopped.body;
    }
    EXPECT_FALSE(fs::exists(takes() / name / (name + "_info.json")));
  };
  // A take stopped with /dev/shm full but for 16 KiB, and a short one recorded and stopped behind
  // it.
  const auto stop_crowded = [&](const std::string& name, const std::string& behind) {
    start_take(name, 0);
    std::this_thread::sleep_for(5s);  // about 150 frames: over 90 KiB of metadata
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const auto room = dev_shm_room(server->pid());
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(room - 16 * 1024)), 0);
    ::close(fd);
    stop_late(name);
    if (behind.empty()) return;
    start_take(behind, 0);
    std::this_thread::sleep_for(1s);
    stop_late(behind, behind == "behind");
  };
  // The take has every file of a stopped take, and its media keep the take's time.
  const auto expect_finalised = [&](const std::string& name, bool from_file) {
    SCOPED_TRACE(name);
    if (from_file) {  // from the file its camera left, not through the queue
      EXPECT_TRUE(server->wait_for_output(
          "frame metadata of recording " + name + " (no room in /dev/shm): written beside the take",
          0, 10s))
          << server->output_so_far();
    }
    const fs::path folder = takes() / name;
    auto files = files_below(folder);
    std::erase_if(files, [](const std::string& file) { return file.starts_with("output_data/"); });
    EXPECT_EQ(files, files_of_a_finished_take(name, camera_ids_));
    std::ifstream stats_file(folder / "synchronized_videos/timestamps" / (name + "_stats.json"));
    Json take = Json::parse(stats_file, nullptr, false);
    ASSERT_TRUE(take.is_object());
    take["recording_path"] = folder.string();
    expect_media_keep_the_take_time(take);
  };

  stop_crowded("crowded", "behind");
  fs::remove(filler);
  for (const std::string name : {"crowded", "behind"}) {
    EXPECT_TRUE(server->wait_for_output(
        "Recording '" + name + "' finalised once its frame metadata arrived", 0, 60s))
        << server->output_so_far();
  }
  const std::string output = server->output_so_far();
  EXPECT_LT(output.find("Recording 'crowded' finalised once"),
            output.find("Recording 'behind' finalised once"));
  EXPECT_EQ(output.find("no recording is being stopped"), std::string::npos) << output;
  // The mocap stop's processing, launched once its take was finalised, is not waited for.
  EXPECT_TRUE(server->wait_for_output(
      "Mocap processing of recording 'behind' launched once it was finalised", 0, 30s))
      << server->output_so_far();
  EXPECT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/posthoc/pipeline").status, 200);
  expect_finalised("crowded", false);
  expect_finalised("behind", false);

  stop_crowded("closed", "closed_behind");
  EXPECT_EQ(testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all").status, 200);
  expect_finalised("closed", true);
  expect_finalised("closed_behind", true);
  fs::remove(filler);

  const auto applied = post("/tamselcam/camera/group/apply", {{"camera_configs", configs_}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  stop_crowded("ended", "");
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
  expect_finalised("ended", true);
}

// The videos of a take, by name, with their bytes.
std::map<std::string, std::string> videos_of(const fs::path& take) {
  std::map<std::string, std::string> videos;
  for (const auto& video : files_with_extension(take / "synchronized_videos", ".mp4")) {
    videos[video.filename().string()] = test_helpers::read_file(video);
  }
  return videos;
}

// Entries a commit hides (".quiltra-..."), below `folder`.
std::vector<std::string> hidden_entries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".quiltra-")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The videos of a take, by name, with their inode numbers.
std::map<std::string, ino_t> video_files_by_inode(const fs::path& take) {
  std::map<std::string, ino_t> videos;
  for (const auto& video : files_with_extension(take / "synchronized_videos", ".mp4")) {
    struct stat status {};
    EXPECT_EQ(::stat(video.c_str(), &status), 0) << video;
    videos[video.filename().string()] = status.st_ino;
  }
  return videos;
}

// What the files of a take other than its videos take on its disk.
std::uint64_t bytes_on_disk_beside_videos(const fs::path& take) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(take)) {
    struct stat status {};
    if (entry.is_regular_file() && entry.path().extension() != ".mp4" &&
        ::stat(entry.path().c_str(), &status) == 0) {
      bytes += static_cast<std::uint64_t>(status.st_blocks) * 512;
    }
  }
  return bytes;
}

// Data rows of a CSV table, as numpy reads it.
int numpy_rows(const fs::path& table) {
  const auto run = runtime::run_program(
      std::vector<std::string>{
          "/usr/bin/python3", "-c",
          "import sys\nimport numpy as np\n"
          "a = np.loadtxt(sys.argv[1], dtype=str, delimiter=',', skiprows=1, ndmin=2)\n"
          "print(a.shape[0])",
          table.string()},
      {.time_limit = std::chrono::seconds(60)});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return run.exit_code == 0 ? std::stoi(run.stdout_text) : -1;
}

class WholeTakeTest : public TakeEndProcessTest {
 protected:
  // The take has every file of a stopped take, its tables as many rows as its videos have frames,
  // and its videos are the files the cameras wrote (`written`), at their writers' rates, as its
  // README and the log say.
  void expect_tables_with_videos_as_written(const std::string& name,
                                            const std::map<std::string, ino_t>& written) {
    SCOPED_TRACE(name + " with its videos as written");
    const fs::path take = takes() / name;
    std::set<std::string> expected = files_of_a_finished_take(name, camera_ids_);
    std::erase_if(expected, [](const std::string& file) {
      return file.find(".audio") != std::string::npos;  // no microphone
    });
    EXPECT_EQ(files_below(take), expected);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(video_files_by_inode(take), written) << "a video was rewritten";
    const Json stats = Json::parse(
        test_helpers::read_file(take / "synchronized_videos/timestamps" / (name + "_stats.json")),
        nullptr, false);
    ASSERT_TRUE(stats.is_object());
    const int frames = stats["number_of_frames"].get<int>();
    EXPECT_GT(frames, 10);
    EXPECT_EQ(numpy_rows(take / "synchronized_videos/timestamps" / (name + "_timestamps.csv")),
              frames);
    for (const auto& id : camera_ids_) {
      EXPECT_EQ(numpy_rows(take / "synchronized_videos/timestamps/camera_timestamps" /
                           (name + ".camera" + id + ".timestamps.csv")),
                frames);
    }
    for (const auto& [video, inode] : written) {
      EXPECT_EQ(video_frame_count(take / "synchronized_videos" / video), frames) << video;
    }
    const std::string readme =
        test_helpers::read_file(take / "synchronized_videos/synchronized_videos_README.md");
    for (const std::string part : {"The videos were not brought to the recording's own frame rate",
                                   "Not enough free space in "}) {
      EXPECT_NE(readme.find(part), std::string::npos) << readme;
    }
    EXPECT_EQ(library_entry(name)["total_frames"], frames);
  }

  // The recording library's entry of the take `name` of the takes folder.
  Json library_entry(const std::string& name) {
    const auto listed = testing::http_request(
        PORT, "GET", "/quiltra/playback/recordings?recording_parent_directory=" + takes().string());
    EXPECT_EQ(listed.status, 200) << listed.body;
    for (const auto& entry : listed.json()) {
      if (entry["name"] == name) return entry;
    }
    ADD_FAILURE() << name << " is not listed: " << listed.body;
    return Json::object();
  }

  // The take as the cameras left it: its videos as they were, equally long, nothing else, and
  // the library gives it no frame count or length.
  void expect_as_the_cameras_left_it(const std::string& name,
                                     const std::map<std::string, std::string>& raw = {}) {
    SCOPED_TRACE(name + " as the cameras left it");
    const fs::path take = takes() / name;
    EXPECT_EQ(files_below(take), std::set<std::string>{});
    const auto videos = files_with_extension(take / "synchronized_videos", ".mp4");
    ASSERT_EQ(videos.size(), 2u);
    for (const auto& video : videos) EXPECT_GT(media_duration(video), 1.0) << video;
    if (!raw.empty()) {
      EXPECT_TRUE(videos_of(take) == raw) << "a video was rewritten";
    }
    const Json entry = library_entry(name);
    EXPECT_TRUE(entry["total_frames"].is_null()) << entry.dump();
    EXPECT_TRUE(entry["duration_seconds"].is_null()) << entry.dump();
  }

  // The take finalised whole: every file, every video rewritten at the take's rate, and the
  // library lists its frames.
  void expect_whole(const std::string& name, const std::map<std::string, std::string>& raw) {
    SCOPED_TRACE(name + " whole");
    const fs::path take = takes() / name;
    std::set<std::string> expected = files_of_a_finished_take(name, camera_ids_);
    std::erase_if(expected, [](const std::string& file) {
      return file.find(".audio") != std::string::npos;  // no microphone
    });
    EXPECT_EQ(files_below(take), expected);
    const auto now = videos_of(take);
    ASSERT_EQ(now.size(), raw.size());
    for (const auto& [video, bytes] : raw) {
      EXPECT_NE(now.at(video), bytes) << video << " was not rewritten";
    }
    Json stats = Json::parse(
        test_helpers::read_file(take / "synchronized_videos/timestamps" / (name + "_stats.json")),
        nullptr, false);
    ASSERT_TRUE(stats.is_object());
    stats["recording_path"] = take.string();
    expect_media_keep_the_take_time(stats, false);
    const Json entry = library_entry(name);
    EXPECT_EQ(entry["total_frames"], stats["number_of_frames"]) << entry.dump();
  }
};

// The server killed at two points of a take's commit (once every file is staged, before anything
// is placed; between two videos' placements): the next start leaves the take as the cameras left
// it or finalised whole, and nothing hidden anywhere. Then the takes folder a disk with room for
// one camera's rewrite only: the take gets its tables, its videos as the cameras wrote them; and a
// disk with room for no more files: the stop fails, and once room is made the group's close
// finalises the take whole.
TEST_F(WholeTakeTest, ATakeIsFinalisedWholeOrNotAtAll) {
  const fs::path gate = base_folder_.string() + "_gate";
  const auto sweep = [&](bool small_disk) {
    if (small_disk) {
      fs::create_directories(takes());
      ASSERT_EQ(::mount("quiltra-takes", takes().c_str(), "tmpfs", 0, "size=64m"), 0)
          << std::strerror(errno);
    }
    fs::create_directories(gate);
    const std::vector<std::string> gated{"QUILTRA_TEST_COMMIT_STEP_GATE=" + gate.string()};
    auto server = start_with_group(2, 0, {}, gated);
    std::uint64_t tables = 0;  // what a finalised take's files other than its videos take
    std::uint64_t largest_video = 0;

    for (const bool between_videos : {false, true}) {
      const std::string name = between_videos ? "killed_between" : "killed_staged";
      SCOPED_TRACE(name);
      constexpr int HELD_STEPS = 80;
      for (int step = 1; step <= HELD_STEPS; ++step) {
        std::ofstream(gate / ("step-" + std::to_string(step) + ".hold")).flush();
      }
      const auto reached = [&](int step) {
        return poll_until(
            [&] { return fs::exists(gate / ("step-" + std::to_string(step) + ".reached")); },
            std::chrono::seconds(60), std::chrono::milliseconds(5));
      };
      start_take(name, -1);
      std::this_thread::sleep_for(2s);
      auto stop = std::async(std::launch::async, [] {
        return testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
      });
      ASSERT_TRUE(reached(1)) << server->output_so_far();
      const auto raw = videos_of(takes() / name);  // nothing is placed before the first step
      ASSERT_EQ(raw.size(), 2u);
      for (const auto& [video, bytes] : raw) {
        largest_video = std::max<std::uint64_t>(largest_video, bytes.size());
      }
      bool mixed = false;
      for (int step = 1; between_videos && !mixed && step <= HELD_STEPS; ++step) {
        ASSERT_TRUE(reached(step)) << "step " << step << "\n" << server->output_so_far();
        const auto now = videos_of(takes() / name);
        const auto rewritten = std::count_if(raw.begin(), raw.end(), [&](const auto& video) {
          return now.at(video.first) != video.second;
        });
        mixed = rewritten == 1;
        if (!mixed) fs::remove(gate / ("step-" + std::to_string(step) + ".hold"));
      }
      EXPECT_EQ(mixed, between_videos);
      ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
      stop.wait();
      server.reset();
      for (const auto& entry : fs::directory_iterator(gate)) fs::remove(entry.path());

      server = start_with_group(2, 0, {}, gated);
      EXPECT_EQ(hidden_entries(takes()), std::vector<std::string>{});
      EXPECT_EQ(hidden_entries(base_folder_), std::vector<std::string>{});
      if (between_videos) {
        expect_whole(name, raw);  // its journal was written: the commit is finished
        tables = bytes_on_disk_beside_videos(takes() / name);
      } else {
        expect_as_the_cameras_left_it(name, raw);
      }
    }
    if (small_disk) {
      // Room for the take's videos as the cameras write them (each about as large as the last
      // takes'), for its tables (as large as the last take's) and for three quarters of one
      // video, not for their copies. The stop finalises the take all the same, its videos as the
      // cameras wrote them.
      struct statvfs room {};
      ASSERT_EQ(::statvfs(takes().c_str(), &room), 0);
      const std::uint64_t free = std::uint64_t{room.f_bavail} * room.f_frsize;
      const std::uint64_t left = 2 * (largest_video + 4096) + tables + largest_video * 3 / 4;
      ASSERT_GT(free, left);
      const int fd = ::open((takes() / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - left)), 0);
      ::close(fd);
      start_take("crowded", -1);
      std::this_thread::sleep_for(2s);
      const auto written = video_files_by_inode(takes() / "crowded");
      const auto stopped =
          testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
      EXPECT_EQ(stopped.status, 200) << stopped.body;
      expect_tables_with_videos_as_written("crowded", written);
      EXPECT_EQ(hidden_entries(takes()), std::vector<std::string>{});
      fs::remove(takes() / "filler");

      // A disk with room for no file at all: the stop fails, and once there is room the group's
      // close finalises the take whole.
      start_take("full", -1);
      std::this_thread::sleep_for(2s);
      ASSERT_EQ(::statvfs(takes().c_str(), &room), 0);
      const auto inodes = [&](std::uint64_t count) {
        return ::mount("quiltra-takes", takes().c_str(), "tmpfs", MS_REMOUNT,
                       ("size=64m,nr_inodes=" + std::to_string(count)).c_str());
      };
      ASSERT_EQ(inodes(room.f_files - room.f_ffree), 0) << std::strerror(errno);
      const auto refused =
          testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
      EXPECT_EQ(refused.status, 500) << refused.body;
      EXPECT_NE(refused.body.find("finalised once there is room"), std::string::npos)
          << refused.body;
      const auto raw = videos_of(takes() / "full");
      ASSERT_EQ(inodes(room.f_files), 0) << std::strerror(errno);
      EXPECT_EQ(testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all").status,
                200);
      expect_whole("full", raw);
    }
    EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
    expect_orderly_end(*server);
    if (small_disk) ::umount2(takes().c_str(), MNT_DETACH);
  };
  if (!in_private_mount_namespace([&] { sweep(true); })) {
    std::cout << "no mount namespace: no disk of the takes' own, the kills only\n";
    sweep(false);
  }
  fs::remove_all(gate);
}

}  // namespace
}  // namespace quiltra::server
