/*
 * Runs live skeleton inference for one camera group inside a worker. The create function
 * subscribes to the frame-request and config topics, packs the queues, shared memory handles and
 * config into a message, and starts the worker with it. The worker attaches the camera rings,
 * builds a tracker, reports readiness, and then loops: each round takes in config updates, picks
 * the newest requested frame, reads it from each camera, runs the batch and publishes one result.
 * Tracker states pass from one round to the next. When inference runs out of memory, the tracker
 * is rebuilt a limited number of times before the pipeline is ended.
 */
#include "processing/pipeline/realtime/realtime_skeleton_inference_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <thread>

#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/pipeline_timing.h"
#include "processing/pipeline/realtime/live_frame_reader.h"
#include "processing/pipeline/realtime/live_group_worker.h"
#include "processing/pipeline/realtime/live_trackers.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/pubsub/topic_queues.h"
#include "processing/tracking/tracker_factory.h"
#include "runtime/logs/logger.h"
#include "runtime/system/usable_processors.h"
#include "tracking/sessions/session.h"

namespace quiltra::processing {
namespace {

auto& realtime_skeleton_inference_node_logger =
    runtime::get_logger("processing.pipeline.realtime.realtime_skeleton_inference_node");

// The longest sleep between looks at the stop flags; requests and updates wake the node at once.
constexpr double REQUEST_WAIT_SECONDS = 0.25;

// Trackers that do not batch their cameras run them, and each camera's child stages, side by side,
// on at most one thread per processor the process may use (their sessions use one thread each),
// so the node never has more inference running than it has processors.
std::size_t camera_threads(std::size_t cameras, std::size_t per_camera) {
  // With 4 cameras at 3 threads each on 8 processors, 12 is cut to 8; with no cameras, 0 is raised
  // to 1. std::clamp needs its upper bound to be at least 1 here.
  return std::clamp<std::size_t>(cameras * per_camera, 1, runtime::usable_processors());
}

// Setup happens in two steps: the constructor attaches queues and rings, and run() builds the
// tracker and loops. The base class is set up first, so its camera ids, config and label can be
// used in the initializers below.
class InferenceWorker : LiveGroupWorker {
 public:
  // The keys read here must match those written by RealtimeSkeletonInferenceNode::create, since
  // at() throws on a missing one.
  InferenceWorker(const runtime::WorkerContext& context, NodeReadiness& readiness)
      : LiveGroupWorker(context, "RealtimeSkeletonInferenceNode"),
        readiness_(readiness),
        requests_(attach_queue(context.kwargs.at("process_frame_number_sub"))),
        updates_(attach_queue(context.kwargs.at("pipeline_config_update_sub"))),
        results_(attach_queue(context.kwargs.at("skeleton_inference_result_pub"))),
        timing_(attach_queue(context.kwargs.at("pipeline_timing_pub"))),
        readers_(camera_ids_.size()) {
    realtime_skeleton_inference_node_logger.debug("{} initializing", label_);
    use_one_opencv_thread_in_node_process();
    const auto rings_dto =
        context.kwargs.at("camera_group_shm_dto").get<camera::CameraGroupSharedMemoryDTO>();
    rings_attached_ = attach_rings_unless_removed(shm_, rings_dto, label_);
    // The object stays usable without rings; run() sees the flag and reports the failure through
    // the readiness object.
    if (!rings_attached_) return;
    // Decided once, at construction: a later config update replaces config_ but neither creates
    // nor removes the timer.
    if (config_.log_pipeline_times)
      timer_.emplace(fmt::format("SkeletonInferenceNode-{}", group_id_));
  }

  ~InferenceWorker() {
    tracker_.reset();
    realtime_skeleton_inference_node_logger.debug("{} exiting", label_);
  }

