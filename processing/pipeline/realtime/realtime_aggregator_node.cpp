/*
 * Runs the aggregating step of a live pipeline as a worker loop, and builds that worker with the
 * queues, events and shared memory it needs. Each turn of the loop applies pending settings, asks
 * for a frame if none is outstanding, and gathers the camera outputs and, where needed, the
 * inference result. A complete frame goes through triangulation, smoothing, the optional gate,
 * rigid fitting and centre of mass, then is published. Two frame numbers steer the loop: a request
 * is outstanding while latest_requested_ is above last_received_. Work for one frame sits in
 * members that process_frame() fills and publish() reads, so those two must run in that order
 * within one pass.
 */
#include "processing/pipeline/realtime/realtime_aggregator_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/pipeline_timing.h"
#include "processing/pipeline/realtime/calibration_state_tracker.h"
#include "processing/pipeline/realtime/live_frame_reader.h"
#include "processing/pipeline/realtime/live_group_worker.h"
#include "processing/pipeline/realtime/realtime_keypoint_filter.h"
#include "processing/pipeline/stage_gate.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/pubsub/topic_queues.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "skeleton/realtime/center_of_mass.h"
#include "skeleton/realtime/point_gate.h"
#include "skeleton/realtime/skeleton_rigidifier.h"

namespace quiltra::processing {
namespace {

auto& realtime_aggregator_node_logger =
    runtime::get_logger("processing.pipeline.realtime.realtime_aggregator_node");

// Longest block on the camera output queue in one pass. When it runs out the pass ends, so the
// loop sees stop flags and settings again before it waits further.
constexpr double CAMERA_OUTPUT_WAIT_SECONDS = 0.005;
// Longest sleep while waiting for the inference result, so updates and stop flags are seen.
constexpr double INFERENCE_RESULT_WAIT_SECONDS = 0.005;
// Longest sleep with nothing outstanding, so stop flags and closed rings are seen: the main process
// taking the last result, a new frame in any ring, configuration updates and fit resets all wake
// the node at once.
constexpr double IDLE_WAIT_SECONDS = 0.1;

using Clock = double (*)();
// An empty path counts as no path, so both cases give nullopt and the tracker is not handed an
// empty file name.
std::optional<std::filesystem::path> calibration_source(
    const RealtimeAggregatorNodeConfig& config) {
  if (!config.calibration_toml_path || config.calibration_toml_path->empty()) return std::nullopt;
  return std::filesystem::path(*config.calibration_toml_path);
}

// Clears the target first, so a reused map keeps no points from the frame before.
void to_point_map(const PointPositions& points, skeleton::PointMap& out) {
  out.clear();
  for (const auto& [name, p] : points) out.set(name, Eigen::Vector3d(p[0], p[1], p[2]));
}

// Adds to what is already there; on a repeated name the later call wins. publish() relies on this
// to join body, left hand and right hand into one map.
void append_points(const skeleton::PointMap& points, PointPositions& out) {
  for (const auto& entry : points) {
    out.insert_or_assign(entry.name, {entry.value.x(), entry.value.y(), entry.value.z()});
  }
}

// Leaves the loop normally: the camera group closed its shared memory.
struct SharedMemoryGone {};

// Lives in the worker and owns the state of the loop. All of its methods run on the loop's own
// thread, one pass after another, so the members need no locks; what is shared with others goes
// through the queues, events, the hand-over value and the camera rings.
class AggregatorWorker : LiveGroupWorker {
 public:
  // The initializers for calibration, gate and filter read config_, which the base class has set
  // up before these members are built. A missing key in kwargs makes at() throw, so the worker
  // fails here and not later in the loop.
  explicit AggregatorWorker(const runtime::WorkerContext& context)
      : LiveGroupWorker(context, "RealtimeAggregationNode"),
        camera_outputs_(attach_queue(context.kwargs.at("camera_node_output_sub"))),
        inference_results_(attach_queue(context.kwargs.at("skeleton_inference_result_sub"))),
        config_updates_(attach_queue(context.kwargs.at("pipeline_config_update_sub"))),
        fitter_resets_(attach_queue(context.kwargs.at("skeleton_fitter_reset_sub"))),
        requests_(attach_queue(context.kwargs.at("process_frame_number_pub"))),
        results_(attach_queue(context.kwargs.at("aggregation_node_output_pub"))),
        timing_pub_(attach_queue(context.kwargs.at("pipeline_timing_pub"))),
        result_ready_(runtime::SharedEvent::attach(
            context.kwargs.at("result_ready_event").get<runtime::SharedValueDTO>())),
        result_consumed_(runtime::SharedEvent::attach(
            context.kwargs.at("result_consumed_event").get<runtime::SharedValueDTO>())),
        camera_handover_(CameraNodeHandover::attach(
            context.kwargs.at("camera_handover").get<runtime::SharedValueDTO>())),
        calibration_(CalibrationStateTracker::create_and_try_load(
            calibration_source(config_.aggregator_config))),
        gate_(make_gate(filter_config())),
        filter_(make_filter(filter_config())) {
    realtime_aggregator_node_logger.debug("{} initializing", label_);
    const auto rings_dto =
        context.kwargs.at("camera_group_shm_dto").get<camera::CameraGroupSharedMemoryDTO>();
    // When the rings are already removed the constructor stops here, with no timer, no reporter
    // and no camera slots. run() tests the same flag and returns at once.
    rings_attached_ = attach_rings_unless_removed(shm_, rings_dto, label_);
    if (!rings_attached_) return;
    if (calibration_.is_valid()) {
      realtime_aggregator_node_logger.info("{} loaded calibration from {}", label_,
                                           calibration_.calibration_path()->string());
    } else {
      realtime_aggregator_node_logger.info(
          "{} starting without calibration — triangulation disabled", label_);
    }
    const auto& detector_type = config_.camera_node_config.detector_type;
    if (config_.aggregator_config.center_of_mass_enabled) {
      biomechanics_ = skeleton::load_body_biomechanics(detector_type);
    }
    if (config_.aggregator_config.skeleton_fitting_enabled) {
      build_rigidifier();
      realtime_aggregator_node_logger.debug("{} skeleton rigidifier: {} body bones, {} hand bones",
                                            label_, rigidifier_->body_bone_lengths().size(),
                                            rigidifier_->right_hand_bone_lengths().size() +
                                                rigidifier_->left_hand_bone_lengths().size());
    }
    // Timing is settled once, here: a later configuration update does not create or remove timer_.
    // The reporter additionally needs the subscription, which create() passes as null when timing
    // is off.
    if (config_.log_pipeline_times) {
      timer_.emplace(fmt::format("AggregatorNode-{}", group_id_));
      if (const auto& sub = context.kwargs.at("pipeline_timing_sub"); !sub.is_null()) {
        timing_sub_ = attach_queue(sub);
        reporter_.emplace(group_id_, *timing_sub_, static_cast<int>(camera_ids_.size()));
        reporter_->start();
      }
    }
    // Gives each camera its empty slot before the first request; collect() rejects an output whose
    // camera has no slot.
    clear_collection();
    realtime_aggregator_node_logger.debug("{} entering main loop", label_);
  }

