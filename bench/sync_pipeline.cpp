// Synchronising three 60 s 1280x720 videos by sound with the ffmpeg back end, against the bare
// ffmpeg/ffprobe commands such a run issues, timed in the same process. Prints both wall times.
//
//   build/bench/bench_sync_pipeline [work folder]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/system/subprocess.h"
#include "runtime/system/usable_processors.h"
#include "runtime/utilities/py_format.h"
#include "sync/backends/ffmpeg_backend.h"
#include "sync/pipeline/sync_pipeline.h"

namespace fs = std::filesystem;
using namespace quiltra::sync;

namespace {

using quiltra::bench::Clock;
using quiltra::bench::seconds_since;

void run(const std::vector<std::string>& argv) {
  quiltra::runtime::ProgramOutput out =
      quiltra::runtime::run_program(argv, {.time_limit = std::chrono::hours(1)});
  if (!out.exit_code || *out.exit_code != 0) {
    throw std::runtime_error(fmt::format("{} failed: {}", argv[0], out.stderr_text));
  }
}

// One camera's 60 s recording of a shared scene that began `start` seconds earlier.
void make_camera_video(const fs::path& path, double start) {
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       fmt::format("testsrc2=size=1280x720:rate=30:duration={},trim=start={},setpts=PTS-STARTPTS",
                   start + 61, start),
       "-f", "lavfi", "-i",
       fmt::format("anoisesrc=d={}:c=pink:r=48000:seed=3:a=0.8,"
                   "volume='0.05+0.95*lt(mod(t,0.7),0.1)':eval=frame,atrim=start={},"
                   "asetpts=PTS-STARTPTS",
                   start + 61, start),
       "-t", "60", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
       path.string()});
}

std::vector<std::string> probe_query(const std::string& entry, const std::string& stream,
                                     const fs::path& file) {
  return {"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entry, "-of",
          "default=noprint_wrappers=1:nokey=1", file.string()};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quiltra_sync_bench";
  const fs::path raw = work / "raw";
  fs::remove_all(work);
  fs::create_directories(raw);
  std::cout << "Making three 60 s 1280x720 videos..." << std::endl;
  const double starts[] = {0.0, 0.5, 1.2};
  for (int i = 0; i < 3; ++i) make_camera_video(raw / fmt::format("cam{}.mp4", i), starts[i]);

  SyncRequest request{.raw_video_folder_path = raw,
                      .synchronized_video_folder_path = work / "synchronized",
                      .method = SyncMethod::AUDIO,
                      .video_handler = VideoBackendKind::FFMPEG,
                      .create_debug_artifacts = false};
  auto start = Clock::now();
  SyncResult result = run_pipeline(request);
  const double pipeline_seconds = seconds_since(start);

  // The same program runs, bare: probes, sample rates, audio extraction, parallel cuts with the
  // same number of workers, probes of the outputs, muxing of the trimmed sound.
  const fs::path bare = work / "bare";
  fs::create_directories(bare);
  start = Clock::now();
  for (const auto& video : result.videos_before) {
    run(probe_query("format=duration", "v:0", video.filepath));
    run(probe_query("stream=r_frame_rate", "v:0", video.filepath));
  }
  for (const auto& video : result.videos_before) {
    run(probe_query("stream=sample_rate", "a:0", video.filepath));
  }
  for (const auto& video : result.videos_before) {
    run({"ffmpeg", "-y", "-i", video.filepath.string(), (bare / (video.video_name + ".wav")).string()});
  }
  {
    const unsigned processors = std::max(2u, quiltra::runtime::usable_processors());
    const unsigned workers = std::min<unsigned>(3, processors - 1);
    std::vector<std::jthread> pool;
    std::atomic<std::size_t> next{0};
    for (unsigned w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < result.videos_before.size();) {
          const auto& video = result.videos_before[i];
          const auto& lag = result.lags[i];
          const double seek =
              std::max(0.0, std::nearbyint(lag.lag_seconds * video.fps) / video.fps - SEEK_EPSILON_SECONDS);
          const fs::path out = bare / synced_video_filename(video.video_name);
          run(probe_query("format=duration", "v:0", video.filepath));
          run({"ffmpeg", "-i", video.filepath.string(), "-ss", quiltra::runtime::py_float_repr(seek),
               "-frames:v", std::to_string(*result.synchronized_frame_count), "-y", out.string()});
          run(probe_query("format=duration", "v:0", out));
          run(probe_query("stream=r_frame_rate", "v:0", out));
        }
      });
    }
  }
  for (const auto& video : result.videos_before) {
    const fs::path out = bare / synced_video_filename(video.video_name);
    run({"ffmpeg", "-i", out.string(), "-i", (bare / (video.video_name + ".wav")).string(), "-c:v",
         "copy", "-c:a", "aac", "-y", (bare / ("muxed_" + video.video_name + ".mp4")).string()});
  }
  const double bare_seconds = seconds_since(start);

  std::cout << fmt::format("synchronised frames: {}\n", result.synchronized_frame_count.value_or(-1));
  for (const auto& lag : result.lags) {
    std::cout << fmt::format("lag {}: {:.4f} s (confidence {:.1f})\n", lag.video_name, lag.lag_seconds,
                             lag.confidence.value_or(0));
  }
  std::cout << fmt::format("pipeline wall time: {:.2f} s\n", pipeline_seconds);
  std::cout << fmt::format("bare ffmpeg commands: {:.2f} s\n", bare_seconds);
  std::cout << fmt::format("overhead: {:.1f} %\n", 100.0 * (pipeline_seconds / bare_seconds - 1.0));
  fs::remove_all(work);
  return 0;
}
