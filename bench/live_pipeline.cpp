// The live pipeline with four cameras at 30 fps, from capture to an acknowledging websocket
// client, against a bare single-threaded loop doing the same work; then what an idle pipeline
// costs.
//   bench_live_pipeline [seconds_per_run=20] [only=charuco|inference|idle|group|switches|mediapipe]
//
// Cameras: 4 synthetic cameras, 1280x720 at 30 fps, showing the board scene. Their capture workers
// replay frames rendered once at start (every 10th frame of the scene's 300-frame cycle), so
// rendering costs nothing while a run is measured.
// Runs, each after a warm-up:
//   bare charuco     one thread (OpenCV's pool off, one ONNX Runtime thread): read the newest
//                    frame of every camera, detect the board in each, triangulate, build the
//                    payload, keypoints and image messages, send them over a websocket and wait
//                    for the client's acknowledgement;
//   pipeline charuco the live pipeline (ChArUco only) and the server's websocket relay;
//   bare inference / pipeline inference   the same with central skeleton inference on the
//                    generated stand-in whole-body models.
// Latency runs from the frame's capture stamp (the image message's: the mean of the cameras' grab
// start and end, so it includes half the wait for the frame) to the client's receipt of the image
// message, split into stages: capture to result in hand, building the packet, sending it.
// Goals: median and p95 <= bare + one frame period; rate >= 0.95 x the cameras' rate. Each run
// also prints the processor use of every worker and of this process, and their wake-ups per
// frame. For a busy machine, run it beside `stress-ng --cpu 8`: both sides share the same load.
// Camera group alone: the server's own synthetic capture workers (no replay), no pipeline; CPU and
// wake-ups of the whole tree over 10 s.
// Idle: the inference pipeline with its cameras paused; CPU of the whole tree (this process in the
// server's place, the capture workers and the pipeline workers) over 10 s, without a client and
// with an acknowledging client (whose own thread is left out). Goal <= 5 % of one core each. Then
// the cameras resume: the client's first new frame within 2 s.
// Switches: a ChArUco-only pipeline, fresh and after 100 worker_mode switches: the shared-memory
// blocks this process maps and its processor use over 10 s idle (no client). Goal: the same blocks.
// MediaPipe (only when asked for): the server's own synthetic cameras replaying a video of people
// walking (QUILTRA_SYNTHETIC_SCENE=video:vtest.avi from Debian's opencv-doc), MediaPipe lite with
// MediaPipe's real bundles served from a loopback host. First the landmarkers' own cost: one
// tracker in this process over consecutive video frames at 1280x720, processor time per
// camera-frame, and from it the rate the machine's cores allow (cores / (cameras x cost), up to the
// cameras' rate) and the rate one thread per camera allows (1 / cost), and the rate of the same
// tracker running the cameras side by side in this process. Then the pipeline (board tracking
// off) with central inference and with inference in the camera nodes: rate to the acknowledging
// client, latency, and processor time per delivered frame of the whole tree, after a warm-up of 20
// s. Goals: rate >= 0.8 x what the cores allow; per-camera processor time per frame <= 1.2 x
// central's. The benchmark ends its workers and its model hosts and removes its files and
// shared-memory blocks on every way out, SIGINT and SIGTERM included.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <fmt/format.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/relay_server.h"
#include "camera/camera/capture_worker.h"
#include "camera/camera/synthetic_board_scene.h"
#include "camera/camera/synthetic_camera.h"
#include "camera/camera/synthetic_video_scene.h"
#include "camera/types/opencv_threads.h"
#include "camera/types/timebase_mapping.h"
#include "processing/pipeline/realtime/calibration_state_tracker.h"
#include "processing/pipeline/realtime/keypoints_payload.h"
#include "processing/pipeline/realtime/live_frame_reader.h"
#include "processing/pipeline/realtime/live_trackers.h"
#include "processing/pipeline/realtime/realtime_keypoint_filter.h"
#include "processing/pipeline/realtime/realtime_pipeline.h"
#include "processing/testing/synthetic_scene_rig.h"
#include "processing/testing/tracking_model_server.h"
#include "processing/tracking/tracker_definition.h"
#include "runtime/ipc/shared_memory_block.h"
#include "runtime/ipc/signal_waiter.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/logs/logging_config.h"
#include "runtime/system/memory_reuse.h"
#include "runtime/system/usable_processors.h"
#include "server/api/http/http_server.h"
#include "server/api/websocket/relay_source.h"
#include "server/api/websocket/websocket_server.h"
#include "testing/mediapipe_model_host.h"
#include "testing/mediapipe_paths.h"
#include "testing/processor_use.h"
#include "testing/run_on_loop.h"

using namespace quiltra;
using namespace quiltra::processing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr double FPS = 30.0;
constexpr int CAMERAS = 4;
constexpr double WARM_UP_SECONDS = 5.0;
constexpr double IDLE_SECONDS = 10.0;
constexpr std::int64_t REPLAY_STEP = 10;  // every 10th scene frame is rendered and replayed

double now_ns() { return static_cast<double>(camera::perf_counter_ns()); }

// --- Frame source ------------------------------------------------------------------------------

// A synthetic camera (its pacing, settings and scene clock) that shows frames rendered once.
class ReplayCamera final : public camera::CaptureDevice {
 public:
  bool open(int camera_index, int backend_id) override {
    camera_index_ = camera_index;
    return camera_.open(camera_index, backend_id);
  }
  bool is_opened() const override { return camera_.is_opened(); }
  void release() override { camera_.release(); }
  bool set(int property, double value) override { return camera_.set(property, value); }
  double get(int property) const override { return camera_.get(property); }
  bool grab() override { return camera_.grab(); }
  int backend_id() const override { return camera_.backend_id(); }