  // The reporter is told to stop before the join, as a join without it would just wait for work
  // that has no reason to end.
  ~AggregatorWorker() {
    if (reporter_) {
      reporter_->stop();
      reporter_->join(2.0);
    }
    realtime_aggregator_node_logger.debug("{} exiting", label_);
  }

  void run() {
    if (!rings_attached_) return;
    // SharedMemoryGone is caught inside the body, so a closed camera group looks like a normal
    // return to run_live_node_body, while other exceptions still reach it.
    run_live_node_body(ipc_, label_, [&] {
      try {
        while (node_should_continue(ipc_, context_)) pass();
      } catch (const SharedMemoryGone&) {
        realtime_aggregator_node_logger.debug("{} shared memory invalidated, exiting", label_);
      }
    });
  }

 private:
  // Returns a gate without history. It uses its argument alone, so it serves the constructor's
  // initializer list as well as a settings change.
  static skeleton::RealtimePointGate make_gate(const skeleton::RealtimeFilterConfig& config) {
    return skeleton::RealtimePointGate(config.max_velocity_mm_per_s, config.max_rejected_streak);
  }
  static RealtimeKeypointFilter make_filter(const skeleton::RealtimeFilterConfig& config) {
    return RealtimeKeypointFilter(RealtimeKeypointFilterConfig{.dims = 3,
                                                               .min_cutoff = config.min_cutoff,
                                                               .beta = config.beta,
                                                               .d_cutoff = config.d_cutoff});
  }

  // This is a reference into config_, not a copy: once config_ is assigned, it shows the new
  // values. Comparisons with the old settings must therefore come before that assignment.
  const skeleton::RealtimeFilterConfig& filter_config() const {
    return config_.aggregator_config.realtime_filter_config;
  }

  void build_rigidifier() {
    rigidifier_.emplace(skeleton::RealtimeSkeletonRigidifier::create(
        config_.camera_node_config.detector_type, filter_config().height_mm,
        filter_config().segment_length_window_s));
    // Remembers the settings this fit was built from. apply_config_updates() compares the whole
    // filter configuration with it, so a change to a smoothing value also rebuilds the fit, not
    // just a change of height or window.
    rigidifier_config_ = filter_config();
  }

  // Leaves one slot per camera, in camera order, with nullopt meaning "not in yet". It also brings
  // collection_ back to a known state after pass() has moved its contents away.
  void clear_collection() {
    collection_.clear();
    for (const auto& id : camera_ids_) collection_.append_new(id, std::nullopt);
  }

