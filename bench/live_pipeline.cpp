// Live pipeline on synthetic cameras: frame-to-payload latency and the frame rate held.
//   bench_live_pipeline [seconds_per_run=20]
// 4 synthetic cameras, 1280x720 at 30 fps, showing the board scene. Three runs in one process:
//   baseline   one thread reading the newest frames from the rings, detecting the board in each,
//              triangulating and building the JSON payload, the keypoints and the image message;
//   charuco    the live pipeline, ChArUco-only;
//   inference  the live pipeline with central inference on the generated whole-body models.
// Latency: the frame's capture time stamp to the packet in hand (median, p95). Goals: median
// latency <= baseline + one frame period; rate >= 0.95 x the cameras' rate.
// clang-format off
#include <utility>
// clang-format on
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <set>

#include "camera/types/timebase_mapping.h"
#include "processing/pipeline/realtime/realtime_pipeline.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/synthetic_scene_rig.h"
#include "processing/testing/tracking_model_server.h"
#include "processing/tracking/tracker_definition.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/logs/logging_config.h"
#include "testing/run_on_loop.h"
#include "tracking/detectors/charuco/charuco_test_tracker.h"

using namespace quiltra;
using namespace quiltra::processing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr double FPS = 30.0;
constexpr int CAMERAS = 4;

using test_helpers::run_on_loop;

struct Figures {
  std::vector<double> latency_ms;
  std::set<std::int64_t> frames;
  double seconds = 0;
};

void report(const std::string& label, Figures& f) {
  std::sort(f.latency_ms.begin(), f.latency_ms.end());
  const auto at = [&](double q) {
    return f.latency_ms.empty()
               ? NAN
               : f.latency_ms[static_cast<std::size_t>(q * (f.latency_ms.size() - 1))];
  };
  fmt::print(
      "{:<10} packets {:5}  median {:7.1f} ms  p95 {:7.1f} ms  rate {:5.1f} fps ({:.2f} x "
      "cameras)\n",
      label, f.latency_ms.size(), at(0.5), at(0.95), f.frames.size() / f.seconds,
      f.frames.size() / f.seconds / FPS);
}

double now_ms_since(double capture_ns) { return (camera::perf_counter_ns() - capture_ns) / 1e6; }

Figures run_pipeline(asio::io_context& loop, RealtimePipelineManager& manager,
                     const std::shared_ptr<camera::CameraGroup>& group,
                     const RealtimePipelineConfig& config, double seconds) {
  manager.create_pipeline(group, config);
  // Warm-up: the first frames (model loading) do not count.
  const auto warm = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < warm) {
    run_on_loop(loop, manager.wait_for_any_result_ready(0.5));
    manager.get_latest_frontend_payloads(-1);
  }
  Figures figures;
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(seconds)) {
    run_on_loop(loop, manager.wait_for_any_result_ready(0.5));
    for (const auto& packet : manager.get_latest_frontend_payloads(-1)) {
      if (!packet.keypoints_binary_payload) continue;
      figures.latency_ms.push_back(now_ms_since(packet.multiframe_timestamp));
      figures.frames.insert(packet.frame_number());
    }
  }
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  manager.shutdown();
  return figures;
}

