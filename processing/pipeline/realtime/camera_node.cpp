/*
 * Runs the detection loop of one camera and builds the worker that hosts it. The factory
 * subscribes the queues and packs them with the ring descriptor and the settings into the worker's
 * arguments; the worker entry unpacks them, reports its readiness and enters the loop. There a
 * frame number leads to a ring read, then to the skeleton tracker with its filter and confidence
 * gate, then to the board tracker, and finally to one published message. Tracker states and filter
 * history carry over between frames, so the order of requests matters. Configuration updates are
 * applied between frames, never during one.
 */
#include "processing/pipeline/realtime/camera_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <thread>

#include "camera/camera_group/camera_shared_memory_ring_buffer.h"
#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/pipeline_timing.h"
#include "processing/pipeline/realtime/live_frame_reader.h"
#include "processing/pipeline/realtime/live_trackers.h"
#include "processing/pipeline/realtime/realtime_keypoint_filter.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/pubsub/topic_queues.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/usable_processors.h"

namespace quiltra::processing {
namespace {

auto& camera_node_logger = runtime::get_logger("processing.pipeline.realtime.camera_node");

// The longest sleep between looks at the stop flags and the ring; requests and configuration
// updates wake the node at once.
constexpr double REQUEST_WAIT_SECONDS = 0.25;

// The clock is monotonic, so a change of the system time cannot distort a measured duration.
double elapsed_ms(double since) { return (monotonic_seconds() - since) * 1000.0; }

// Owns the queues, ring, trackers and filter of one node. Its run loop takes updates and requests
// in turn, so the members need no lock between the two.
class CameraNodeWorker {
 public:
  // Attaches the queues and the ring and builds the trackers; a failure here is raised to
  // run_camera_node, which reports the node not ready.
  explicit CameraNodeWorker(const runtime::WorkerContext& context)
      : context_(context),
        ipc_(PipelineIPC::recreate(context.kwargs.at("ipc"))),
        camera_id_(context.kwargs.at("camera_id").get<std::string>()),
        label_(fmt::format("RealtimeCameraNode [{}]", camera_id_)),
        config_(CameraNodeConfig::from_json(context.kwargs.at("config"))),
        centralized_(context.kwargs.at("skeleton_inference_centralized").get<bool>()),
        camera_node_set_(context.kwargs.at("camera_node_set").get<std::int64_t>()),
        tracker_threads_(context.kwargs.at("tracker_threads").get<std::size_t>()),
        requests_(attach_queue(context.kwargs.at("process_frame_number_sub"))),
        updates_(attach_queue(context.kwargs.at("pipeline_config_update_sub"))),
        outputs_(attach_queue(context.kwargs.at("camera_node_output_pub"))),
        timing_(attach_queue(context.kwargs.at("pipeline_timing_pub"))) {
    camera_node_logger.debug("{} initializing", label_);
    if (start_fails_for_test("RealtimeCameraNode")) {
      throw OSError("[Errno 24] Too many open files (test failure of a camera node's start)");
    }
    use_one_opencv_thread_in_node_process();
    const auto ring_dto =
        context.kwargs.at("camera_shm_dto").get<runtime::SharedMemoryRingBufferDTO>();
    // A ring that was already removed is reported by a false return, which is turned into an
    // exception here so that it counts as a failed start.
    if (!attach_rings_unless_removed(ring_, ring_dto, label_)) {
      throw RuntimeError(fmt::format("{}: the camera ring is gone", label_));
    }
    build_charuco();
    // With central inference skeleton_ stays empty, and process then publishes no skeleton
    // observation.
    if (config_.skeleton_tracking_enabled && config_.skeleton_tracker_config && !centralized_) {
      build_skeleton();
    }
    rebuild_filter();
    if (context.kwargs.at("log_pipeline_times").get<bool>()) {
      // Without this timer record does nothing and no timings are ever sent.
      timer_.emplace(fmt::format("CameraNode-{}", camera_id_));
    }
  }