  // The newest frame every camera has written; the loop ends once the rings are gone.
  runtime::FrameNumberInt newest_common_frame() const {
    if (!shm_.valid()) throw SharedMemoryGone{};
    try {
      return shm_.latest_multiframe_number();
    } catch (const std::exception&) {
      // The rings can close between the first check and the read. Checking again tells that case,
      // a normal end, from a real read failure, which is rethrown.
      if (!shm_.valid()) throw SharedMemoryGone{};
      throw;
    }
  }

  bool should_stop() const { return !node_should_continue(ipc_, context_); }

  // Called only with no request outstanding: a frame boundary, where the camera node set that
  // answers may change.
  void take_camera_handover() {
    // Reading and clearing are one atomic step. With a separate load and store, a set put in
    // between the two would be wiped without being taken.
    const std::int64_t set = camera_handover_.atomic().exchange(NO_CAMERA_HANDOVER);
    if (set == NO_CAMERA_HANDOVER) return;
    camera_node_set_ = set;
    realtime_aggregator_node_logger.info(
        "{} camera node set {} answers the requests from frame {} on", label_, set,
        latest_requested_ + 1);
  }

  // The hand-over is taken first, so the message already names the set that is to answer it.
  // request_time_ is the start of the collection wait that pass() records.
  void request(runtime::FrameNumberInt frame) {
    take_camera_handover();
    put_message(*requests_, ProcessFrameNumberMessage(frame, camera_node_set_),
                [&] { return should_stop(); });
    latest_requested_ = frame;
    request_time_ = monotonic_seconds();
  }

  // Takes a start time in seconds and records milliseconds: a stage that began 0.004 s ago is
  // stored as 4.0. Without a timer it does nothing, so callers need no check.
  void record(std::string_view stage, double since) {
    if (timer_) timer_->record(stage, (monotonic_seconds() - since) * 1000.0);
  }

  // Drains the queue without blocking and applies the updates one by one, in the order they
  // arrive. It runs at the top of a pass, so the settings stay the same from the request through
  // to the published result of that pass.
  void apply_config_updates() {
    while (auto message = config_updates_->get_message(0.0)) {
      auto update = PipelineConfigUpdateMessage::from_message(*message);
      if (!update.pipeline_config) continue;
      // These three comparisons need the old configuration and must stay above the assignment to
      // config_; below it they would compare the new settings with themselves.
      const bool detector_changed = update.pipeline_config->camera_node_config.detector_type !=
                                    config_.camera_node_config.detector_type;
      const bool inference_node_replaced = replaces_inference_node(config_, *update.pipeline_config);
      const bool smoothing_changed =
          update.pipeline_config->aggregator_config.realtime_filter_config != filter_config();
      config_ = std::move(*update.pipeline_config);
      if (inference_node_replaced) forget_outstanding_request();
      if (inference_node_replaced) inference_node_loading_ = true;
      // Replacing both objects also discards their history, so it is done just when the filter
      // settings differ; other updates leave the smoothing running undisturbed.
      if (smoothing_changed) {
        gate_ = make_gate(filter_config());
        filter_ = make_filter(filter_config());
      }
      realtime_aggregator_node_logger.info("{} received config update", label_);
      if (calibration_.set_source_path(calibration_source(config_.aggregator_config))) {
        realtime_aggregator_node_logger.info("{} reloaded calibration from {}", label_,
                                             calibration_.calibration_path()->string());
      }
      const auto& detector_type = config_.camera_node_config.detector_type;
      if (config_.aggregator_config.center_of_mass_enabled) {
        // Loaded when first switched on or when the detector changes, since the data belongs to
        // one detector type. Other updates keep what is loaded.
        if (!biomechanics_ || detector_changed) {
          biomechanics_ = skeleton::load_body_biomechanics(detector_type);
          realtime_aggregator_node_logger.info(
              "{} (re)loaded body biomechanics for detector_type={}", label_, detector_type);
        }
      } else {
        biomechanics_.reset();
      }
      if (config_.aggregator_config.skeleton_fitting_enabled) {
        // A rebuild loses the segment lengths gathered so far, so an update that touches neither
        // the detector nor the filter settings keeps the current fit.
        if (!rigidifier_ || detector_changed || filter_config() != rigidifier_config_) {
          build_rigidifier();
          realtime_aggregator_node_logger.info(
              "{} (re)created skeleton rigidifier for detector_type={}", label_, detector_type);
        }
      } else {
        rigidifier_.reset();
      }
    }
  }

  // Several waiting resets count as one. The queue is emptied even without a rigidifier, so an old
  // reset cannot hit a fit that is created later.
  void apply_fitter_resets() {
    bool any = false;
    while (fitter_resets_->get_message(0.0)) any = true;
    if (any && rigidifier_) {
      rigidifier_->reset();
      realtime_aggregator_node_logger.info("{} skeleton fit reset — rolling length window cleared",
                                           label_);
    }
  }

