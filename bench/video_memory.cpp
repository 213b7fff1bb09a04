// What a video costs in memory where the server reads it:
// - "/videos" on a take whose only video is a one-second Matroska clip (about 1 MB of video)
//   carrying a 63 MiB attachment, one request at a time and four at once: each answer's status
//   and the server's peak memory growth (goal: within +256 MiB alone, +512 MiB four at once, the
//   four judged as the one is);
// - a recorded-video worker (ChArUco tracking, annotated video written) over a 1280x720 and a
//   7680x4320 video, once and again over its first annotated copy: each worker process's peak
//   resident memory (goal: under 1.5 GB at 7680x4320, whatever the video's length).
//
//   bench_video_memory [frames of each worker's video, default 30]

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/in_process_server.h"
#include "camera/recorders/video_writers.h"
#include "processing/pipeline/posthoc/annotated_video.h"
#include "processing/pipeline/posthoc/video_node.h"
#include "processing/pubsub/pubsub_topics.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/logs/logging_config.h"
#include "runtime/system/temporary_folder.h"
#include "testing/oversized_videos.h"

namespace fs = std::filesystem;
using namespace quiltra;
using namespace quiltra::processing;

namespace {

void videos_route(const fs::path& base) {
  ::setenv("QUILTRA_BASE_FOLDER", base.c_str(), 1);
  const std::string take = "2024-01-01T00_00_00_gmt+1";
  const fs::path video = base / "recordings" / take / "synchronized_videos" / "cam_0.mkv";
  test_helpers::make_video_with_attachment(video, 63ull << 20);
  fmt::print("Matroska clip: {:.1f} MiB on disk with its 63 MiB attachment\n",
             static_cast<double>(fs::file_size(video)) / (1 << 20));

  bench::InProcessServer served;
  const int port = served.port();
  bench::http_get(port, "/health");  // the server's threads and caches exist before the figure
  // The answer's status and its verdict on the video.
  const auto ask = [&] {
    const auto answer =
        server::testing::http_request(port, "GET", "/quiltra/playback/" + take + "/videos");
    if (answer.status != 200) return fmt::format("{}", answer.status);
    const bool valid =
        nlohmann::json::parse(answer.body)["sources"]["synchronized"]["valid"].get<bool>();
    return fmt::format("200, {}", valid ? "valid" : "invalid");
  };
  std::string status;
  const double alone = bench::peak_growth_mib([&] { status = ask(); });
  std::mutex guard;
  std::vector<std::string> statuses;
  const double four = bench::peak_growth_mib([&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        std::string answer = ask();
        const std::lock_guard lock(guard);
        statuses.push_back(std::move(answer));
      });
    }
    for (auto& client : clients) client.join();
  });
  fmt::print(
      "/videos, 63 MiB attachment: peak memory growth {:.1f} MiB alone ({}), {:.1f} MiB "
      "four at once ({})\n",
      alone, status, four, fmt::join(statuses, "; "));
}

// Written here rather than by a child program, whose peak would count among the children's.
void write_take_video(const fs::path& path, int width, int height, int frames) {
  fs::create_directories(path.parent_path());
  camera::FfmpegVideoWriter writer(
      path.string(), 30.0, width, height,
      {.preset = "ultrafast", .crf = 23, .threads = 1, .exact_rate = false});
  cv::Mat frame(height, width, CV_8UC3);
  for (int n = 0; n < frames; ++n) {
    frame.setTo(cv::Scalar(40 + n, 90, 140));
    cv::rectangle(frame, cv::Rect(width / 8 + n * width / 64, height / 4, width / 4, height / 2),
                  cv::Scalar(230, 230, 230), cv::FILLED);
    writer.write(frame);
  }
  writer.release();
}

// The largest peak resident memory of any child reaped so far, in MiB.
double children_peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One worker run to its end over `video`; its observations are read here.
void worker_run(runtime::WorkerRegistry& registry, PubSubTopicManager& bus,
                const runtime::SharedFlag& flag, const QueueHandle& subscription,
                const fs::path& recording, const fs::path& video, int frames) {
  const auto ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp());
  const fs::path staging = recording / ".staging";
  fs::create_directories(staging);
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const VideoNodeOptions options{.camera_id = "0",
                                 .video_path = video,
                                 .detector_config = charuco_tracker_config(board),
                                 .recording_path = recording,
                                 .pipeline_type = PosthocPipelineType::CALIBRATION,
                                 .annotated_videos_staging = staging};
  auto node = VideoNode::create(options, registry, ipc, bus);
  node->start();
  int received = 0;
  while (received < frames && (node->is_alive() || !subscription->empty())) {
    if (subscription->get_message(0.05)) ++received;
  }
  while (node->is_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto records = node->get_progress_messages();
  node->shutdown();  // reaps the worker
  if (records.empty() || records.back().phase != "complete") {
    throw std::runtime_error(fmt::format("worker run did not complete: {} observations, '{}'",
                                         received, records.empty() ? "" : records.back().detail));
  }
  // Placed as the pipeline's task places it: the next run draws over it.
  runtime::StagedFiles results(recording);
  stage_annotated_videos(staging, recording, results);
  results.commit();
}

void video_workers(const fs::path& folder, int frames) {
  runtime::create_websocket_log_queue();
  auto flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry(flag, runtime::WorkerMode::PROCESS);
  registry.start_heartbeat();
  auto bus = PubSubTopicManager::create(flag);
  auto subscription = bus->get_subscription(VideoNodeOutputTopic);
  // Smallest first: the children's peak only grows, so each figure is that run's own.
  for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{7680, 4320}}) {
    const fs::path recording = folder / fmt::format("take_{}x{}", width, height);
    const fs::path video = recording / "synchronized_videos" / "take.id-0.idx-0.mp4";
    write_take_video(video, width, height, frames);
    for (const std::string_view run : {"first run", "drawn over the first run's annotated copy"}) {
      const double before = children_peak_mib();
      worker_run(registry, *bus, flag, subscription, recording, video, frames);
      const double peak = children_peak_mib();
      fmt::print("recorded-video worker, {}x{}, {} frames, {}: peak resident memory {:.0f} MiB{}\n",
                 width, height, frames, run, peak,
                 peak > before ? "" : " (or less: an earlier worker's peak)");
    }
  }
  bus->close();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  const int frames = argc > 1 ? std::max(1, std::stoi(argv[1])) : 30;
  const runtime::TemporaryFolder work("bench_video_memory_");
  try {
    video_workers(work.path() / "workers", frames);
    videos_route(work.path() / "base");
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_video_memory: {}\n", error.what());
    return 1;
  }
  return 0;
}
