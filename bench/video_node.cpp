// The recorded-video node against the loop it wraps: a 1080p, 300-frame video of the default
// ChArUco board tracked and annotated by a VideoNode worker (observations read by a subscriber in
// this process), beside the bare decode -> process_image -> draw -> encode loop run as a program of
// its own (this program started anew, with the worker's heap settings: like the worker, it loads
// its libraries and touches its memory for the first time) and in this process (warm). Then every
// frame taken from the live ChArUco cache, beside the bare decode -> draw the same observations ->
// encode. Both sides run in alternating rounds (each node round writes a fresh annotated copy, as
// the bare loop does) and the medians are compared; each node round also shows when its first and
// last observations arrived and when the worker ended (start-up and shut-down of the worker
// process), and each side's CPU time and page faults: a new worker process touches all its memory
// for the first time, while this process reuses what earlier rounds touched.
//
//   bench_video_node [frames] [rounds]

#include "processing/pipeline/posthoc/video_node.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <opencv2/videoio.hpp>
#include <stdexcept>

#include "bench/tracking_loop.h"
#include "processing/pipeline/realtime/charuco_observations_cache.h"
#include "processing/pubsub/pubsub_topics.h"
#include "runtime/ipc/child_process.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/logs/logging_config.h"
#include "runtime/system/memory_reuse.h"
#include "runtime/system/temporary_folder.h"
#include "tracking/detectors/charuco/rendered_board.h"

using namespace quiltra;
using namespace quiltra::processing;
namespace fs = std::filesystem;

namespace {

using quiltra::bench::Clock;
using quiltra::bench::median;
using quiltra::bench::seconds_since;
using quiltra::bench::tracking_loop;
using quiltra::bench::Usage;
using quiltra::bench::usage_of;

void print_usage(std::string_view side, const Usage& usage) {
  fmt::print("  {}: {:.2f} s CPU, {} page faults\n", side, usage.cpu_seconds, usage.page_faults);
}

// Ten views of the board, cycled.
void write_board_video(const fs::path& path, int frames) {
  namespace rb = tracking::rendered_board;
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const cv::Size size(1920, 1080);
  std::vector<cv::Mat> views;
  for (int i = 0; i < 10; ++i) {
    const cv::Vec3d rvec = rb::rotation(-15.0 + 3.0 * i, 10.0, 2.0 * i);
    views.push_back(rb::render(board, size, rb::camera_matrix(1500.0, size),
                               {.rvec = rvec, .tvec = rb::centred(board, rvec, 700.0)})
                        .image);
  }
  fs::create_directories(path.parent_path());
  cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'),
                         30.0, size);
  for (int n = 0; n < frames; ++n) writer.write(views[n % 10]);
}