  void poll_calibration() {
    const double t = monotonic_seconds();
    // last_poll_ is empty at first, so the first pass checks at once. After a check at t = 10.0, a
    // pass at 10.6 returns here and one at 11.0 checks again.
    if (last_poll_ && t - *last_poll_ < CALIBRATION_POLL_INTERVAL_SECONDS) return;
    last_poll_ = t;
    if (!calibration_.check_for_update()) return;
    realtime_aggregator_node_logger.info("{} hot-reloaded calibration from {}", label_,
                                         calibration_.calibration_path()->string());
    // All of these carry state from frames triangulated with the old calibration. If it were kept,
    // a shift of the coordinates would look like movement: the gate could reject good points and
    // the smoothing would drag them towards old positions.
    filter_.reset();
    gate_.reset();
    xcom_.reset();
    if (rigidifier_) rigidifier_->reset();
  }

  void take_inference_results() {
    // Results may arrive before the cameras are complete, so they are stored by frame number until
    // join_inference_result() asks for them. The map is sorted by frame, so trimming from the
    // front drops the lowest: with 10, 11 and 12 held and a limit of 2, frame 10 goes. This also
    // clears results that came after their frame had been given up.
    while (auto message = inference_results_->get_message(0.0)) {
      auto result = SkeletonInferenceResultMessage::from_message(*message);
      // The replaced node stopped before the update went out: a later frame's result is the new
      // node's first.
      if (result.frame_number > answered_by_replaced_nodes_) inference_node_loading_ = false;
      pending_[result.frame_number] = std::move(result.per_camera_skeleton);
    }
    while (pending_.size() > _MAX_PENDING_SKELETON_RESULTS) pending_.erase(pending_.begin());
  }

  // The pipeline replaced its inference node before publishing the update: the outstanding
  // request may have gone to the node that is gone (whose answer would never come, or only after
  // the 2 s wait for the inference result), so it is dropped and the next pass asks for the
  // newest frame. Answers sent for it meanwhile are ignored.
  void forget_outstanding_request() {
    // Example: with request 42 outstanding, both numbers become 42. Nothing is outstanding any
    // more, frame 42 is not asked for again because a request needs a higher number, and a late
    // camera output for 42 is skipped by collect() once a newer request is out.
    answered_by_replaced_nodes_ = latest_requested_;
    last_received_ = latest_requested_;
    clear_collection();
    // A wait begun for the dropped frame must not count against the next one, which would then
    // time out early.
    wait_start_.reset();
    realtime_aggregator_node_logger.info("{} nodes replaced — request for frame {} dropped",
                                         label_, latest_requested_);
  }

  // True once every camera's output for the outstanding request is in.
  bool collect() {
    bool missing = false;
    // The slots can already be full from an earlier pass, when the cameras were done but the
    // inference result was still due. Returning here avoids another blocking read of the camera
    // queue.
    for (const auto& [id, output] : collection_) missing = missing || !output;
    if (!missing) return true;
    // Reads at most one message per call, so with several cameras it usually takes several passes
    // to fill the slots.
    auto message = camera_outputs_->get_message(CAMERA_OUTPUT_WAIT_SECONDS);
    if (!message) return false;
    auto output = CameraNodeOutputMessage::from_message(*message);
    // Example: 42 was dropped and 45 is now requested. An output for 42 is ignored, as 42 differs
    // from 45 and is not above 42; an output for 44 passes this test and raises the wrong-frame
    // error below.
    if (output.frame_number != latest_requested_ &&
        output.frame_number <= answered_by_replaced_nodes_) {
      return false;  // the answer to a request dropped when the inference node was replaced
    }
    auto slot = collection_.find(output.camera_id);
    if (slot == collection_.end()) {
      throw ValueError(fmt::format("Camera ID {} not in camera IDs {}", output.camera_id,
                                   runtime::py_repr(runtime::Message(camera_ids_))));
    }
    if (output.frame_number != latest_requested_) {
      throw RuntimeError(fmt::format(
          "WRONG FRAME from camera {}: received frame {} but expected {} (last_received={}). "
          "Camera processed the wrong frame — same frame sent twice?",
          output.camera_id, output.frame_number, latest_requested_, last_received_));
    }
    slot->second = std::move(output);
    // Looks again after storing, so the last camera's output completes the frame in this same
    // pass.
    for (const auto& [id, collected] : collection_) {
      if (!collected) return false;
    }
    return true;
  }