  // One turn applies all waiting updates, checks the ring, waits for either queue and handles at
  // most one request. Updates that arrive while a frame is processed therefore take effect before
  // the next request is taken.
  void run() {
    run_live_node_body(ipc_, label_, [&] {
      std::array<runtime::InterprocessQueue*, 2> inputs{requests_.get(), updates_.get()};
      while (running()) {
        while (auto update = updates_->get_message(0.0)) {
          apply_update(PipelineConfigUpdateMessage::from_message(*update));
          // Building trackers can take long, so the stop flags are looked at again before another
          // update or a request is taken.
          if (!running()) return;
        }
        // An invalid ring ends the loop with a plain return and not with an exception, so it is
        // not treated as a failure of the node.
        if (!ring_.valid()) {
          camera_node_logger.debug("{} shared memory invalidated, exiting", label_);
          return;
        }
        runtime::InterprocessQueue::wait_any(inputs, REQUEST_WAIT_SECONDS);
        // The wait may have ended because of an update or the time limit, so this poll does not
        // block; finding no request simply starts the next turn.
        auto message = requests_->get_message(0.0);
        if (!message) continue;
        const auto request = ProcessFrameNumberMessage::from_message(*message);
        // A request for the set this one replaces (or that replaces it) is another node's.
        if (request.camera_node_set == camera_node_set_) process(request.frame_number);
      }
    });
  }

  // Besides the loop, tracker building and publishing use this check as well, so that a long step
  // can be given up when the node is told to stop.
  bool running() const { return node_should_continue(ipc_, context_); }

  ~CameraNodeWorker() { camera_node_logger.debug("{} exiting", label_); }

 private:
  // Raise when the tracker cannot be built (or the node is told to stop while its models
  // download).
  void build_charuco() {
    // The old tracker and its state go first, so a disabled board or a failed build leaves no
    // tracker instead of one with outdated settings.
    charuco_.reset();
    charuco_state_ = {};
    if (!config_.charuco_tracking_enabled || !config_.charuco_tracker_config) return;
    try {
      charuco_ = build_live_charuco_tracker(config_);
    } catch (const std::exception& error) {
      // Wraps the error so that its text names the camera; the message is later passed on as the
      // reason for a failed start or an ended pipeline.
      throw RuntimeError(
          fmt::format("{} could not build its ChArUco tracker: {}", label_, error.what()));
    }
  }

  // Unlike build_charuco this does not look at whether tracking is enabled; both callers check
  // that first.
  void build_skeleton() {
    skeleton_.reset();
    skeleton_state_ = {};
    try {
      // The last argument is polled as a cancel signal, which lets a stop request break off the
      // model download.
      skeleton_ =
          build_live_skeleton_tracker(config_, 1, std::nullopt, [this] { return !running(); });
      // The threads a frame's child stages (hands, face) can keep busy, within this camera's share.
      skeleton_->set_camera_threads(std::min(tracker_threads_, skeleton_->threads_per_camera()));
    } catch (const std::exception& error) {
      throw RuntimeError(fmt::format("{} could not build its skeleton tracker for {}: {}", label_,
                                     live_skeleton_tracker_description(config_), error.what()));
    }
  }

  // A new filter has no history, so the first points after a rebuild pass through unsmoothed.
  void rebuild_filter() {
    filter_.reset();
    if (!config_.enable_keypoint_filter) return;
    // Two dimensions match smooth, which writes back x and y only.
    filter_.emplace(RealtimeKeypointFilterConfig{.dims = 2,
                                                 .min_cutoff = config_.keypoint_filter_min_cutoff,
                                                 .beta = config_.keypoint_filter_beta,
                                                 .d_cutoff = config_.keypoint_filter_d_cutoff});
  }