  void run() {
    if (!rings_attached_) {
      readiness_.not_ready(fmt::format("{}: the camera rings are gone", label_));
      return;
    }
    std::string cause;
    // Done before readiness is reported, so an owner that waits does not count this node as ready
    // until its tracker exists.
    tracker_ = build_tracker(cause);
    if (!tracker_ && !node_should_continue(ipc_, context_)) return;  // told to stop meanwhile
    if (!tracker_) {
      // An owner that waits for this report keeps the pipeline as it ran: only this node ends.
      readiness_.not_ready(
          fmt::format("{} could not construct tracker/session for {}: {}", label_,
                      live_skeleton_tracker_description(config_.camera_node_config), cause));
      return;
    }
    readiness_.ready();
    run_live_node_body(ipc_, label_, [&] {
      std::array<runtime::InterprocessQueue*, 2> inputs{requests_.get(), updates_.get()};
      while (node_should_continue(ipc_, context_)) {
        // A timeout is harmless: round() then finds both queues empty and returns true, and the
        // loop condition looks at the stop flags again.
        runtime::InterprocessQueue::wait_any(inputs, REQUEST_WAIT_SECONDS);
        if (!round()) return;
      }
    });
  }

 private:
  // A tracker that cannot be built ends this pipeline alone.
  void end_pipeline(std::string_view message) { end_live_pipeline(ipc_, message); }

  // The tracker, or none with the failure in `cause`.
  LiveTracker build_tracker(std::string& cause) {
    const auto& camera_config = config_.camera_node_config;
    const auto& node_config = config_.skeleton_inference_node_config;
    try {
      // A batch never needs more slots than there are cameras: a maximum of 8 with 3 cameras gives
      // 3.
      const int batch_size = static_cast<int>(std::min<std::int64_t>(
          node_config.max_batch_size, static_cast<std::int64_t>(camera_ids_.size())));
      // The callback returns true once the node should stop, which lets a long build be given up
      // early.
      auto tracker =
          build_live_skeleton_tracker(camera_config, batch_size, node_config.execution_provider,
                                      [this] { return !node_should_continue(ipc_, context_); });
      // Set after the build because the number of threads per camera is known only from the
      // tracker itself.
      tracker->set_camera_threads(
          camera_threads(camera_ids_.size(), tracker->threads_per_camera()));
      return tracker;
    } catch (const std::exception& error) {
      cause = error.what();
      // A failure while stopping is expected, so it is logged at debug level instead of as an
      // error. The caller still gets a null tracker.
      if (!node_should_continue(ipc_, context_)) {
        realtime_skeleton_inference_node_logger.debug("{} stopped while building its tracker: {}",
                                                      label_, error.what());
        return nullptr;
      }
      if (camera_config.detector_type == "mediapipe") {
        realtime_skeleton_inference_node_logger.exception(
            "Failed to construct MediaPipe tracker: {}", error.what());
      } else {
        realtime_skeleton_inference_node_logger.exception(
            "Failed to construct OnnxSession/Tracker with provider={}: {}",
            node_config.execution_provider
                ? std::string(tracking::to_string(*node_config.execution_provider))
                : std::string("None"),
            error.what());
      }
      return nullptr;
    }
  }

  void record(std::string_view stage, double value) {
    if (timer_) timer_->record(stage, value);
  }

