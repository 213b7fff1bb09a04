/*
 * Cuts a set of videos to one common stretch: each loses its own lag from the front, and all keep
 * the same number of frames. The stage first matches videos to lags by name and takes the smallest
 * remaining frame count, so a take that leaves nothing fails before any cut starts. Worker threads
 * then claim tasks by a shared index and queue outcomes, which the calling thread collects, logs
 * and reports. A failed cut doesn't stop the others; the error is thrown once all have finished.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/logs/logger.h"
#include "runtime/system/usable_processors.h"
#include "runtime/utilities/py_format.h"
#include "sync/backends/video_backend.h"
#include "sync/errors.h"
#include "sync/pipeline/sync_pipeline.h"

namespace quiltra::sync {
namespace {

auto& trim_stage_logger = runtime::get_logger("sync.core.pipeline.trim_stage");

// Round half to even, as the frame arithmetic of a run does everywhere.
std::int64_t round_frames(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

struct TrimTask {
  VideoInfo video;
  LagResult lag;
};

// Holds either `trimmed` or `failure`, so an exception from a worker reaches the collecting thread
// as data instead of ending the process.
struct TrimOutcome {
  std::string video_name;
  std::optional<VideoInfo> trimmed;
  std::exception_ptr failure;
};

// Runs in a pool thread: everything heavy happens in the backend's child programs.
VideoInfo trim_one(const TrimTask& task, VideoBackendKind kind, const fs::path& output_folder,
                   std::int64_t frame_count, const std::stop_token& stop) {
  auto backend = get_backend(kind, stop);
  const fs::path output = output_folder / synced_video_filename(task.video.video_name);
  // The cut is snapped to a whole frame of this video: a lag of 0.25 s at 30 fps is 7.5 frames,
  // rounded to 8, so the start becomes 8/30 = 0.267 s.
  const std::int64_t start_frame = round_frames(task.lag.lag_seconds * task.video.fps);
  const double start_seconds = static_cast<double>(start_frame) / task.video.fps;
  backend->trim(task.video.filepath, start_seconds, frame_count, output);
  return probe_video(output, stop);
}

// Leaves one processor free but never returns 0: 3 videos on 8 processors get 3 workers, on 2
// processors 1.
unsigned worker_count(std::size_t videos) {
  const unsigned processors = std::max(2u, runtime::usable_processors());
  return std::max<unsigned>(1, std::min<unsigned>(static_cast<unsigned>(videos), processors - 1));
}

}  // namespace

PipelineContext TrimStage::run(PipelineContext context,
                               const ProgressCallback& progress_callback) const {
  std::map<std::string, LagResult> lag_by_name;
  for (const auto& lag : context.lags) lag_by_name[lag.video_name] = lag;

  std::vector<TrimTask> tasks;
  std::optional<std::int64_t> shared_count;
  nlohmann::ordered_json frames_left = nlohmann::ordered_json::object();
  for (const auto& video : context.videos) {
    // `at` throws std::out_of_range when a video has no lag under its name.
    const LagResult& lag = lag_by_name.at(video.video_name);
    // Must round as trim_one does, or the count would not match the cut. 90 frames at 30 fps with
    // a lag of 0.2 s leave 84; an unknown frame count is taken as 0.
    const std::int64_t left = video.frame_count.value_or(0) - round_frames(lag.lag_seconds * video.fps);
    frames_left[video.video_name] = left;
    shared_count = shared_count ? std::min(*shared_count, left) : left;
    tasks.push_back({video, lag});
  }
  if (shared_count && *shared_count <= 0) {
    throw TamselSyncError(fmt::format(
        "No frames left to synchronize: the start offsets are longer than a video "
        "(frames left after each cut: {})",
        runtime::py_repr(frames_left)));
  }

  std::mutex mutex;
  std::condition_variable finished;
  std::deque<TrimOutcome> outcomes;
  std::size_t next = 0;
  auto work = [&] {
    while (true) {
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        if (next == tasks.size()) return;
        index = next++;
      }
      // Built outside the lock, so cuts run in parallel; the mutex guards only `next` and
      // `outcomes`.
      TrimOutcome outcome{tasks[index].video.video_name, std::nullopt, nullptr};
      try {
        outcome.trimmed = trim_one(tasks[index], context.request.video_handler,
                                   *context.synchronized_folder_path, shared_count.value_or(0),
                                   context.stop);
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
      finished.notify_one();
    }
  };
  // Declared after everything the workers reference, so if the progress callback throws, the
  // threads are joined before that state is destroyed.
  std::vector<std::jthread> pool;
  for (unsigned i = 0; i < worker_count(tasks.size()); ++i) pool.emplace_back(work);

  // Collected in the order the cuts finish; progress is reported on this thread only.
  std::vector<VideoInfo> trimmed;
  std::vector<std::string> failed_names;
  std::exception_ptr first_failure;
  // Relies on each task queuing exactly one outcome, whether it succeeded or failed.
  for (std::size_t done = 0; done < tasks.size(); ++done) {
    TrimOutcome outcome;
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return !outcomes.empty(); });
      outcome = std::move(outcomes.front());
      outcomes.pop_front();
    }
    if (outcome.trimmed) {
      trimmed.push_back(std::move(*outcome.trimmed));
      if (progress_callback) progress_callback(outcome.video_name, 1.0);
      continue;
    }
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const std::exception& error) {
      trim_stage_logger.exception("Error trimming video {}: {}", outcome.video_name, error.what());
    } catch (...) {
      trim_stage_logger.exception("Error trimming video {}: unknown error", outcome.video_name);
    }
    failed_names.push_back(outcome.video_name);
    if (!first_failure) first_failure = outcome.failure;
  }
  pool.clear();

  if (first_failure) {
    try {
      std::rethrow_exception(first_failure);
    } catch (...) {
      // Nests the failure that was collected first; the message names every failed video.
      std::throw_with_nested(TamselSyncError(
          fmt::format("Trimming failed for video(s): {}", fmt::join(failed_names, ", "))));
    }
  }
  // Outcomes arrive in finishing order, so sorting by name makes the result repeatable.
  std::sort(trimmed.begin(), trimmed.end(),
            [](const VideoInfo& a, const VideoInfo& b) { return a.video_name < b.video_name; });
  context.videos = std::move(trimmed);
  return context;
}

}  // namespace quiltra::sync