  bool retrieve(cv::Mat& image) override {
    const cv::Size size(static_cast<int>(camera_.get(cv::CAP_PROP_FRAME_WIDTH)),
                        static_cast<int>(camera_.get(cv::CAP_PROP_FRAME_HEIGHT)));
    if (!camera_.is_opened() || size.area() == 0) return false;
    if (frames_.empty() || frames_.front().size() != size) render(size);
    const auto scene_frame = camera_.scene_frame() % camera::synthetic_scene::SCENE_PERIOD_FRAMES;
    frames_[static_cast<std::size_t>(scene_frame / REPLAY_STEP)].copyTo(image);
    return true;
  }

 private:
  void render(cv::Size size) {
    frames_.assign(camera::synthetic_scene::SCENE_PERIOD_FRAMES / REPLAY_STEP, cv::Mat());
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      camera::synthetic_scene::render_scene(
          camera_index_, static_cast<std::int64_t>(i) * REPLAY_STEP, size, frames_[i]);
    }
  }

  camera::SyntheticCamera camera_;
  int camera_index_ = 0;
  std::vector<cv::Mat> frames_;
};

camera::CaptureWorkerOptions replay_options() {
  camera::CaptureWorkerOptions options;
  options.device_factory = [](int) -> std::unique_ptr<camera::CaptureDevice> {
    return std::make_unique<ReplayCamera>();
  };
  return options;
}

const runtime::WorkerEntry& REPLAY_CAPTURE = runtime::register_worker_entry(
    "bench.live_pipeline.replay_capture", camera::capture_worker_function(replay_options()));

// --- Figures -----------------------------------------------------------------------------------

// Per frame: the capture stamp and when each stage ended (perf counter ns).
struct FrameTimes {
  double capture = NAN;
  double result = NAN;  // result in hand (pipeline: the relay saw it ready; bare: work done)
  double packet = NAN;  // packet built
  double receipt = NAN;
};

class Figures {
 public:
  void note(std::int64_t frame, double FrameTimes::*stage, double value) {
    std::lock_guard lock(mutex_);
    frames_[frame].*stage = value;
  }
  void start_counting(double from_ns) {
    std::lock_guard lock(mutex_);
    counting_from_ = from_ns;
  }
  void stop_counting(double until_ns) {
    std::lock_guard lock(mutex_);
    counting_until_ = until_ns;
  }

  void report(const std::string& label) const {
    std::lock_guard lock(mutex_);
    std::vector<double> to_result, to_packet, to_receipt, total;
    for (const auto& [frame, t] : frames_) {
      if (std::isnan(t.receipt) || std::isnan(t.capture) || t.capture < counting_from_ ||
          t.capture > counting_until_) {
        continue;
      }
      total.push_back((t.receipt - t.capture) / 1e6);
      to_result.push_back((t.result - t.capture) / 1e6);
      to_packet.push_back((t.packet - t.result) / 1e6);
      to_receipt.push_back((t.receipt - t.packet) / 1e6);
    }
    const double seconds = (counting_until_ - counting_from_) / 1e9;
    const double rate = static_cast<double>(total.size()) / seconds;
    fmt::print("{:<20} frames {:5}  rate {:5.1f} fps ({:.2f} x cameras)\n", label, total.size(),
               rate, rate / FPS);
    print_stage("capture -> result", to_result);
    print_stage("result -> packet", to_packet);
    print_stage("packet -> client", to_receipt);
    print_stage("capture -> client", total);
  }

  std::pair<double, double> total_median_p95() const {
    std::lock_guard lock(mutex_);
    std::vector<double> total;
    for (const auto& [frame, t] : frames_) {
      if (!std::isnan(t.receipt) && t.capture >= counting_from_ && t.capture <= counting_until_)
        total.push_back((t.receipt - t.capture) / 1e6);
    }
    return {quantile(total, 0.5), quantile(total, 0.95)};
  }
  double rate_ratio() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [frame, t] : frames_) {
      n += !std::isnan(t.receipt) && t.capture >= counting_from_ && t.capture <= counting_until_;
    }
    return static_cast<double>(n) / ((counting_until_ - counting_from_) / 1e9) / FPS;
  }

 private:
  static double quantile(std::vector<double> values, double q) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
  }
  static void print_stage(const char* name, const std::vector<double>& values) {
    fmt::print("    {:<18} median {:7.1f} ms  p95 {:7.1f} ms\n", name, quantile(values, 0.5),
               quantile(values, 0.95));
  }

  mutable std::mutex mutex_;
  std::map<std::int64_t, FrameTimes> frames_;
  double counting_from_ = 0;
  double counting_until_ = 1e30;
};

// --- Client ------------------------------------------------------------------------------------

// Acknowledges every image message at once and notes when each arrived, until `seconds` have
// passed.
void acknowledging_client(int port, double seconds, Figures& figures) {
  bench::acknowledging_client(port, seconds, [&](std::int64_t frame_number) {
    figures.note(frame_number, &FrameTimes::receipt, now_ns());
  });
}

// --- Processor use ---------------------------------------------------------------------------

