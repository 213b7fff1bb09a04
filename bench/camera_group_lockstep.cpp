// Lockstep capture of synthetic cameras in worker processes.
//   bench_camera_group_lockstep [paced_seconds=60] [unpaced_seconds=10]
// Part 1: 4 cameras at 1920x1080 and 30 fps: dropped frames (goal 0), the spread of capture times
// between cameras for one frame number, and the CPU each capture worker used.
// Part 2: 4 unpaced cameras at 1280x720: the lockstep rate they reach.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "camera/camera/camera_manager.h"
#include "camera/camera_group/camera_group_shared_memory.h"
#include "runtime/logs/logging_config.h"

using namespace quiltra;
using namespace quiltra::camera;

namespace {

// User + system CPU seconds of a process so far.
double cpu_seconds(long pid) {
  // The second field of this line is the program name in parentheses, which may itself hold spaces
  // or brackets, so parsing starts after the last ')'. Skipping ") " leaves field 3 as the first
  // token, hence the loop's start at 3. The process must still exist when this runs.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Both values are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give 3.0
  // s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
  double seconds = 0;
  std::int64_t frames = 0;  // frames every camera captured
  std::vector<double> spreads_ms;
  // One entry per worker, as a share of a single core: 1.0 is one core fully busy.
  std::vector<double> cpu_fraction;
};

// Starts four cameras, measures for the given time once frames arrive, then reads stored frames
// back for their spreads. The resolution is height first.
Run run_group(ImageResolution resolution, double framerate, double seconds) {
  runtime::WorkerRegistry registry(runtime::SharedFlag::create(0), runtime::WorkerMode::PROCESS);
  auto ipc = CameraGroupIPC::create(registry.global_kill_flag(), registry.heartbeat_timestamp());
  CameraConfigs configs;
  for (int i = 0; i < 4; ++i) {
    CameraConfig config{.camera_id = fmt::format("cam{}", i), .camera_index = i,
                        .resolution = resolution};
    config.framerate = framerate;
    configs[config.camera_id] = config.validate();
  }
  auto manager = CameraManager::create(ipc, registry, configs);
  auto shm = CameraGroupSharedMemory::create(configs, ipc.timebase_mapping);
  manager->start();
  ipc.publish_shm_message(shm.to_dto());
  auto log_queue = runtime::get_websocket_log_queue();
  // Empties the log queue without waiting; both loops below call it so that messages do not pile
  // up during a run.
  auto drain = [&] {
    while (log_queue->get_message(0.0)) {
    }
  };
  // The number stays negative until a first frame is there, so start-up is left out of the
  // measured time.
  while (shm.latest_multiframe_number() < 0) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> cpu_start;
  for (auto& [id, worker] : manager->camera_workers) cpu_start.push_back(cpu_seconds(*worker.worker->pid()));
  const auto first = shm.latest_multiframe_number();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Run run;
  run.frames = shm.latest_multiframe_number() - first;
  // The measured time, not the requested one, because the last 50 ms sleep can overrun it.
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Matches each worker to its first reading by position, so the worker map must not change
  // between the two passes.
  std::size_t i = 0;
  for (auto& [id, worker] : manager->camera_workers) {
    run.cpu_fraction.push_back((cpu_seconds(*worker.worker->pid()) - cpu_start[i++]) / run.seconds);
  }
  manager->pause();
  FrameRecords records;
  const auto last = shm.latest_multiframe_number();
  // At most the last 1001 numbers: first 5 and last 1805 give 805 to 1805.
  for (auto n = std::max(first, last - 1000); n <= last; ++n) {
    try {
      shm.get_images_by_frame_number(n, records);
    } catch (const std::exception&) {
      // A frame number that cannot be read adds no spread, so there may be fewer spreads than
      // frames.
      continue;
    }
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto& [id, record] : records) {
      const auto t = frame_capture_time_ns(record.metadata());
      lo = std::min(lo, t);
      hi = std::max(hi, t);
    }
    run.spreads_ms.push_back(static_cast<double>(hi - lo) / 1e6);
  }
  manager->close();
  shm.unlink_and_close();
  return run;
}

// Takes p from 0 to 1 and rounds the rank down without interpolating: for 1001 values, 0.99 picks
// index 990, and 1.0 the maximum.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: a process launched as a worker ends here with its code instead of running the
  // benchmark again.
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  ::setenv("QUILTRA_SYNTHETIC_CAMERAS", "4", 1);
  const double paced_seconds = argc > 1 ? std::stod(argv[1]) : 60.0;
  const double unpaced_seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
  runtime::create_websocket_log_queue();

  const Run paced = run_group({1080, 1920}, 30.0, paced_seconds);
  // Rounded down: 60.04 s expects 1801 frames.
  const auto expected = static_cast<std::int64_t>(paced.seconds * 30.0);
  fmt::print("4 cameras 1920x1080 @ 30 fps for {:.1f} s: {} frames, dropped frames {} (goal 0)\n",
             paced.seconds, paced.frames, std::max<std::int64_t>(0, expected - paced.frames));
  fmt::print("  spread between cameras per frame: median {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
             percentile(paced.spreads_ms, 0.5), percentile(paced.spreads_ms, 0.99),
             percentile(paced.spreads_ms, 1.0));
  for (std::size_t i = 0; i < paced.cpu_fraction.size(); ++i) {
    fmt::print("  CPU of camera {}: {:.1f} %\n", i, 100.0 * paced.cpu_fraction[i]);
  }

  // At 100000 fps the frame period is 10 µs, so pacing does not limit the rate.
  const Run unpaced = run_group({720, 1280}, 100000.0, unpaced_seconds);
  fmt::print("4 unpaced cameras 1280x720: lockstep rate {:.1f} frames/s per camera\n",
             static_cast<double>(unpaced.frames) / unpaced.seconds);
  return 0;
}