// The bare loop as a program of its own, from its start to its end; given the live cache, it reads
// the observations from there as the node does.
double bare_program_run(const fs::path& video, const fs::path& annotated_output,
                        const fs::path& cache = {}) {
  const Usage children_before = usage_of(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  std::vector<std::string> argv{runtime::current_executable().string(), "--bare", video.string(),
                                annotated_output.string()};
  if (!cache.empty()) argv.push_back(cache.string());
  runtime::SpawnOptions options;
  options.extra_environment = {runtime::huge_page_heap_environment_entry()};
  auto program = runtime::ChildProcess::spawn(argv, options);
  const int status = program.wait().value_or(-1);
  const double elapsed = seconds_since(start);
  print_usage("bare program", usage_of(RUSAGE_CHILDREN) - children_before);
  // A failed side has no figure: its time would pass for a fast run.
  if (status != 0)
    throw std::runtime_error(fmt::format("bare program failed with status {}", status));
  return elapsed;
}

// One node run to its end, its observations read here.
double node_run(runtime::WorkerRegistry& registry, PubSubTopicManager& bus,
                const runtime::SharedFlag& flag, const QueueHandle& subscription,
                const VideoNodeOptions& options, int frames) {
  // A fresh copy each round: an existing one would become the base of the new drawings.
  fs::remove_all(options.recording_path / "annotated_videos");
  const auto ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp());
  const Usage children_before = usage_of(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto node = VideoNode::create(options, registry, ipc, bus);
  node->start();
  int received = 0;
  double first_seconds = 0.0;
  while (received < frames && (node->is_alive() || !subscription->empty())) {
    if (subscription->get_message(0.01) && ++received == 1) first_seconds = seconds_since(start);
  }
  const double last_seconds = seconds_since(start);
  while (node->is_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double elapsed = seconds_since(start);
  fmt::print(
      "  node: first observation after {:.2f} s, last after {:.2f} s, ended after {:.2f} s\n",
      first_seconds, last_seconds, elapsed);
  const auto records = node->get_progress_messages();
  node->shutdown();  // reaps the worker
  print_usage("worker", usage_of(RUSAGE_CHILDREN) - children_before);
  if (received != frames || records.empty() || records.back().phase != "complete") {
    throw std::runtime_error(
        fmt::format("node run incomplete: {} of {} observations, last record '{}'", received,
                    frames, records.empty() ? "" : records.back().detail));
  }
  return elapsed;
}

// The medians of one comparison: the bare loop as a program and in this process, and the node.
void print_comparison(std::string_view loop, std::string_view node_side, int frames,
                      const std::vector<double>& bare_program, const std::vector<double>& bare,
                      const std::vector<double>& node) {
  fmt::print("bare {}\n", loop);
  fmt::print("  as a program of its own (start to end):        {:7.1f} frames/s\n",
             frames / median(bare_program));
  fmt::print("  in this process (libraries loaded, memory warm): {:7.1f} frames/s\n",
             frames / median(bare));
  fmt::print(
      "{}: {:7.1f} frames/s, time {:.2f} x the bare program, {:.2f} x the "
      "loop in this process\n",
      node_side, frames / median(node), median(node) / median(bare_program),
      median(node) / median(bare));
}

void measure(int frames, int rounds) {
  runtime::create_websocket_log_queue();
  const runtime::TemporaryFolder work("bench_video_node_");
  const fs::path& folder = work.path();
  const fs::path recording = folder / "take";
  const fs::path video = recording / "synchronized_videos" / "take.id-0.idx-0.mp4";
  write_board_video(video, frames);

  auto flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry(flag, runtime::WorkerMode::PROCESS);
  registry.start_heartbeat();  // rounds outlast a worker's 300 s heartbeat limit
  auto bus = PubSubTopicManager::create(flag);
  auto subscription = bus->get_subscription(VideoNodeOutputTopic);
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const VideoNodeOptions options{.camera_id = "0",
                                 .video_path = video,
                                 .detector_config = charuco_tracker_config(board),
                                 .recording_path = recording,
                                 .pipeline_type = PosthocPipelineType::CALIBRATION};

  // Alternating rounds, so that load on a shared machine hits both sides alike.
  std::vector<double> bare, bare_program, node;
  for (int r = 0; r < rounds; ++r) {
    const Usage before = usage_of(RUSAGE_SELF);
    bare.push_back(tracking_loop(video, folder / "bare.mp4", board).seconds);
    print_usage("bare in this process", usage_of(RUSAGE_SELF) - before);
    bare_program.push_back(bare_program_run(video, folder / "bare_program.mp4"));
    node.push_back(node_run(registry, *bus, flag, subscription, options, frames));
    fmt::print(
        "round {}: bare {:.2f} s in this process, {:.2f} s as a program; node {:.2f} s "
        "({:.2f} x the program)\n",
        r + 1, bare.back(), bare_program.back(), node.back(), node.back() / bare_program.back());
  }

  // Every frame from the live cache: connection frame = recording frame.
  std::vector<tracking::Observation> live_observations;
  {
    auto tracker = build_charuco_tracker(board).first;
    cv::VideoCapture capture(video.string(), cv::CAP_FFMPEG);
    CharucoObservationsCache cache;
    cache.board_definition = board;
    ObservationsByFrame& observations = cache.observations["0"];
    cv::Mat frame;
    for (std::int64_t n = 0; capture.read(frame); ++n) {
      live_observations.push_back(tracker->process_image(frame, n, {}).first);
      observations.emplace(n, live_observations.back());
    }
    tracker->close();
    cache.frame_range = {0, frames - 1};
    write_charuco_cache(charuco_cache_path(recording), cache);
    const fs::path table = recording / "synchronized_videos" / "timestamps" / "camera_timestamps" /
                           "take.camera0.timestamps.csv";
    fs::create_directories(table.parent_path());
    std::ofstream file(table);
    file << "recording_frame_number,connection_frame_number\n";
    for (int n = 0; n < frames; ++n) file << n << "," << n << "\n";
  }
  std::vector<double> bare_copy, bare_copy_program, cached;
  for (int r = 0; r < rounds; ++r) {
    bare_copy.push_back(
        tracking_loop(video, folder / "copy.mp4", board, &live_observations).seconds);
    bare_copy_program.push_back(
        bare_program_run(video, folder / "copy_program.mp4", charuco_cache_path(recording)));
    cached.push_back(node_run(registry, *bus, flag, subscription, options, frames));
  }
  bus->close();

  fmt::print("1080p ChArUco video, {} frames, annotated (H.264); median of {} rounds\n", frames,
             rounds);
  print_comparison("decode -> process_image -> draw -> encode", "VideoNode worker (tracker built)",
                   frames, bare_program, bare, node);
  fmt::print("goal: the worker's time <= 1.05 x the bare program\n");
  print_comparison("decode -> draw the cached observations -> encode",
                   "VideoNode, every frame from the live cache", frames, bare_copy_program,
                   bare_copy, cached);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  if (argc >= 4 && std::string_view(argv[1]) == "--bare") {
    runtime::keep_freed_memory_for_reuse();  // as every worker does
    const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
    if (argc == 4) {
      tracking_loop(argv[2], argv[3], board);
      return 0;
    }
    std::vector<tracking::Observation> observations;
    auto cache = read_charuco_cache(argv[4]);
    for (auto& [frame, observation] : cache.observations.at("0")) {
      observations.push_back(std::move(observation));
    }
    tracking_loop(argv[2], argv[3], board, &observations);
    return 0;
  }
  const int frames = argc > 1 ? std::stoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  // A failed side ends the bench with its reason, its workers stopped and its files removed.
  try {
    measure(frames, rounds);
    return 0;
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_video_node: {}\n", error.what());
    return 1;
  }
}