using CpuUse = test_helpers::ProcessorUse;
using test_helpers::processor_use;

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The workers of this process whose entry contains `entry_part` (by their entry) and its bus
// relay threads.
std::map<std::string, std::pair<std::filesystem::path, std::string>> worker_stat_files(
    std::string_view entry_part) {
  std::map<std::string, std::pair<std::filesystem::path, std::string>> files;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent;
    fields >> state >> parent;
    if (parent != self) continue;
    const auto command = read_text(entry.path() / "cmdline");
    const auto at = command.find("--worker ");
    if (at == std::string::npos) continue;
    const auto worker = command.substr(at + 9);
    if (worker.find(entry_part) == std::string::npos) continue;
    files[worker + " " + name] = {entry.path(), worker};
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (read_text(entry.path() / "comm").starts_with("PubSubRelay")) {
      files["bus relay thread " + entry.path().filename().string()] = {entry.path(), "bus relay"};
    }
  }
  return files;
}

// Processor time and wake-ups per frame, over the measured part of a run, of every worker (by its
// entry) and of the threads of this process (the bare loop or the relay, and the client; by their
// name). Counted per thread, so threads that end on the way take nothing away; the window ends
// before the run does, while its threads still live.
class RunCpu {
 public:
  void start() {
    before_ = sample();
    started_ = bench::Clock::now();
  }
  void stop() {
    seconds_ = bench::seconds_since(started_);
    for (auto [task, kind_and_use] : sample()) {
      auto& [kind, used] = kind_and_use;
      if (const auto before = before_.find(task); before != before_.end()) {
        used.seconds -= before->second.second.seconds;
        used.runs -= before->second.second.runs;
      }
      by_kind_[kind] += used;
    }
  }
  // Per second of the window: each kind's share of a core and its wake-ups, and the total of all
  // kinds but `left_out`, with `goal` beside it.
  void report_per_second(std::string_view title, std::string_view left_out,
                         std::string_view goal) const {
    fmt::print("{}, {:.0f} s:\n", title, seconds_);
    CpuUse total;
    for (const auto& [kind, use] : by_kind_) {
      const bool counted = kind != left_out;
      fmt::print("    {:<45} {:5.1f} % of a core, {:6.0f} wake-ups/s{}\n", kind,
                 use.seconds / seconds_ * 100, use.runs / seconds_, counted ? "" : " (left out)");
      if (counted) total += use;
    }
    fmt::print("    {:<45} {:5.1f} % of a core, {:6.0f} wake-ups/s{}\n", "whole tree",
               total.seconds / seconds_ * 100, total.runs / seconds_,
               goal.empty() ? std::string() : fmt::format(" ({})", goal));
  }

  // Processor seconds of the whole tree per frame delivered at `rate`.
  double seconds_per_frame(double rate) const {
    CpuUse total;
    for (const auto& [kind, use] : by_kind_) total += use;
    return total.seconds / std::max(1.0, rate * seconds_);
  }

  // `rate`: frames per second delivered.
  void report(double rate) const {
    const double frames = rate * seconds_;
    CpuUse total;
    for (const auto& [kind, use] : by_kind_) {
      print(kind, use, seconds_, frames);
      total += use;
    }
    print("total", total, seconds_, frames);
  }

 private:
  // Every thread: its folder -> (kind, use so far).
  static std::map<std::string, std::pair<std::string, CpuUse>> sample() {
    std::map<std::string, std::pair<std::string, CpuUse>> tasks;
    const auto add = [&](const std::filesystem::path& process, const std::string& kind,
                         bool by_thread_name) {
      for (const auto& task : std::filesystem::directory_iterator(process / "task")) {
        const auto label = by_thread_name ? kind + " " + read_text(task.path() / "comm") : kind;
        tasks[task.path().string()] = {label, processor_use(task.path())};
      }
    };
    for (const auto& [label, file] : worker_stat_files("")) {
      if (file.second != "bus relay") add(file.first, file.second, false);
    }
    add("/proc/self", "this process:", true);
    return tasks;
  }

  static void print(std::string_view kind, const CpuUse& use, double seconds, double frames) {
    fmt::print("    {:<45} {:6.1f} % of a core, {:6.1f} wake-ups/frame\n", kind,
               use.seconds / seconds * 100, use.runs / std::max<double>(1.0, frames));
  }

  std::map<std::string, std::pair<std::string, CpuUse>> before_;
  std::map<std::string, CpuUse> by_kind_;
  bench::Clock::time_point started_;
  double seconds_ = 0;
};

// Samples `cpu` over the measured part of a run that starts now.
std::jthread sample_run(RunCpu& cpu, double seconds, double warm_up = WARM_UP_SECONDS) {
  return std::jthread([&cpu, seconds, warm_up] {
    std::this_thread::sleep_for(std::chrono::duration<double>(warm_up));
    cpu.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.9));
    cpu.stop();
  });
}

// --- Pipeline run ------------------------------------------------------------------------------

// The relay's source as the server has it for a live pipeline, noting when each frame's result
// was seen and its packet built.
class PipelineSource : public server::RelaySource {
 public:
  PipelineSource(RealtimePipelineManager& manager, Figures& figures)
      : manager_(manager), figures_(figures) {}

