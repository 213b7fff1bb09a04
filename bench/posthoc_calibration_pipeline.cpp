// The calibration pipeline against the steps it runs: a rendered take of 4 cameras × 300 frames
// (1280 × 720, H.264) through create_calibration_pipeline (video workers, annotated videos, the
// aggregation worker and the default solver), beside, in the same run, the bare steps in this
// process: the slowest video's detection alone (decode -> process_image), then the solver over
// every camera's observations. Then the aggregation node's memory per observation (every
// observation stays in memory until the task runs) beside its raw keypoint bytes.
//
//   bench_posthoc_calibration_pipeline [frames] [cameras]

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <opencv2/videoio.hpp>
#include <thread>

#include "bench/bench_clock.h"
#include "processing/pipeline/posthoc/posthoc_pipeline_manager.h"
#include "processing/tasks/calibration/anipose_calibration.h"
#include "processing/testing/rendered_take.h"
#include "processing/tracking/tracker_factory.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/logs/logging_config.h"

using namespace quiltra;
using namespace quiltra::processing;
namespace fs = std::filesystem;

namespace {

using quiltra::bench::Clock;
using quiltra::bench::seconds_since;

std::size_t heap_bytes() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  const int frames = argc > 1 ? std::stoi(argv[1]) : 300;
  const int cameras = argc > 2 ? std::stoi(argv[2]) : 4;
  runtime::create_websocket_log_queue();
  const fs::path folder =
      fs::temp_directory_path() / fmt::format("bench_posthoc_calibration_{}", ::getpid());
  ::setenv("QUILTRA_BASE_FOLDER", (folder / "base").c_str(), 1);
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto recording = camera::RecordingInfo::create("take", folder.string());
  const fs::path recording_path = folder / "take";
  test_rig::render_take(recording_path, board,
                        {.n_cameras = cameras, .n_frames = frames, .size = {1280, 720}});

  // The pipeline, start to its final record.
  auto flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry(flag, runtime::WorkerMode::PROCESS);
  double pipeline_seconds = 0.0;
  double videos_seconds = 0.0;  // until every video node reported its end
  std::string outcome;
  {
    PosthocPipelineManager manager(flag, registry);
    const auto start = Clock::now();
    const auto pipeline = manager.create_calibration_pipeline(recording, {});
    std::set<std::string> videos_done;
    auto note_videos = [&](const std::vector<PosthocProgressRecord>& records) {
      for (const auto& record : records) {
        if (const auto* video = std::get_if<VideoNodeProgressMessage>(&record);
            video && video->phase == "complete" && videos_done.insert(video->camera_id).second &&
            static_cast<int>(videos_done.size()) == cameras) {
          videos_seconds = seconds_since(start);
        }
      }
    };
    for (;;) {
      note_videos(manager.get_progress_updates());
      const auto finals = manager.evict_completed();
      note_videos(finals);
      if (!finals.empty()) {
        for (const auto& record : finals) {
          if (fields_of(record).pipeline_id == pipeline->id()) outcome = fields_of(record).phase;
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pipeline_seconds = seconds_since(start);
  }

  // The bare steps: each video's detection alone (the slowest counts), then the solver.
  std::vector<tracking::OrderedMap<tracking::Observation>> by_frame(frames);
  double slowest_detection = 0.0;
  VideoMetadataById metadata;
  for (int c = 0; c < cameras; ++c) {
    const std::string id = std::to_string(c);
    const fs::path video =
        recording_path / "synchronized_videos" / fmt::format("take.id-{}.idx-{}.mp4", c, c);
    const auto start = Clock::now();
    auto tracker = build_charuco_tracker(board).first;
    cv::VideoCapture capture(video.string(), cv::CAP_FFMPEG);
    tracking::TrackerState state;
    cv::Mat image;
    for (int n = 0; n < frames && capture.read(image); ++n) {
      auto [observation, next] = tracker->process_image(image, n, state);
      state = std::move(next);
      by_frame[n].insert_or_assign(id, std::move(observation));
    }
    tracker->close();
    slowest_detection = std::max(slowest_detection, seconds_since(start));
    metadata.insert_or_assign(id, VideoMetadata::create(video, 1280, 720, 30.0, frames, "avc1"));
  }
  const auto solver_start = Clock::now();
  run_anipose_calibration(by_frame, board, metadata, recording, true, false);
  const double solver_seconds = seconds_since(solver_start);

  // Memory of the collection: every observation copied in, as the aggregation node holds them.
  const std::size_t before = heap_bytes();
  std::vector<tracking::Observation> held;
  held.reserve(static_cast<std::size_t>(frames * cameras));
  const std::size_t reserved = heap_bytes();
  std::size_t raw_bytes = 0;
  for (const auto& frame : by_frame) {
    for (const auto& [id, observation] : frame) {
      held.push_back(observation);
      for (const auto& [name, stage] : observation.stages) {
        if (stage.keypoints) raw_bytes += stage.keypoints->n_points() * 4 * sizeof(double);
      }
    }
  }
  const std::size_t after = heap_bytes();
  const double per_observation = static_cast<double>(after - reserved + (reserved - before)) /
                                 static_cast<double>(held.size());

  fs::remove_all(folder);
  const double bare = slowest_detection + solver_seconds;
  fmt::print("{} cameras × {} frames, 1280 × 720 H.264, default board and solver: {}\n", cameras,
             frames, outcome);
  fmt::print("pipeline (create to final record, annotated videos written): {:7.2f} s\n",
             pipeline_seconds);
  fmt::print("  of which the video workers (detection + annotated copy):  {:7.2f} s\n",
             videos_seconds);
  fmt::print("bare: slowest video's detection {:.2f} s + solver {:.2f} s = {:7.2f} s\n",
             slowest_detection, solver_seconds, bare);
  fmt::print("pipeline / bare: {:.2f}\n", pipeline_seconds / bare);
  fmt::print(
      "aggregation memory per observation: {:.0f} bytes; raw keypoint bytes (x, y, z, "
      "visibility): {:.0f} bytes ({:.2f} x)\n",
      per_observation, static_cast<double>(raw_bytes) / held.size(),
      per_observation / (static_cast<double>(raw_bytes) / held.size()));
  return outcome == "complete" ? 0 : 1;
}