  // A tracker that cannot be built ends this pipeline, not the system.
  void apply_update(const PipelineConfigUpdateMessage& update) {
    // A message without a pipeline configuration changes nothing, so the trackers, their states
    // and the filter all stay.
    if (!update.pipeline_config) return;
    camera_node_logger.debug("{} received config update", label_);
    config_ = update.pipeline_config->camera_node_config;
    try {
      build_charuco();
      // The tracker is rebuilt on an update even when none of the skeleton settings changed, so
      // the next frame starts with a new detection.
      if (config_.skeleton_tracking_enabled && config_.skeleton_tracker_config && !centralized_) {
        build_skeleton();
      } else if (!config_.skeleton_tracking_enabled || centralized_) {
        // Covers a skeleton that is switched off or handled centrally. The remaining case, enabled
        // here but without a tracker configuration, passes both branches and keeps the present
        // tracker and its state.
        skeleton_.reset();
        skeleton_state_ = {};
      }
    } catch (const std::exception& error) {
      if (!running()) {  // told to stop while its models download: no failure
        camera_node_logger.debug("{} stopped while building its trackers: {}", label_,
                                 error.what());
        // Leaves without rebuilding the filter, since the node is about to exit and will process
        // no more frames.
        return;
      }
      end_live_pipeline(ipc_, fmt::format("{} — ending the pipeline", error.what()));
    }
    rebuild_filter();
  }

  void record(std::string_view stage, double value) {
    if (timer_) timer_->record(stage, value);
  }

  // The stop check goes along with the message so that a put that has to wait can be abandoned on
  // shutdown.
  void publish(CameraNodeOutputMessage message) {
    put_message(*outputs_, message, [&] { return !running(); });
  }

  // Answers a request with one message even when the frame cannot be had, so the receiver is not
  // left waiting for this camera. Only a frame from the wrong camera, or an unexpected error,
  // leaves by exception instead.
  void process(runtime::FrameNumberInt requested) {
    const double start = monotonic_seconds();
    try {
      reader_.read(ring_, requested);
    } catch (const IndexError& error) {
      // Only an IndexError is answered this way; other exceptions from the reader leave process
      // and the run loop.
      camera_node_logger.warning(
          "{}: cannot read requested frame {} ({}) — answering it without observations", label_,
          requested, error.what());
      publish(CameraNodeOutputMessage(camera_id_, requested));
      return;
    }
    const std::string record_camera_id = reader_.camera_id();
    if (record_camera_id != camera_id_) {
      // Falling behind can put another frame into a slot but not another camera's frame, so this
      // points to a node attached to the wrong ring and is raised instead of answered.
      throw ValueError(fmt::format("{}: expected camera ID {} but got frame with camera ID {}",
                                   label_, camera_id_, record_camera_id));
    }
    const auto frame_number = reader_.frame_number();
    if (frame_number != requested) {
      camera_node_logger.warning(
          "{}: requested frame {} but ring buffer contained frame {} — possible ring buffer "
          "overwrite",
          label_, requested, frame_number);
      // The answer carries the requested number, not the one found: if frame 1 is wanted and the
      // slot holds 7, the empty message says 1.
      publish(CameraNodeOutputMessage(camera_id_, requested));
      return;
    }
    const cv::Mat& image = reader_.image();

    std::optional<tracking::Observation> skeleton_observation;
    if (skeleton_) {
      double t0 = monotonic_seconds();
      // The state goes in and a new one comes back, which is stored for the next frame; this is
      // how tracking continues without a full detection.
      auto [observation, state] = skeleton_->process_image(image, frame_number, skeleton_state_);
      skeleton_state_ = std::move(state);
      record("skeleton_detection", elapsed_ms(t0));
      // Filter and gate need a body stage with keypoints; an observation without one is published
      // as the tracker returned it.
      if (auto body = observation.stages.find("body");
          body != observation.stages.end() && body->second.keypoints) {
        if (filter_) {
          t0 = monotonic_seconds();
          smooth(*body->second.keypoints);
          record("keypoint_filter_2d", elapsed_ms(t0));
        }
        // After the filter: a point below the threshold is NaN even where the filter predicted it.
        if (const int dropped = apply_confidence_gate(observation, config_.confidence_threshold)) {
          // This entry is a number of points, whereas the other stages record milliseconds.
          record("confidence_gate_dropped", dropped);
        }
      }
      // Moved only now, because body refers into observation and the filter and gate have changed
      // it in place.
      skeleton_observation = std::move(observation);
    }

    std::optional<tracking::Observation> charuco_observation;
    // Runs after the skeleton tracker on the same image, so the two durations add up within the
    // node's total.
    if (charuco_) {
      const double t0 = monotonic_seconds();
      auto [observation, state] = charuco_->process_image(image, frame_number, charuco_state_);
      charuco_state_ = std::move(state);
      charuco_observation = std::move(observation);
      record("charuco_detection", elapsed_ms(t0));
    }

    // Taken before publishing, so time spent waiting for room in the output queue is not counted.
    record("total_camera_node", elapsed_ms(start));
    publish(CameraNodeOutputMessage(record_camera_id, frame_number, std::move(charuco_observation),
                                    std::move(skeleton_observation)));
    // Flushing comes after the output, so timing traffic does not delay the observations.
    if (timer_) timer_->maybe_flush(*timing_, "camera", camera_id_);
  }