  std::vector<nlohmann::ordered_json> take_progress_messages() override { return {}; }
  asio::awaitable<void> wait_for_realtime_result(double timeout_s) override {
    co_await manager_.wait_for_any_result_ready(timeout_s);
  }
  server::FrontendPayloads get_latest_frontend_payloads(
      const camera::LastFrameNumbers& taken, const camera::DisplayImageSizes& sizes) override {
    const double asked = now_ns();
    server::FrontendPayloads payloads;
    try {
      payloads.packets = manager_.get_latest_frontend_payloads(taken, sizes);
    } catch (const IndexError& error) {
      throw server::FramesOutOfRange(error.what(), {});
    }
    const double built = now_ns();
    for (const auto& packet : payloads.packets) {
      figures_.note(packet.frame_number(), &FrameTimes::capture, packet.multiframe_timestamp);
      figures_.note(packet.frame_number(), &FrameTimes::result, asked);
      figures_.note(packet.frame_number(), &FrameTimes::packet, built);
    }
    return payloads;
  }
  nlohmann::ordered_json to_state_dict() override {
    return {{"camera_groups", nlohmann::ordered_json::object()},
            {"realtime_pipelines", nlohmann::ordered_json::array()}};
  }

 private:
  RealtimePipelineManager& manager_;
  Figures& figures_;
};

using bench::RelayServer;

void run_pipeline(RealtimePipelineManager& manager,
                  const std::shared_ptr<camera::CameraGroup>& group,
                  const RealtimePipelineConfig& config, runtime::SharedFlag flag, double seconds,
                  Figures& figures, RunCpu& cpu, double warm_up = WARM_UP_SECONDS) {
  manager.create_pipeline(group, config);
  PipelineSource source(manager, figures);
  {
    RelayServer server(source, std::move(flag));
    figures.start_counting(now_ns() + warm_up * 1e9);
    figures.stop_counting(now_ns() + (warm_up + seconds) * 1e9);
    const auto sampler = sample_run(cpu, seconds, warm_up);
    acknowledging_client(server.port, warm_up + seconds, figures);
  }
  manager.shutdown();
}

// --- Bare loop ---------------------------------------------------------------------------------

// One thread doing what the pipeline and the relay do for a frame, one frame after the other.
class BareLoop {
 public:
  BareLoop(const std::shared_ptr<camera::CameraGroup>& group, const RealtimePipelineConfig& config,
           Figures& figures)
      : group_(group),
        config_(config),
        figures_(figures),
        ids_(group->camera_ids()),
        readers_(ids_.size()),
        calibration_(CalibrationStateTracker::create_and_try_load(
            std::filesystem::path(*config.aggregator_config.calibration_toml_path))),
        filter_(RealtimeKeypointFilterConfig{.dims = 3}) {
    charuco_ = build_live_charuco_tracker(config.camera_node_config);
    if (config.camera_node_config.skeleton_tracking_enabled) {
      skeleton_ =
          build_live_skeleton_tracker(config.camera_node_config, static_cast<int>(ids_.size()));
    }
  }

  void serve(tcp::acceptor& acceptor, double seconds) {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.auto_fragment(false);
    beast::flat_buffer buffer;
    std::int64_t last = -1;
    const auto end = bench::Clock::now() + std::chrono::duration<double>(seconds);
    while (bench::Clock::now() < end) {
      const std::int64_t frame = group_->shm->latest_multiframe_number();
      if (frame <= last) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      last = frame;
      if (!process(frame)) continue;
      beast::error_code error;
      ws.text(true);
      ws.write(asio::buffer(payload_json_), error);
      ws.binary(true);
      if (!error) ws.write(asio::buffer(keypoints_), error);
      if (!error) ws.write(asio::buffer(images_->payload_bytes), error);
      if (!error) ws.read(buffer, error);  // the acknowledgement
      if (error) return;
      buffer.clear();
    }
  }

 private:
  bool process(std::int64_t frame) {
    AggregationNodeOutputFields output;
    output.frame_number = frame;
    output.camera_group_id = group_->id();
    output.pipeline_config = config_;
    images_by_camera_.clear();
    for (std::size_t c = 0; c < ids_.size(); ++c) {
      readers_[c].read(group_->shm->camera_shm(ids_[c]), frame);
      images_by_camera_.append_new(ids_[c], readers_[c].image());
      auto [observation, state] = charuco_->process_image(readers_[c].image(), frame, {});
      output.camera_node_outputs.append_new(ids_[c],
                                            CameraNodeOutputMessage(ids_[c], frame, observation));
    }
    if (skeleton_) {
      auto [observations, states] = skeleton_->process_batch(images_by_camera_, frame, states_);
      states_ = std::move(states);
      for (auto& [id, observation] : observations) {
        apply_confidence_gate(observation, config_.camera_node_config.confidence_threshold);
        output.camera_node_outputs.find(id)->second.skeleton_observation = std::move(observation);
      }
    }
    triangulate(output, /*skeleton=*/true);
    triangulate(output, /*skeleton=*/false);
    const auto filtered = filter_.filter(runtime::monotonic_seconds(), raw_);
    for (const auto& [name, p] : filtered.positions) output.keypoints_arrays.append_new(name, p);
    figures_.note(frame, &FrameTimes::result, now_ns());

    const AggregationNodeOutputMessage message(std::move(output));
    payload_json_ = FrontendPayload::from_aggregation_output(message).to_json_text();
    const auto bytes = writer_.build({.frame_number = frame,
                                      .tracker_id = RTMPOSE_WHOLEBODY_DEFINITION().name,
                                      .point_names = RTMPOSE_WHOLEBODY_DEFINITION().tracked_points,
                                      .keypoints_arrays = message.keypoints_arrays});
    keypoints_.assign(bytes.begin(), bytes.end());
    images_ = group_->get_frontend_payload_by_frame_number(frame);
    if (!images_) return false;
    figures_.note(frame, &FrameTimes::capture, images_->multi_frame_timestamp_ns);
    figures_.note(frame, &FrameTimes::packet, now_ns());
    return true;
  }