  // True when the frame may be processed: no central inference, its result arrived, the wait for
  // it timed out, or a new inference node has not answered yet (it may take seconds to load its
  // models; the frames go on without skeletons meanwhile instead of each waiting 2 s).
  bool join_inference_result() {
    // Without central inference, the skeletons are whatever the camera outputs already hold;
    // without tracking there is no result to wait for.
    if (!config_.use_centralized_inference ||
        !config_.camera_node_config.skeleton_tracking_enabled) {
      return true;
    }
    const auto frame = latest_requested_;
    if (inference_node_loading_) take_inference_results();  // a first answer just in
    auto result = pending_.find(frame);
    if (result == pending_.end()) {
      if (inference_node_loading_) return true;
      // pass() calls this after collect() has succeeded, so the clock starts when the last camera
      // is in, not when the frame was requested.
      if (!wait_start_) wait_start_ = monotonic_seconds();
      const double waited = monotonic_seconds() - *wait_start_;
      if (waited <= _SKELETON_RESULT_WAIT_TIMEOUT_SECONDS) {
        std::array<runtime::InterprocessQueue*, 1> results{inference_results_.get()};
        // This just sleeps until something arrives; the message itself is read by the next pass.
        // The sleep is cut short near the limit: after 1.998 s waited, 2.0 - 1.998 + 0.001 gives
        // 0.003 s, less than the usual 0.005 s. The extra millisecond carries the next check past
        // the limit.
        runtime::InterprocessQueue::wait_any(
            results, std::min(INFERENCE_RESULT_WAIT_SECONDS,
                              _SKELETON_RESULT_WAIT_TIMEOUT_SECONDS - waited + 0.001));
        return false;
      }
      realtime_aggregator_node_logger.warning(
          "{} gave up waiting on skeleton result for frame {} after 2.0s — proceeding without it",
          label_, frame);
      wait_start_.reset();
      return true;
    }
    // Each slot is filled here, as collect() returned true. A camera the result does not list gets
    // nullopt, which also replaces a skeleton its output might have held.
    for (auto& [id, output] : collection_) {
      const auto* skeleton = result->second.get(id);
      output->skeleton_observation = skeleton ? *skeleton : std::nullopt;
    }
    pending_.erase(result);
    wait_start_.reset();
    return true;
  }

  // Nothing outstanding: sleeps until the main process takes the last result, a configuration
  // update or a fit reset arrives, or, once the result was taken, a camera writes a frame after
  // the pass looked at the rings.
  void wait_for_work() {
    std::array<runtime::InterprocessQueue*, 2> inputs{config_updates_.get(), fitter_resets_.get()};
    // While the last result has not been taken, a new frame cannot lead to a request from an idle
    // pass. Waiting on the rings then would wake the loop for each frame with nothing to do, so
    // they are left out.
    if (result_consumed_.is_set()) {
      runtime::InterprocessQueue::wait_any(inputs, IDLE_WAIT_SECONDS, frame_waiters_);
    } else {
      const runtime::FutexWaiter consumed = result_consumed_.while_clear();
      runtime::InterprocessQueue::wait_any(inputs, IDLE_WAIT_SECONDS, {&consumed, 1});
    }
  }

  // One turn of the loop. It returns early when idle, when a camera output is missing or when the
  // inference result is due; the progress stays in the members and the next pass picks it up.
  // Settings come first, so that a dropped request can be replaced in the same pass.
  void pass() {
    apply_config_updates();
    apply_fitter_resets();
    poll_calibration();
    // Idle (no request outstanding, perhaps none to come while the main process takes no
    // result): the new camera nodes take over now.
    if (last_received_ >= latest_requested_) take_camera_handover();
    shm_.new_frame_waiters(frame_waiters_);  // before the look, so no later frame goes unnoticed
    const auto newest = newest_common_frame();
    // A request needs three things: a frame newer than the last one asked for, no request
    // outstanding, and the previous result taken. The last condition keeps results from piling up
    // when the main process is slow.
    if (newest > latest_requested_ && last_received_ >= latest_requested_ &&
        result_consumed_.is_set()) {
      request(newest);
    }
    take_inference_results();
    if (latest_requested_ < 0 || last_received_ >= latest_requested_) {
      wait_for_work();
      return;
    }
    if (!collect()) return;
    if (!join_inference_result()) return;

    const double collected_at = monotonic_seconds();
    // From here on last_received_ is the number of the frame being processed. The request below
    // moves latest_requested_ ahead, so triangulate() and publish() must use last_received_.
    last_received_ = latest_requested_;
    // Must stay before the next request, which overwrites request_time_. The first frame is left
    // out of this figure.
    if (timer_ && processed_any_)
      timer_->record("frame_collection_wait", (collected_at - request_time_) * 1000.0);
    // Moves the finished frame aside and opens empty slots, so the outputs of the next frame have
    // a place of their own while this one is processed.
    frame_outputs_ = std::move(collection_);
    clear_collection();

    const auto next = newest_common_frame();
    // If the number is unchanged, no request is made here and a later pass makes it under the
    // stricter test above. Example: after frame 20, newest 22 requests 22 and skips 21; newest 20
    // requests nothing.
    if (next > latest_requested_) {
      request(next);
    } else if (next < latest_requested_) {
      throw RuntimeError(fmt::format(
          "SHM frame counter went backwards: latest_shm_frame={} < latest_requested_frame={}. "
          "Ring buffer should be monotonically increasing.",
          next, latest_requested_));
    }

    process_frame(monotonic_seconds());

    if (timer_) {
      record("full_frame_processing", collected_at);
      if (processed_any_) record("loop_time", previous_frame_end_);
      timer_->maybe_flush(*timing_pub_, "aggregator");
    }
    // Taken before publish(), so the time spent publishing counts towards the next loop_time and
    // not towards full_frame_processing.
    previous_frame_end_ = monotonic_seconds();
    processed_any_ = true;
    publish();
  }