  // One round; false ends the loop normally.
  bool round() {
    // Updates are drained before requests, so the frame handled below uses the newest config. The
    // running tracker keeps the settings it was built with; the confidence threshold applies at
    // once, and the rest of the camera and node settings reach a tracker only if recover() builds
    // a new one.
    while (auto message = updates_->get_message(0.0)) {
      auto update = PipelineConfigUpdateMessage::from_message(*message);
      realtime_skeleton_inference_node_logger.debug(
          "{} received config update (session changes require pipeline restart)", label_);
      if (update.pipeline_config) config_ = std::move(*update.pipeline_config);
    }
    std::optional<runtime::FrameNumberInt> requested;
    int skipped = 0;
    // Only the newest request is served, so a slow round does not build up a backlog. If 10, 11
    // and 12 are waiting, 12 is processed and skipped becomes 2.
    while (auto message = requests_->get_message(0.0)) {
      if (requested) ++skipped;
      requested = ProcessFrameNumberMessage::from_message(*message).frame_number;
    }
    if (!requested) return true;
    if (skipped > 0) record("dropped_frames", skipped);
    if (!shm_.valid()) {
      realtime_skeleton_inference_node_logger.debug("{} shared memory invalidated, exiting",
                                                    label_);
      return false;
    }
    const auto frame = *requested;

    double t0 = monotonic_seconds();
    images_.clear();
    // readers_ and camera_ids_ share the same index, so each camera keeps its own reader from
    // round to round.
    for (std::size_t i = 0; i < camera_ids_.size(); ++i) {
      const auto& camera_id = camera_ids_[i];
      try {
        readers_[i].read(shm_.camera_shm(camera_id), frame);
      } catch (const std::exception& error) {
        realtime_skeleton_inference_node_logger.debug("Could not read frame {} from camera {}: {}",
                                                      frame, camera_id, error.what());
        // A camera that fails to read is left out of the batch but does not stop the others; it
        // gets an empty entry in the result.
        continue;
      }
      if (readers_[i].frame_number() != frame) {
        realtime_skeleton_inference_node_logger.warning(
            "SkeletonInferenceNode: requested frame {} from camera {} but got {} — ring buffer "
            "advanced; using available frame.",
            frame, camera_id, readers_[i].frame_number());
      }
      images_.append_new(camera_id, readers_[i].image());
    }
    record("frame_read", (monotonic_seconds() - t0) * 1000.0);

    // The result carries the requested frame number, even if a reader returned a different frame.
    SkeletonInferenceResultMessage result(frame);
    if (!images_.empty()) {
      t0 = monotonic_seconds();
      std::pair<tracking::OrderedMap<tracking::Observation>,
                tracking::OrderedMap<tracking::TrackerState>>
          batch;
      try {
        batch = tracker_->process_batch(images_, frame, states_);
      } catch (const std::exception& error) {
        // Any other exception leaves round() and ends the loop. Memory exhaustion ends just this
        // round: nothing is published for the frame, even if the rebuild succeeds.
        if (!is_memory_exhaustion(error)) throw;
        return recover(error);
      }
      // Replaced only after a successful batch, so the next call continues from these states.
      states_ = std::move(batch.second);
      const double batch_ms = (monotonic_seconds() - t0) * 1000.0;
      record("predict_batch", batch_ms);
      // An average of the batch time, not a measurement per camera: 40 ms for 4 images is recorded
      // as 10 ms.
      record("predict_per_camera", batch_ms / std::max<std::size_t>(images_.size(), 1));
      for (auto& [camera_id, observation] : batch.first) {
        // Merging comes first so that the confidence gate works on the merged observation.
        merge_mediapipe_hand_face_children(observation);
        apply_confidence_gate(observation, config_.camera_node_config.confidence_threshold);
      }
      // Walks camera_ids_ rather than the batch, so the result has an entry for each camera in a
      // fixed order, empty where there was no observation. Moving the observation out is fine
      // because the batch is not used afterwards.
      for (const auto& camera_id : camera_ids_) {
        auto* observation = batch.first.find(camera_id) == batch.first.end()
                                ? nullptr
                                : &batch.first.find(camera_id)->second;
        result.per_camera_skeleton.append_new(
            camera_id, observation ? std::optional(std::move(*observation)) : std::nullopt);
      }
    } else {
      // With no readable image the tracker is not called and states_ stays as it was, but a result
      // is still published so that the request gets an answer.
      for (const auto& camera_id : camera_ids_) {
        result.per_camera_skeleton.append_new(camera_id, std::nullopt);
      }
    }
    put_message(*results_, result, [&] { return !node_should_continue(ipc_, context_); });
    if (timer_) timer_->maybe_flush(*timing_, "skeleton_inference");
    return true;
  }

  // Returns true if the loop can go on with a new tracker. restarts_ counts over the worker's
  // whole life and is not reset by good rounds: with a limit of 2, the third exhaustion would end
  // the pipeline.
  bool recover(const std::exception& error) {
    realtime_skeleton_inference_node_logger.error("{} GPU OOM during inference (restart {}/{}): {}",
                                                  label_, restarts_ + 1, _MAX_SESSION_RESTARTS,
                                                  error.what());
    if (restarts_ >= _MAX_SESSION_RESTARTS) {
      end_pipeline(fmt::format("{} exceeded max session restarts — giving up.", label_));
      return false;
    }
    tracker_.reset();  // closes the session and frees its memory before building anew
    std::string cause;
    tracker_ = build_tracker(cause);
    if (!tracker_) {
      end_pipeline(fmt::format(
          "{} failed to rebuild tracker after GPU memory exhaustion — giving up.", label_));
      return false;
    }
    // The old states came from the discarded tracker, so the new one starts without any.
    states_.clear();
    ++restarts_;
    realtime_skeleton_inference_node_logger.info(
        "{} tracker rebuilt successfully after GPU memory exhaustion", label_);
    return true;
  }

