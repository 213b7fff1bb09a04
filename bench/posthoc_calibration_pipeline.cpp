// The calibration pipeline against the work it does: a rendered take of 4 cameras × 300 frames
// (1280 × 720, H.264) through create_calibration_pipeline (one worker per video tracking and
// writing its annotated copy, the aggregation worker and the default solver), beside the same
// work bare in this process: every video's decode -> process_image -> annotate -> encode on a
// thread of its own, all at once as the pipeline's workers run, then the solver over every
// camera's observations. Alternating rounds, medians compared. Then the aggregation node's memory
// per observation (every observation stays in memory until the task runs) beside its raw keypoint
// bytes.
//
//   bench_posthoc_calibration_pipeline [frames] [cameras] [rounds]

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "bench/tracking_loop.h"
#include "processing/pipeline/posthoc/posthoc_pipeline_manager.h"
#include "processing/tasks/calibration/anipose_calibration.h"
#include "processing/testing/rendered_take.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/logs/logging_config.h"

using namespace quiltra;
using namespace quiltra::processing;
namespace fs = std::filesystem;

namespace {

using quiltra::bench::Clock;
using quiltra::bench::median;
using quiltra::bench::seconds_since;

std::size_t heap_bytes() { return mallinfo2().uordblks; }

struct PipelineRound {
  double seconds = 0.0;         // create to final record
  double videos_seconds = 0.0;  // until every video node reported its end
  std::string outcome;
};

PipelineRound pipeline_round(PosthocPipelineManager& manager,
                             const camera::RecordingInfo& recording, int cameras) {
  // A fresh annotated copy each round: an existing one would become the base of the new drawings.
  fs::remove_all(fs::path(recording.full_recording_path()) / "annotated_videos");
  PipelineRound round;
  const auto start = Clock::now();
  const auto pipeline = manager.create_calibration_pipeline(recording, {});
  std::set<std::string> videos_done;
  auto note_videos = [&](const std::vector<PosthocProgressRecord>& records) {
    for (const auto& record : records) {
      if (const auto* video = std::get_if<VideoNodeProgressMessage>(&record);
          video && video->phase == "complete" && videos_done.insert(video->camera_id).second &&
          static_cast<int>(videos_done.size()) == cameras) {
        round.videos_seconds = seconds_since(start);
      }
    }
  };
  for (;;) {
    note_videos(manager.get_progress_updates());
    const auto finals = manager.evict_completed();
    note_videos(finals);
    if (!finals.empty()) {
      for (const auto& record : finals) {
        if (fields_of(record).pipeline_id == pipeline->id())
          round.outcome = fields_of(record).phase;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  round.seconds = seconds_since(start);
  return round;
}

struct BareRound {
  double videos_seconds = 0.0;  // every video's loop, in parallel
  double solver_seconds = 0.0;
  std::vector<tracking::OrderedMap<tracking::Observation>> by_frame;
};

BareRound bare_round(const fs::path& recording_path, const fs::path& scratch,
                     const tracking::CharucoBoardDefinition& board, int frames, int cameras,
                     const camera::RecordingInfo& recording) {
  BareRound round;
  std::vector<bench::TrackingLoopResult> results(static_cast<std::size_t>(cameras));
  const auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int c = 0; c < cameras; ++c) {
      workers.emplace_back([&, c] {
        results[c] = bench::tracking_loop(
            recording_path / "synchronized_videos" / fmt::format("take.id-{}.idx-{}.mp4", c, c),
            scratch / fmt::format("annotated_{}.mp4", c), board);
      });
    }
  }
  round.videos_seconds = seconds_since(start);
  round.by_frame.resize(static_cast<std::size_t>(frames));
  VideoMetadataById metadata;
  for (int c = 0; c < cameras; ++c) {
    const std::string id = std::to_string(c);
    auto& observations = results[c].observations;
    for (std::size_t n = 0; n < observations.size() && n < round.by_frame.size(); ++n) {
      round.by_frame[n].insert_or_assign(id, std::move(observations[n]));
    }
    metadata.insert_or_assign(
        id, VideoMetadata::create(
                recording_path / "synchronized_videos" / fmt::format("take.id-{}.idx-{}.mp4", c, c),
                1280, 720, 30.0, frames, "avc1"));
  }
  const auto solver_start = Clock::now();
  run_anipose_calibration(round.by_frame, board, metadata, recording, true, false);
  round.solver_seconds = seconds_since(solver_start);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  const int frames = argc > 1 ? std::stoi(argv[1]) : 300;
  const int cameras = argc > 2 ? std::stoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;
  runtime::create_websocket_log_queue();
  const fs::path folder =
      fs::temp_directory_path() / fmt::format("bench_posthoc_calibration_{}", ::getpid());
  ::setenv("QUILTRA_BASE_FOLDER", (folder / "base").c_str(), 1);
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto recording = camera::RecordingInfo::create("take", folder.string());
  const fs::path recording_path = folder / "take";
  test_rig::render_take(recording_path, board,
                        {.n_cameras = cameras, .n_frames = frames, .size = {1280, 720}});
  const fs::path scratch = folder / "bare";
  fs::create_directories(scratch);

  // Alternating rounds, so that load on a shared machine hits both sides alike.
  auto flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry(flag, runtime::WorkerMode::PROCESS);
  registry.start_heartbeat();  // rounds outlast a worker's 300 s heartbeat limit
  std::vector<double> pipeline_seconds, pipeline_videos, bare_seconds, bare_videos, solver;
  std::string outcome = "complete";
  BareRound last_bare;
  {
    PosthocPipelineManager manager(flag, registry);
    for (int r = 0; r < rounds; ++r) {
      const PipelineRound run = pipeline_round(manager, recording, cameras);
      if (run.outcome != "complete") outcome = run.outcome;
      pipeline_seconds.push_back(run.seconds);
      pipeline_videos.push_back(run.videos_seconds);
      last_bare = bare_round(recording_path, scratch, board, frames, cameras, recording);
      bare_videos.push_back(last_bare.videos_seconds);
      solver.push_back(last_bare.solver_seconds);
      bare_seconds.push_back(last_bare.videos_seconds + last_bare.solver_seconds);
    }
  }

  // Memory of the collection: every observation copied in, as the aggregation node holds them.
  const std::size_t before = heap_bytes();
  std::vector<tracking::Observation> held;
  held.reserve(static_cast<std::size_t>(frames * cameras));
  const std::size_t reserved = heap_bytes();
  std::size_t raw_bytes = 0;
  for (const auto& frame : last_bare.by_frame) {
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
  fmt::print(
      "{} cameras × {} frames, 1280 × 720 H.264, default board and solver: {}; median of {} "
      "rounds\n",
      cameras, frames, outcome, rounds);
  fmt::print("pipeline (create to final record, annotated copies written): {:7.2f} s\n",
             median(pipeline_seconds));
  fmt::print("  of which the video workers (detection + annotated copy):    {:7.2f} s\n",
             median(pipeline_videos));
  fmt::print("bare (every video's detection + annotated copy in parallel, then the solver):\n");
  fmt::print("  videos {:.2f} s + solver {:.2f} s =                           {:7.2f} s\n",
             median(bare_videos), median(solver), median(bare_seconds));
  fmt::print("pipeline / bare: {:.2f} (goal <= 1.3)\n",
             median(pipeline_seconds) / median(bare_seconds));
  fmt::print(
      "aggregation memory per observation: {:.0f} bytes; raw keypoint bytes (x, y, z, "
      "visibility): {:.0f} bytes ({:.2f} x)\n",
      per_observation, static_cast<double>(raw_bytes) / held.size(),
      per_observation / (static_cast<double>(raw_bytes) / held.size()));
  return outcome == "complete" ? 0 : 1;
}