  // Filters the finite (x, y) of every point and writes the smoothed and predicted positions back.
  void smooth(tracking::Keypoints& keypoints) {
    // Cleared for each frame, so a point that is missing now cannot reach the filter with its
    // previous position.
    raw_.clear();
    for (int row = 0; row < keypoints.n_points(); ++row) {
      const double x = keypoints.xyz()(row, 0);
      const double y = keypoints.xyz()(row, 1);
      // Missing points are left out instead of being passed on as NaN, which would spoil the
      // filter's running values. The filter may still return a prediction for them, and that
      // replaces the NaN in the keypoints.
      if (std::isfinite(x) && std::isfinite(y)) {
        raw_.insert_or_assign(keypoints.names()[row], {x, y, 0.0});
      }
    }
    const auto filtered = filter_->filter(monotonic_seconds(), raw_);
    for (const auto& [name, position] : filtered.positions) {
      // The filter can remember names from earlier frames that this observation lacks; looking up
      // a row for such a name would fail.
      if (!keypoints.has_name(name)) continue;
      const int row = keypoints.index_of(name);
      // Only the position changes. The visibility stays as detected, which lets the confidence
      // gate drop a predicted point afterwards.
      keypoints.xyz()(row, 0) = position[0];
      keypoints.xyz()(row, 1) = position[1];
    }
  }