Figures run_baseline(const std::shared_ptr<camera::CameraGroup>& group,
                     const std::vector<std::string>& ids, const std::filesystem::path& calibration,
                     double seconds) {
  auto tracker = tracking::make_charuco_tracker();
  const auto triangulator =
      CalibrationResult::load_anipose_toml(calibration).get_triangulator_for_cameras(ids);
  KeypointsPayloadWriter writer;
  std::vector<double> pixels(ids.size() * 8 * 2);
  Figures figures;
  std::int64_t last = -1;
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(seconds)) {
    const auto* frames = group->get_latest_frames();
    if (frames == nullptr || frames->begin()->second.metadata().frame_number == last) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const std::int64_t frame = frames->begin()->second.metadata().frame_number;
    last = frame;
    double capture_ns = 0;
    AggregationNodeOutputFields output;
    output.frame_number = frame;
    output.camera_group_id = group->id();
    std::fill(pixels.begin(), pixels.end(), NAN);
    for (std::size_t c = 0; c < ids.size(); ++c) {
      auto record = frames->at(ids[c]);
      capture_ns +=
          camera::frame_capture_time_ns(record.metadata()) / static_cast<double>(ids.size());
      auto [observation, state] = tracker->process_image(record.image(), frame, {});
      const auto& points = *observation.stages.at("charuco").keypoints;
      for (int k = 0; k < std::min(points.n_points(), 8); ++k) {
        pixels[(c * 8 + k) * 2] = points.xyz()(k, 0);
        pixels[(c * 8 + k) * 2 + 1] = points.xyz()(k, 1);
      }
      output.camera_node_outputs.insert_or_assign(
          ids[c], CameraNodeOutputMessage(ids[c], frame, observation));
    }
    const auto result =
        triangulator.triangulate(ArrayView{pixels, {static_cast<std::int64_t>(ids.size()), 8, 2}});
    for (int k = 0; k < 8; ++k) {
      output.keypoints_arrays.append_new(
          "CharucoCorner-" + std::to_string(k),
          {result.points_3d[k * 3], result.points_3d[k * 3 + 1], result.points_3d[k * 3 + 2]});
    }
    const AggregationNodeOutputMessage message(std::move(output));
    const auto json = FrontendPayload::from_aggregation_output(message).to_json_text();
    const auto& names = RTMPOSE_WHOLEBODY_DEFINITION().tracked_points;
    writer.build({.frame_number = frame,
                  .tracker_id = "rtmpose_wholebody",
                  .point_names = names,
                  .keypoints_arrays = message.keypoints_arrays});
    const auto images = group->get_frontend_payload_by_frame_number(frame);
    if (!images || json.empty()) continue;
    figures.latency_ms.push_back(now_ms_since(capture_ns));
    figures.frames.insert(frame);
  }
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  const double seconds = argc > 1 ? std::stod(argv[1]) : 20.0;
  ::setenv("QUILTRA_SYNTHETIC_CAMERAS", "4", 1);
  ::setenv("QUILTRA_SYNTHETIC_SCENE", "charuco", 1);
  runtime::create_websocket_log_queue();
  test_support::TrackingModelServer models;
  auto flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry(flag, runtime::WorkerMode::PROCESS);
  registry.start_heartbeat();
  asio::io_context loop;
  camera::CameraConfigs configs;
  for (int i = 0; i < CAMERAS; ++i) {
    camera::CameraConfig config{
        .camera_id = std::to_string(i), .camera_index = i, .resolution = {720, 1280}};
    config.framerate = FPS;
    configs[config.camera_id] = config.validate();
  }
  auto group = camera::CameraGroup::create(configs, registry.heartbeat_timestamp(), flag, registry);
  run_on_loop(loop, group->start());
  const auto ids = group->camera_ids();
  const auto calibration =
      std::filesystem::temp_directory_path() / fmt::format("bench_live_{}.toml", ::getpid());
  test_rig::write_synthetic_scene_calibration(calibration, ids);

  auto baseline = run_baseline(group, ids, calibration, seconds);
  RealtimePipelineManager manager(registry);
  RealtimePipelineConfig config;
  config.aggregator_config.calibration_toml_path = calibration.string();
  config.camera_node_config.skeleton_tracking_enabled = false;
  auto charuco = run_pipeline(loop, manager, group, config, seconds);
  config.camera_node_config.skeleton_tracking_enabled = true;
  auto inference = run_pipeline(loop, manager, group, config, seconds);

  fmt::print("4 synthetic cameras, 1280x720 at {} fps, board scene, {} s per run\n", FPS, seconds);
  report("baseline", baseline);
  report("charuco", charuco);
  report("inference", inference);
  run_on_loop(loop, group->close());
  std::filesystem::remove(calibration);
  return 0;
}