  // No result leaves raw_ as it is. A point with even one NaN coordinate is dropped whole, so the
  // later stages get no half-valid positions from here. On equal names the later call wins.
  void merge(const std::optional<AngulationResult>& result) {
    if (!result) return;
    for (const auto& [name, p] : result->points) {
      if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) continue;
      raw_.insert_or_assign(name, p);
    }
  }

  // Collects pointers into frame_outputs_, not copies, so the outputs must stay in place until the
  // call to try_angulate returns; publish() moves them out afterwards. frame_observations_ is left
  // holding the cameras that had an observation, and process_frame() reads that count.
  void triangulate(bool skeleton) {
    frame_observations_.clear();
    for (const auto& [id, output] : frame_outputs_) {
      const auto& observation =
          skeleton ? output->skeleton_observation : output->charuco_observation;
      if (observation) frame_observations_.append_new(id, &*observation);
    }
    if (frame_observations_.empty()) return;
    merge(calibration_.try_angulate(last_received_, frame_observations_,
                                    filter_config().max_reprojection_error_px,
                                    config_.aggregator_config.triangulation_config));
  }

  void process_frame(double frame_time) {
    // All results are emptied before the first early return. publish() runs even if nothing could
    // be triangulated, and would otherwise send the points of the previous frame under the new
    // number.
    raw_.clear();
    filtered_.clear();
    measured_.clear();
    center_of_mass_.reset();
    xcom_point_.reset();
    rigid_ = nullptr;
    const auto& aggregator = config_.aggregator_config;
    // A single camera may go on without a valid calibration; two or more need one. With
    // triangulation switched off neither case proceeds, and the frame is published with camera
    // outputs but no points.
    if (!((calibration_.is_valid() || camera_ids_.size() == 1) &&
          aggregator.triangulation_enabled)) {
      return;
    }
    double t0 = monotonic_seconds();
    triangulate(/*skeleton=*/true);
    record("skeleton_triangulation", t0);
    // Must be read before the second triangulate(), which refills frame_observations_ with the
    // ChArUco observations.
    const std::size_t skeleton_cameras = frame_observations_.size();
    t0 = monotonic_seconds();
    triangulate(/*skeleton=*/false);
    record("charuco_triangulation", t0);

    // Logged once in the life of the worker. Since raw_ holds both kinds of point, ChArUco points
    // alone are enough to keep it quiet.
    if (raw_.empty() && skeleton_cameras > 0 && !warned_zero_3d_) {
      warned_zero_3d_ = true;
      realtime_aggregator_node_logger.warning(
          "{}: skeleton observations received from {} camera(s) but triangulation produced zero 3D "
          "keypoints. Check backend logs for 'no keypoints visible in ≥2 cameras' or reprojection "
          "error warnings. Calibration path: {}",
          label_, skeleton_cameras,
          calibration_.calibration_path() ? calibration_.calibration_path()->string() : "None");
    }
    // Smoothing, gate and fit are not run for a frame without points, so their state stays as the
    // last frame with points left it.
    if (raw_.empty()) return;

    t0 = monotonic_seconds();
    auto filtered = filter_.filter(frame_time, raw_);
    // The filter can also return predicted positions. Both kinds go into filtered_, but measured_
    // leaves the predicted ones out, so the fit can tell them apart.
    for (const auto& [name, p] : filtered.positions) {
      filtered_.set(name, Eigen::Vector3d(p[0], p[1], p[2]));
      if (!filtered.is_predicted(name)) measured_.set(name, Eigen::Vector3d(p[0], p[1], p[2]));
    }
    record("keypoint_filter", t0);

    // The smoothing above runs whatever this switch says; it controls the gate alone. The gate
    // works on the unsmoothed points, and each position it returns without NaN replaces the
    // smoothed one. For the others the smoothed position stays.
    if (aggregator.filter_enabled) {
      t0 = monotonic_seconds();
      to_point_map(raw_, raw_map_);
      const auto& gated = gate_.gate(frame_time, raw_map_);
      for (const auto& entry : gated.positions) {
        if (!entry.value.hasNaN()) filtered_.set(entry.name, entry.value);
      }
      record("velocity_gate", t0);
    }

    if (rigidifier_ && !filtered_.empty()) {
      t0 = monotonic_seconds();
      // Keeps just the address of the result. It is used within this pass, by the code below and
      // by publish(), and is set to null again at the start of the next process_frame(), as a
      // rebuild or reset of the rigidifier may come between.
      rigid_ = &rigidifier_->rigidify_frame(filtered_, measured_, frame_time);
      record("skeleton_fitting", t0);
    }

    // The fitted body is preferred for the centre of mass; without one, the filtered points are
    // used directly.
    const bool rigid_body = rigid_ && !rigid_->body_positions.empty();
    if (biomechanics_ && aggregator.center_of_mass_enabled && (rigid_body || !filtered_.empty())) {
      t0 = monotonic_seconds();
      if (rigid_body) {
        skeleton::calculate_center_of_mass_from_canonical(rigid_->body_positions, *biomechanics_,
                                                          com_result_);
      } else {
        skeleton::calculate_center_of_mass_per_frame(filtered_, *biomechanics_, com_result_,
                                                     canonical_scratch_);
      }
      record("center_of_mass", t0);
      const auto frame = xcom_.update(com_result_, monotonic_seconds());
      // xcom_ decides whether this frame's value is passed on. When it gives none, center_of_mass_
      // stays empty and is published that way.
      if (frame.center_of_mass) center_of_mass_ = com_result_;
      if (frame.xcom)
        xcom_point_ = skeleton::Point3d{frame.xcom->x(), frame.xcom->y(), frame.xcom->z()};
    }
  }