  // Held by reference, so the context must outlive the worker; run_camera_node receives it from
  // its caller and keeps the worker as a local.
  const runtime::WorkerContext& context_;
  PipelineIPC ipc_;
  // Must stay above label_: members are initialised in the order of declaration, and the label is
  // formatted from this id.
  std::string camera_id_;
  std::string label_;
  CameraNodeConfig config_;
  bool centralized_;
  std::int64_t camera_node_set_;
  std::size_t tracker_threads_;
  QueueHandle requests_, updates_, outputs_, timing_;
  camera::CameraSharedMemoryRingBuffer ring_;
  LiveFrameReader reader_;
  LiveTracker charuco_, skeleton_;
  tracking::TrackerState charuco_state_, skeleton_state_;
  std::optional<RealtimeKeypointFilter> filter_;
  // Scratch map of smooth, refilled for each frame; it carries nothing from one frame to the next.
  KeypointPositions raw_;
  std::optional<PipelineStageTimer> timer_;
};

// A node that cannot start (no descriptor left, a tracker it cannot build, its ring gone) says so
// to its owner when the owner waits for it (a change: the pipeline runs on as it was), or ends its
// new pipeline saying why (NodeReadiness).
void run_camera_node(const runtime::WorkerContext& context) {
  // Created before the worker, so that a constructor that throws can still be reported.
  NodeReadiness readiness(context);
  // The optional lets the worker be constructed inside the try block and still be used after it.
  std::optional<CameraNodeWorker> worker;
  try {
    worker.emplace(context);
  } catch (const std::exception& error) {
    // Read with a default, because a missing camera id may itself be the reason why the
    // constructor failed.
    const auto camera_id = context.kwargs.value("camera_id", std::string());
    camera_node_logger.debug("RealtimeCameraNode [{}] could not start: {}", camera_id,
                             error.what());
    readiness.not_ready(error.what());
    return;
  }
  // Leaves without calling ready or not_ready, since a stop during the start is neither a success
  // nor a failure.
  if (!worker->running()) return;  // told to stop while it started
  readiness.ready();
  worker->run();
}

// The registration runs during static initialisation, so a worker process that links this code can
// find the body by its name.
const runtime::WorkerEntry& CAMERA_NODE_BODY =
    runtime::register_worker_entry("processing.realtime.camera_node", run_camera_node);

}  // namespace

std::size_t camera_node_tracker_threads(std::size_t cameras) {
  // Integer division, raised to at least one: 16 processors and 3 cameras give 5 threads each, 4
  // processors and 6 cameras give 0 and so 1. Zero cameras count as one, which avoids a division
  // by zero.
  return std::max<std::size_t>(1, runtime::usable_processors() / std::max<std::size_t>(cameras, 1));
}

std::unique_ptr<CameraNode> CameraNode::create(
    const runtime::CameraIdString& camera_id,
    const runtime::SharedMemoryRingBufferDTO& camera_shm_dto,
    runtime::WorkerRegistry& worker_registry, const CameraNodeConfig& config,
    const PipelineIPC& ipc, PubSubTopicManager& pubsub, bool skeleton_inference_centralized,
    bool log_pipeline_times, std::int64_t camera_node_set, bool readiness_awaited,
    std::size_t tracker_threads) {
  // Subscribing happens here and not in the worker, so the queues already exist when requests are
  // published while the worker is still starting.
  NodeSubscriptions subscriptions(pubsub);
  auto requests = subscriptions.subscribe(ProcessFrameNumberTopic);
  auto updates = subscriptions.subscribe(PipelineConfigUpdateTopic);
  // The keys must match those the CameraNodeWorker constructor reads with at(); a missing or
  // misspelt one makes the start fail.
  auto arguments = runtime::Message::object();
  arguments["camera_id"] = camera_id;
  arguments["ipc"] = ipc.to_dto();
  arguments["config"] = config.to_json();
  arguments["process_frame_number_sub"] = queue_argument(requests);
  arguments["pipeline_config_update_sub"] = queue_argument(updates);
  arguments["camera_node_output_pub"] =
      queue_argument(pubsub.get_publication_queue(CameraNodeOutputTopic));
  arguments["pipeline_timing_pub"] =
      queue_argument(pubsub.get_publication_queue(PipelineTimingTopic));
  arguments["camera_shm_dto"] = camera_shm_dto;
  arguments["skeleton_inference_centralized"] = skeleton_inference_centralized;
  arguments["log_pipeline_times"] = log_pipeline_times;
  arguments["camera_node_set"] = camera_node_set;
  arguments["tracker_threads"] = tracker_threads;
  auto created = _create_worker(CAMERA_NODE_BODY, fmt::format("RealtimeCameraNode-{}", camera_id),
                                worker_registry, ipc.ws_queue(), std::move(arguments),
                                /*daemon=*/true, readiness_awaited);
  // Ownership of the subscriptions moves only after the worker has been created; until then the
  // local object holds them.
  created.subscriptions = subscriptions.hand_over();
  // Uses new directly because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<CameraNode>(new CameraNode(std::move(created), camera_id));
}

}  // namespace quiltra::processing