  // Held by reference, so it must outlive the worker; run_inference declares it first for that
  // reason.
  NodeReadiness& readiness_;
  QueueHandle requests_, updates_, results_, timing_;
  camera::CameraGroupSharedMemory shm_;
  bool rings_attached_ = false;
  std::vector<LiveFrameReader> readers_;  // one per camera, reused
  tracking::OrderedMap<cv::Mat> images_;
  LiveTracker tracker_;
  tracking::OrderedMap<tracking::TrackerState> states_;
  int restarts_ = 0;
  std::optional<PipelineStageTimer> timer_;
};

void run_inference(const runtime::WorkerContext& context) {
  NodeReadiness readiness(context);  // before the worker takes its descriptors
  InferenceWorker(context, readiness).run();
}

// Registration runs during static initialization, and create() passes this entry to start the
// worker.
const runtime::WorkerEntry& INFERENCE_BODY =
    runtime::register_worker_entry("processing.realtime.skeleton_inference", run_inference);

}  // namespace

// Checks the exception type first, then the message text, because a runtime may report a failed
// allocation as a general exception. The text match is case-sensitive, and a match leads to a
// tracker rebuild instead of an error that ends the loop.
bool is_memory_exhaustion(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return true;
  if (dynamic_cast<const tracking::VRAMExhaustionError*>(&error) != nullptr) return true;
  const std::string_view message = error.what();
  return message.find("BFCArena") != std::string_view::npos ||
         message.find("Available memory") != std::string_view::npos;
}

std::unique_ptr<RealtimeSkeletonInferenceNode> RealtimeSkeletonInferenceNode::create(
    const runtime::CameraGroupIdString& camera_group_id,
    const std::vector<runtime::CameraIdString>& camera_ids,
    runtime::WorkerRegistry& worker_registry,
    const camera::CameraGroupSharedMemoryDTO& camera_group_shm_dto,
    const RealtimePipelineConfig& config, const PipelineIPC& ipc, PubSubTopicManager& pubsub,
    bool readiness_awaited) {
  NodeSubscriptions subscriptions(pubsub);
  // Subscribing before the worker is created lets requests published during its startup wait in
  // the queue.
  auto requests = subscriptions.subscribe(ProcessFrameNumberTopic);
  auto updates = subscriptions.subscribe(PipelineConfigUpdateTopic);
  auto arguments = runtime::Message::object();
  arguments["camera_group_id"] = camera_group_id;
  arguments["camera_ids"] = camera_ids;
  arguments["camera_group_shm_dto"] = camera_group_shm_dto;
  arguments["config"] = config.to_json();
  arguments["ipc"] = ipc.to_dto();
  arguments["process_frame_number_sub"] = queue_argument(requests);
  arguments["pipeline_config_update_sub"] = queue_argument(updates);
  arguments["skeleton_inference_result_pub"] =
      queue_argument(pubsub.get_publication_queue(SkeletonInferenceResultTopic));
  arguments["pipeline_timing_pub"] =
      queue_argument(pubsub.get_publication_queue(PipelineTimingTopic));
  auto created = _create_worker(
      INFERENCE_BODY, fmt::format("CameraGroup-{}-SkeletonInferenceNode", camera_group_id),
      worker_registry, ipc.ws_queue(), std::move(arguments), /*daemon=*/true, readiness_awaited);
  // The created node takes over the subscriptions only once the worker creation has returned;
  // until then the local object holds them.
  created.subscriptions = subscriptions.hand_over();
  return std::unique_ptr<RealtimeSkeletonInferenceNode>(
      new RealtimeSkeletonInferenceNode(std::move(created)));
}

}  // namespace quiltra::processing