  void publish() {
    AggregationNodeOutputFields fields;
    fields.frame_number = last_received_;
    fields.pipeline_id = ipc_.pipeline_id();
    fields.pipeline_config = config_;
    fields.camera_group_id = group_id_;
    // Empties the outputs by moving them into the message, so nothing may read their contents
    // after this point. The next completed collection replaces them.
    for (auto& [id, output] : frame_outputs_)
      fields.camera_node_outputs.append_new(id, std::move(*output));
    for (const auto& entry : filtered_) {
      fields.keypoints_arrays.append_new(std::string(entry.name),
                                         {entry.value.x(), entry.value.y(), entry.value.z()});
    }
    fields.center_of_mass_result = center_of_mass_;
    fields.xcom = xcom_point_;
    if (rigid_) {
      PointPositions merged;
      append_points(rigid_->body_positions, merged);
      append_points(rigid_->left_hand_positions, merged);
      append_points(rigid_->right_hand_positions, merged);
      fields.skeleton = std::move(merged);
    }
    // Consumed is cleared before the result can be taken, so the main process's take always sets
    // it afterwards. Cleared after the put, a take in between would leave it clear with nothing
    // left to take, and the next frame would never be requested.
    result_consumed_.clear();
    put_message(*results_, AggregationNodeOutputMessage(std::move(fields)),
                [&] { return should_stop(); });
    // Sits between the put and the ready event: while a hold lasts here, the result is queued but
    // not yet announced.
    stage_gate_.hold(
        ipc_.pipeline_id(), "aggregator_publish", [&] { return should_stop(); },
        std::to_string(last_received_));
    // Set last, so that a process woken by the event finds the result already in the queue.
    result_ready_.set();
  }

  QueueHandle camera_outputs_, inference_results_, config_updates_, fitter_resets_;
  QueueHandle requests_, results_, timing_pub_, timing_sub_;
  runtime::SharedEvent result_ready_, result_consumed_;
  CameraNodeHandover camera_handover_;
  std::int64_t camera_node_set_ = 0;  // the set whose camera nodes answer the requests
  const StageGate stage_gate_ = StageGate::from_environment();
  camera::CameraGroupSharedMemory shm_;
  bool rings_attached_ = false;
  CalibrationStateTracker calibration_;
  skeleton::RealtimePointGate gate_;
  RealtimeKeypointFilter filter_;
  std::optional<skeleton::BodyBiomechanics> biomechanics_;
  std::optional<skeleton::RealtimeSkeletonRigidifier> rigidifier_;
  skeleton::RealtimeFilterConfig rigidifier_config_;
  std::optional<PipelineStageTimer> timer_;
  std::optional<PipelineTimingReporter> reporter_;