  void triangulate(const AggregationNodeOutputFields& output, bool skeleton) {
    if (skeleton) raw_.clear();
    observations_.clear();
    for (const auto& [id, camera_output] : output.camera_node_outputs) {
      const auto& observation =
          skeleton ? camera_output.skeleton_observation : camera_output.charuco_observation;
      if (observation) observations_.append_new(id, &*observation);
    }
    if (observations_.empty()) return;
    const auto& filter = config_.aggregator_config.realtime_filter_config;
    const auto result = calibration_.try_angulate(output.frame_number, observations_,
                                                  filter.max_reprojection_error_px,
                                                  config_.aggregator_config.triangulation_config);
    if (!result) return;
    for (const auto& [name, p] : result->points) {
      if (!std::isnan(p[0]) && !std::isnan(p[1]) && !std::isnan(p[2]))
        raw_.insert_or_assign(name, p);
    }
  }

  std::shared_ptr<camera::CameraGroup> group_;
  RealtimePipelineConfig config_;
  Figures& figures_;
  std::vector<std::string> ids_;
  std::vector<LiveFrameReader> readers_;
  tracking::OrderedMap<cv::Mat> images_by_camera_;
  LiveTracker charuco_, skeleton_;
  tracking::OrderedMap<tracking::TrackerState> states_;
  CalibrationStateTracker calibration_;
  RealtimeKeypointFilter filter_;
  FrameObservations observations_;
  PointPositions raw_;
  KeypointsPayloadWriter writer_;
  std::string payload_json_;
  std::vector<std::uint8_t> keypoints_;
  std::optional<camera::FrontendImageMessage> images_;
};

void run_bare(const std::shared_ptr<camera::CameraGroup>& group,
              const RealtimePipelineConfig& config, double seconds, Figures& figures, RunCpu& cpu) {
  BareLoop bare(group, config, figures);
  asio::io_context io_context;
  tcp::acceptor acceptor(io_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  figures.start_counting(now_ns() + WARM_UP_SECONDS * 1e9);
  figures.stop_counting(now_ns() + (WARM_UP_SECONDS + seconds) * 1e9);
  std::thread server([&] { bare.serve(acceptor, WARM_UP_SECONDS + seconds + 1.0); });
  {
    const auto sampler = sample_run(cpu, seconds);
    acknowledging_client(port, WARM_UP_SECONDS + seconds, figures);
  }
  server.join();
}

// --- Idle CPU ----------------------------------------------------------------------------------

// The whole tree's processor use over a window of `IDLE_SECONDS`.
void report_idle_window(std::string_view title, std::string_view left_out = {},
                        std::string_view goal = "goal <= 5 %") {
  RunCpu cpu;
  cpu.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
  cpu.stop();
  cpu.report_per_second(title, left_out, goal);
}

// A camera group of the server's own synthetic cameras (the plain capture workers, no replay, no
// board scene), running with no pipeline: what the capture workers cost on their own.
void report_group_only_cpu(asio::io_context& loop, runtime::WorkerRegistry& registry,
                           const camera::CameraConfigs& configs, runtime::SharedFlag flag) {
  const char* scene = std::getenv("QUILTRA_SYNTHETIC_SCENE");
  const std::optional<std::string> saved_scene =
      scene ? std::optional<std::string>(scene) : std::nullopt;
  ::unsetenv("QUILTRA_SYNTHETIC_SCENE");
  auto group = camera::CameraGroup::create(configs, registry.heartbeat_timestamp(), std::move(flag),
                                           registry);
  test_helpers::run_on_loop(loop, group->start());
  if (saved_scene) ::setenv("QUILTRA_SYNTHETIC_SCENE", saved_scene->c_str(), 1);
  std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_SECONDS));
  report_idle_window(fmt::format("Camera group running ({} synthetic cameras, 1280x720 at {} fps), "
                                 "no pipeline",
                                 CAMERAS, FPS),
                     {}, "");
  test_helpers::run_on_loop(loop, group->close());
}

void report_idle_cpu(asio::io_context& loop, RealtimePipelineManager& manager,
                     const std::shared_ptr<camera::CameraGroup>& group,
                     const RealtimePipelineConfig& config, runtime::SharedFlag flag) {
  manager.create_pipeline(group, config);
  std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_SECONDS));
  test_helpers::run_on_loop(loop, group->pause_unpause());
  std::this_thread::sleep_for(2s);
  report_idle_window("Idle pipeline, cameras paused, no client");

  Figures figures;
  PipelineSource source(manager, figures);
  std::optional<RelayServer> server(std::in_place, source, std::move(flag));
  std::mutex mutex;
  std::int64_t newest_before_resume = -1;
  std::optional<bench::Clock::time_point> resumed_at, first_new_frame_at;
  std::thread client([&, port = server->port] {
    ::pthread_setname_np(::pthread_self(), "bench client");
    bench::acknowledging_client(port, 60.0 + IDLE_SECONDS, [&](std::int64_t frame) {
      std::lock_guard lock(mutex);
      if (!resumed_at) {
        newest_before_resume = std::max(newest_before_resume, frame);
      } else if (frame > newest_before_resume && !first_new_frame_at) {
        first_new_frame_at = bench::Clock::now();
      }
    });
  });
  std::this_thread::sleep_for(2s);  // connected; the last frame before the pause is sent
  report_idle_window("Idle pipeline, cameras paused, one acknowledging client",
                     "this process: bench client");

  {
    std::lock_guard lock(mutex);
    resumed_at = bench::Clock::now();
  }
  test_helpers::run_on_loop(loop, group->pause_unpause());
  const auto wait_end = bench::Clock::now() + 10s;
  std::optional<double> to_first_frame;
  while (!to_first_frame && bench::Clock::now() < wait_end) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    if (first_new_frame_at) {
      to_first_frame = std::chrono::duration<double>(*first_new_frame_at - *resumed_at).count();
    }
  }
  if (to_first_frame) {
    fmt::print("Resumed: the client's first new frame after {:.2f} s (goal <= 2 s)\n",
               *to_first_frame);
  } else {
    fmt::print("Resumed: NO new frame within 10 s (goal <= 2 s)\n");
  }
  server.reset();  // closes the websocket, which ends the client
  client.join();
  manager.shutdown();
}