  // collection_ gathers the outstanding request while frame_outputs_ holds the frame in work. They
  // are separate because the next request goes out before processing starts.
  tracking::OrderedMap<std::optional<CameraNodeOutputMessage>> collection_, frame_outputs_;
  std::map<runtime::FrameNumberInt, tracking::OrderedMap<std::optional<tracking::Observation>>>
      pending_;
  // Empty while no wait for an inference result is running; each way a wait can end resets it.
  std::optional<double> wait_start_;
  // last_received_ does not exceed latest_requested_, and the two are equal when nothing is
  // outstanding. Both start at -1, below the first frame number, so frame 0 can be requested.
  runtime::FrameNumberInt latest_requested_ = -1;
  runtime::FrameNumberInt last_received_ = -1;
  // The newest frame requested from nodes the pipeline has since replaced.
  runtime::FrameNumberInt answered_by_replaced_nodes_ = -1;
  bool inference_node_loading_ = false;  // replaced, and the new node has not answered yet
  std::optional<double> last_poll_;
  double request_time_ = 0.0;
  double previous_frame_end_ = 0.0;
  bool processed_any_ = false;
  bool warned_zero_3d_ = false;

  // Per-frame working storage, reused.
  std::vector<runtime::FutexWaiter> frame_waiters_;
  FrameObservations frame_observations_;
  PointPositions raw_;
  skeleton::PointMap raw_map_, filtered_, measured_, canonical_scratch_;
  const skeleton::RigidifyResult* rigid_ = nullptr;
  skeleton::CenterOfMassResult com_result_;
  skeleton::ExtrapolatedCenterOfMass xcom_;
  std::optional<skeleton::CenterOfMassResult> center_of_mass_;
  std::optional<skeleton::Point3d> xcom_point_;
};

// The temporary lives until run() has returned, and its destructor then stops the reporter.
void run_aggregator(const runtime::WorkerContext& context) { AggregatorWorker(context).run(); }

// Initializing this reference does the registration; create() passes the entry on to
// _create_worker.
const runtime::WorkerEntry& AGGREGATOR_BODY =
    runtime::register_worker_entry("processing.realtime.aggregator", run_aggregator);

}  // namespace

// Packs all the worker needs into one message. The keys must match those the AggregatorWorker
// constructor looks up, since a renamed key makes the worker throw as it starts. Events and the
// hand-over travel as DTOs, which the worker attaches to, so both sides share the same state.
std::unique_ptr<RealtimeAggregatorNode> RealtimeAggregatorNode::create(
    const RealtimePipelineConfig& config, const runtime::CameraGroupIdString& camera_group_id,
    const std::vector<runtime::CameraIdString>& camera_ids,
    runtime::WorkerRegistry& worker_registry,
    const camera::CameraGroupSharedMemoryDTO& camera_group_shm_dto, const PipelineIPC& ipc,
    PubSubTopicManager& pubsub, const runtime::SharedEvent& result_ready_event,
    const runtime::SharedEvent& result_consumed_event, const QueueHandle& skeleton_fitter_reset_sub,
    const CameraNodeHandover& camera_handover) {
  auto arguments = runtime::Message::object();
  arguments["config"] = config.to_json();
  arguments["camera_group_id"] = camera_group_id;
  arguments["camera_ids"] = camera_ids;
  arguments["ipc"] = ipc.to_dto();
  arguments["camera_group_shm_dto"] = camera_group_shm_dto;
  arguments["camera_node_output_sub"] =
      queue_argument(pubsub.get_subscription(CameraNodeOutputTopic));
  arguments["skeleton_inference_result_sub"] =
      queue_argument(pubsub.get_subscription(SkeletonInferenceResultTopic));
  arguments["pipeline_config_update_sub"] =
      queue_argument(pubsub.get_subscription(PipelineConfigUpdateTopic));
  arguments["process_frame_number_pub"] =
      queue_argument(pubsub.get_publication_queue(ProcessFrameNumberTopic));
  arguments["aggregation_node_output_pub"] =
      queue_argument(pubsub.get_publication_queue(AggregationNodeOutputTopic));
  arguments["pipeline_timing_pub"] =
      queue_argument(pubsub.get_publication_queue(PipelineTimingTopic));
  // The key is present even when timing is off, with null as its value, because the worker reads
  // it with at() and tests for null.
  arguments["pipeline_timing_sub"] =
      config.log_pipeline_times ? queue_argument(pubsub.get_subscription(PipelineTimingTopic))
                                : runtime::Message(nullptr);
  arguments["result_ready_event"] = result_ready_event.to_dto();
  arguments["result_consumed_event"] = result_consumed_event.to_dto();
  arguments["skeleton_fitter_reset_sub"] = queue_argument(skeleton_fitter_reset_sub);
  arguments["camera_handover"] = camera_handover.to_dto();
  auto created = _create_worker(AGGREGATOR_BODY,
                                fmt::format("CameraGroup-{}-AggregationNode", camera_group_id),
                                worker_registry, ipc.ws_queue(), std::move(arguments));
  // The constructor is private, so std::make_unique cannot reach it and the object is built with
  // new here.
  return std::unique_ptr<RealtimeAggregatorNode>(new RealtimeAggregatorNode(std::move(created)));
}

}  // namespace quiltra::processing