// The shared-memory blocks this process maps (frame rings, flags, events, bus queues), by name.
std::size_t shared_memory_blocks() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> blocks;
  for (std::string line; std::getline(maps, line);) {
    if (const auto at = line.find("/dev/shm/"); at != std::string::npos)
      blocks.insert(line.substr(at));
  }
  return blocks.size();
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// This process's blocks and its share of a core over an idle window (no client).
std::pair<std::size_t, double> main_process_footprint() {
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
  return {shared_memory_blocks(), (process_cpu_seconds() - before) / IDLE_SECONDS * 100};
}

// A fresh pipeline against the same pipeline after `SWITCHES` worker_mode switches (ending in the
// mode it started in): what replaced camera nodes leave behind in the main process.
void report_switches(RealtimePipelineManager& manager,
                     const std::shared_ptr<camera::CameraGroup>& group,
                     const RealtimePipelineConfig& config) {
  constexpr int SWITCHES = 100;
  auto& pipeline = manager.create_pipeline(group, config);
  std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_SECONDS));
  const auto [fresh_blocks, fresh_cpu] = main_process_footprint();
  auto switched = config;
  const auto began = bench::Clock::now();
  for (int i = 0; i < SWITCHES; ++i) {
    switched.camera_node_config.worker_mode =
        i % 2 == 0 ? runtime::WorkerMode::THREAD : runtime::WorkerMode::PROCESS;
    pipeline.update_config(switched);
  }
  const double switching_s = bench::seconds_since(began);
  std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_SECONDS));
  const auto [blocks, cpu] = main_process_footprint();
  fmt::print(
      "After {} worker_mode switches ({:.1f} s): {} shared-memory blocks, main process {:.1f} % of "
      "a core; fresh pipeline: {} blocks, {:.1f} % (goal: the same blocks) {}\n",
      SWITCHES, switching_s, blocks, cpu, fresh_blocks, fresh_cpu,
      blocks == fresh_blocks ? "yes" : "NO");
  manager.shutdown();
}

std::string load_average() { return read_text("/proc/loadavg"); }

// --- MediaPipe with people in view -------------------------------------------------------------

const std::filesystem::path& people_video() {
  static const std::filesystem::path video = test_helpers::opencv_example_data_dir() / "vtest.avi";
  return video;
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor seconds of one camera-frame of the MediaPipe tracker, alone on this thread, over
// consecutive video frames as the cameras show them.
double landmarker_cost_per_frame(const CameraNodeConfig& config) {
  constexpr int WARM_UP_FRAMES = 10, FRAMES = 60;
  camera::synthetic_scene::VideoScene scene(people_video());
  auto tracker = build_live_skeleton_tracker(config, 1);
  tracking::TrackerState state;
  cv::Mat image;
  double cpu = 0, wall = 0;
  int found = 0;
  for (int n = 0; n < WARM_UP_FRAMES + FRAMES; ++n) {
    // Each processed frame a new video frame (the video runs at a third of the cameras' rate).
    scene.render(3 * n, FPS, {1280, 720}, image);
    const double cpu0 = thread_cpu_seconds();
    const auto wall0 = bench::Clock::now();
    auto [observation, next] = tracker->process_image(image, n, state);
    state = std::move(next);
    if (n < WARM_UP_FRAMES) continue;
    cpu += thread_cpu_seconds() - cpu0;
    wall += bench::seconds_since(wall0);
    const auto& body = observation.stages.at("body");
    found += body.keypoints && body.keypoints->n_valid() > 0;
  }
  fmt::print(
      "MediaPipe {} tracker alone on one thread, 1280x720: {:.1f} ms processor, {:.1f} ms wall per "
      "camera-frame; a person found on {}/{} frames\n",
      config.mediapipe_model_complexity, cpu / FRAMES * 1000, wall / FRAMES * 1000, found, FRAMES);
  return cpu / FRAMES;
}

// Frames per second of one tracker running the cameras and their child stages side by side in this
// process (each camera the same video frames), on as many threads as the inference node gives it.
void report_side_by_side_rate(const CameraNodeConfig& config) {
  constexpr int WARM_UP_FRAMES = 10, FRAMES = 40;
  camera::synthetic_scene::VideoScene scene(people_video());
  auto tracker = build_live_skeleton_tracker(config, CAMERAS);
  const std::size_t threads = std::clamp<std::size_t>(CAMERAS * tracker->threads_per_camera(), 1,
                                                      runtime::usable_processors());
  tracker->set_camera_threads(threads);
  tracking::OrderedMap<cv::Mat> images;
  tracking::OrderedMap<tracking::TrackerState> states;
  cv::Mat image;
  double wall = 0;
  for (int n = 0; n < WARM_UP_FRAMES + FRAMES; ++n) {
    scene.render(3 * n, FPS, {1280, 720}, image);
    images.clear();
    for (int c = 0; c < CAMERAS; ++c) images.append_new(std::to_string(c), image);
    const auto wall0 = bench::Clock::now();
    auto [observations, next] = tracker->process_batch(images, n, states);
    states = std::move(next);
    if (n >= WARM_UP_FRAMES) wall += bench::seconds_since(wall0);
  }
  fmt::print(
      "The same tracker, {} cameras side by side on {} threads in this process: {:.1f} fps\n",
      CAMERAS, threads, FRAMES / wall);
}

void report_mediapipe(asio::io_context& loop, runtime::WorkerRegistry& registry,
                      const camera::CameraConfigs& configs, runtime::SharedFlag flag,
                      const std::filesystem::path& calibration, double seconds) {
  ::setenv("QUILTRA_SYNTHETIC_SCENE", ("video:" + people_video().string()).c_str(), 1);
  RealtimePipelineConfig central;
  central.aggregator_config.calibration_toml_path = calibration.string();
  central.camera_node_config.detector_type = "mediapipe";
  central.camera_node_config.mediapipe_model_complexity = "lite";
  // The landmarkers alone: what the board detection costs is not part of what they allow.
  central.camera_node_config.charuco_tracking_enabled = false;
  RealtimePipelineConfig per_camera = central;
  per_camera.use_centralized_inference = false;

  const double cost = landmarker_cost_per_frame(central.camera_node_config);
  report_side_by_side_rate(central.camera_node_config);
  const unsigned cores = runtime::usable_processors();
  const double cores_allow = std::min(FPS, cores / (CAMERAS * cost));
  const double thread_allows = std::min(FPS, 1.0 / cost);
  fmt::print(
      "{} cores allow {:.1f} fps for {} cameras (cores / (cameras x {:.1f} ms), up to {} fps); one "
      "thread per camera allows {:.1f} fps\n",
      cores, cores_allow, CAMERAS, cost * 1000, FPS, thread_allows);
  fmt::print("load average before: {}\n", load_average());

  auto group = camera::CameraGroup::create(configs, registry.heartbeat_timestamp(), flag, registry);
  test_helpers::run_on_loop(loop, group->start());
  test_rig::write_synthetic_scene_calibration(calibration, group->camera_ids());
  RealtimePipelineManager manager(registry);
  std::map<std::string, double> cpu_per_frame;
  for (const auto& [name, config] : {std::pair{"central", &central}, {"per camera", &per_camera}}) {
    Figures figures;
    RunCpu cpu;
    // Long enough for every camera's landmarkers to be made.
    run_pipeline(manager, group, *config, flag, seconds, figures, cpu, 4 * WARM_UP_SECONDS);
    const double rate = figures.rate_ratio() * FPS;
    figures.report(fmt::format("mediapipe {}", name));
    cpu.report(rate);
    cpu_per_frame[name] = cpu.seconds_per_frame(rate);
    fmt::print(
        "  mediapipe {}: {:.1f} fps = {:.2f} x what the cores allow (goal >= 0.8) {}, {:.2f} x "
        "what "
        "one thread per camera allows; {:.1f} ms processor per frame (whole tree)\n",
        name, rate, rate / cores_allow, rate >= 0.8 * cores_allow ? "yes" : "NO",
        rate / thread_allows, cpu_per_frame[name] * 1000);
    fmt::print("  load average: {}\n", load_average());
  }
  const double ratio = cpu_per_frame["per camera"] / cpu_per_frame["central"];
  fmt::print("per-camera processor time per frame = {:.2f} x central's (goal <= 1.2) {}\n", ratio,
             ratio <= 1.2 ? "yes" : "NO");
  test_helpers::run_on_loop(loop, group->close());
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  // SIGINT and SIGTERM are taken from here on. Until the benchmark can leave cleanly (`leave`
  // below) a signal stops its set-up, which then leaves; afterwards the signal leaves at once.
  std::stop_source set_up;
  std::atomic<int> stop_signal = 0;
  std::mutex leave_on_signal_mutex;
  std::function<void(int)> leave_on_signal;
  runtime::install_signal_waiter([&](int signal) {
    fmt::print(stderr, "bench_live_pipeline: stopped by signal {}\n", signal);
    stop_signal = signal;
    set_up.request_stop();
    std::function<void(int)> leave;
    {
      std::lock_guard lock(leave_on_signal_mutex);
      leave = leave_on_signal;
    }
    if (leave) leave(128 + signal);
  });
  // Each figure reaches a pipe (`| tee`, a test) when printed, not when the minutes-long run ends.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  runtime::keep_freed_memory_for_reuse();  // as the server's main process does
  // As the server's main process does, too; it also keeps the bare loop on one thread of control
  // (its ONNX Runtime sessions use one thread).
  camera::use_one_opencv_thread();
  const double seconds = argc > 1 ? std::stod(argv[1]) : 20.0;
  const std::string only = argc > 2 ? argv[2] : "";
  ::setenv("QUILTRA_SYNTHETIC_CAMERAS", std::to_string(CAMERAS).c_str(), 1);
  ::setenv("QUILTRA_SYNTHETIC_SCENE", "charuco", 1);
  runtime::create_websocket_log_queue();
  // Its Python host and scratch folder, like the workers and the calibration file, are ended on
  // every way out below: std::_Exit runs no destructor.
  std::optional<test_support::TrackingModelServer> models;
  try {
    models.emplace(set_up.get_token());
  } catch (const std::exception& error) {
    // Its scratch folder went with the unfinished host.
    if (stop_signal == 0) fmt::print(stderr, "bench_live_pipeline failed: {}\n", error.what());
    runtime::remove_own_shared_memory();
    std::_Exit(stop_signal != 0 ? 128 + stop_signal : 1);
  }
  // MediaPipe's bundles, served only for that run; made after the stand-ins' host, whose address
  // it then replaces.
  std::optional<test_helpers::MediapipeModelHost> mediapipe_models;
  auto flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry(flag, runtime::WorkerMode::PROCESS);
  const auto calibration =
      std::filesystem::temp_directory_path() / fmt::format("bench_live_{}.toml", ::getpid());
  // Leaves at once, without the runtime's threads and statics being torn down, once everything
  // the benchmark started has ended and its blocks are removed. The first way out (the end, a
  // failure, SIGINT or SIGTERM) does it; another one meanwhile waits here for the exit.
  std::mutex leaving;
  const auto leave = [&](int code) {
    leaving.lock();  // held until the exit
    std::fflush(stdout);
    try {
      registry.shutdown_all();
    } catch (const std::exception& error) {
      fmt::print(stderr, "bench_live_pipeline: {}\n", error.what());
    }
    mediapipe_models.reset();
    models.reset();
    std::error_code ignored;
    std::filesystem::remove(calibration, ignored);
    runtime::remove_own_shared_memory();
    std::_Exit(code);
  };
  {
    std::lock_guard lock(leave_on_signal_mutex);
    leave_on_signal = leave;
  }
  if (stop_signal != 0) leave(128 + stop_signal);  // came while the set-up ran
  try {
    registry.start_heartbeat();
    asio::io_context loop;
    camera::CameraConfigs configs;
    for (int i = 0; i < CAMERAS; ++i) {
      camera::CameraConfig config{
          .camera_id = std::to_string(i), .camera_index = i, .resolution = {720, 1280}};
      config.framerate = FPS;
      configs[config.camera_id] = config.validate();
    }
    if (only == "mediapipe") {
      mediapipe_models.emplace();
      report_mediapipe(loop, registry, configs, flag, calibration, seconds);
      leave(0);
    }
    if (only.empty() || only == "idle" || only == "group") {
      report_group_only_cpu(loop, registry, configs, flag);
      if (only == "group") leave(0);
    }
    auto group = camera::CameraGroup::create(configs, registry.heartbeat_timestamp(), flag,
                                             registry, REPLAY_CAPTURE);
    test_helpers::run_on_loop(loop, group->start());
    test_rig::write_synthetic_scene_calibration(calibration, group->camera_ids());

    RealtimePipelineConfig charuco;
    charuco.aggregator_config.calibration_toml_path = calibration.string();
    charuco.camera_node_config.skeleton_tracking_enabled = false;
    RealtimePipelineConfig inference = charuco;
    inference.camera_node_config.skeleton_tracking_enabled = true;

    fmt::print(
        "{} cameras, 1280x720 at {} fps, replayed board scene, {} s per run after {} s warm-up\n",
        CAMERAS, FPS, seconds, WARM_UP_SECONDS);
    fmt::print("load average before: {}\n", load_average());
    RealtimePipelineManager manager(registry);
    for (const auto& [name, config] : {std::pair{"charuco", &charuco}, {"inference", &inference}}) {
      if (!only.empty() && only != name) continue;
      Figures bare, pipeline;
      RunCpu bare_cpu, pipeline_cpu;
      run_bare(group, *config, seconds, bare, bare_cpu);
      run_pipeline(manager, group, *config, flag, seconds, pipeline, pipeline_cpu);
      bare.report(fmt::format("bare {}", name));
      bare_cpu.report(bare.rate_ratio() * FPS);
      pipeline.report(fmt::format("pipeline {}", name));
      pipeline_cpu.report(pipeline.rate_ratio() * FPS);
      const auto [bare_median, bare_p95] = bare.total_median_p95();
      const auto [median, p95] = pipeline.total_median_p95();
      const double period_ms = 1000.0 / FPS;
      fmt::print(
          "  {}: median {:.1f} <= {:.1f} ms {}, p95 {:.1f} <= {:.1f} ms {}, rate {:.2f} >= 0.95 "
          "{}\n",
          name, median, bare_median + period_ms, median <= bare_median + period_ms ? "yes" : "NO",
          p95, bare_p95 + period_ms, p95 <= bare_p95 + period_ms ? "yes" : "NO",
          pipeline.rate_ratio(), pipeline.rate_ratio() >= 0.95 ? "yes" : "NO");
      fmt::print("  load average: {}\n", load_average());
    }
    if (only.empty() || only == "idle") report_idle_cpu(loop, manager, group, inference, flag);
    if (only.empty() || only == "switches") report_switches(manager, group, charuco);

    test_helpers::run_on_loop(loop, group->close());
    leave(0);
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_live_pipeline failed: {}\n", error.what());
    leave(1);
  }
}
