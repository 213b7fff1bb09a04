#include "processing/pipeline/realtime/realtime_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "processing/tracking/tracker_definition.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

namespace asio = boost::asio;
auto& realtime_pipeline_logger =
    runtime::get_logger("processing.pipeline.realtime.realtime_pipeline");

constexpr const char* TENSORRT_NOTICE =
    "Starting centralized SkeletonInferenceNode for pipeline [{}] — first run may pause for ~1-3 "
    "minutes while "
    "TensorRT compiles engines.";

std::string joined_ids(const std::vector<runtime::CameraIdString>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", '" : "'") + ids[i] + "'";
  return text + "]";
}

std::set<std::string> as_set(const std::vector<runtime::CameraIdString>& ids) {
  return {ids.begin(), ids.end()};
}

// The group's cameras, in the group's order, that `selection` names (all when there is none).
std::vector<runtime::CameraIdString> selected_cameras(
    const camera::CameraGroup& group,
    const std::optional<std::vector<runtime::CameraIdString>>& selection) {
  auto ids = group.camera_ids();
  if (!selection) return ids;
  std::erase_if(ids, [&](const auto& id) {
    return std::find(selection->begin(), selection->end(), id) == selection->end();
  });
  return ids;
}

// selected_cameras, with a warning naming the ids of `selection` that the group does not have
// (a stored selection may still list a camera that has been unplugged): those are ignored.
std::vector<runtime::CameraIdString> known_selected_cameras(
    const camera::CameraGroup& group,
    const std::optional<std::vector<runtime::CameraIdString>>& selection) {
  auto ids = selected_cameras(group, selection);
  if (!selection) return ids;
  const auto group_ids = group.camera_ids();
  std::vector<runtime::CameraIdString> unknown;
  for (const auto& id : *selection) {
    if (std::find(group_ids.begin(), group_ids.end(), id) == group_ids.end() &&
        std::find(unknown.begin(), unknown.end(), id) == unknown.end()) {
      unknown.push_back(id);
    }
  }
  if (!unknown.empty()) {
    realtime_pipeline_logger.warning(
        "realtimeCameraIds {} are not cameras of camera group [{}] (it has {}): ignored",
        joined_ids(unknown), group.id(), joined_ids(group_ids));
  }
  return ids;
}

// How long a new pipeline's start waits for its nodes to get ready (QUILTRA_TEST_NODE_READY_WAIT_S
// in tests that need a slow machine's node failures to reach the answer).
std::chrono::steady_clock::duration node_ready_wait() {
  if (const char* test_wait = std::getenv("QUILTRA_TEST_NODE_READY_WAIT_S")) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::strtod(test_wait, nullptr)));
  }
  return std::chrono::seconds(2);
}

// How long a camera-node switch waits for the aggregator to reach a frame boundary: it does
// within a frame's processing, or within its 0.1 s idle wait.
constexpr auto CAMERA_HANDOVER_LIMIT = std::chrono::seconds(10);

// True once an aggregated frame waits to be taken, false after `timeout`: result ready is set, or
// an output is already in the subscription (the bus hands outputs on after the aggregator's put,
// so one can arrive after a fetch that found nothing cleared ready).
bool wait_for_result(const runtime::SharedEvent& ready, runtime::InterprocessQueue& outputs,
                     std::chrono::duration<double> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  runtime::InterprocessQueue* const queues[] = {&outputs};
  while (!ready.is_set() && outputs.empty()) {
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) return false;
    const runtime::FutexWaiter while_clear = ready.while_clear();
    runtime::InterprocessQueue::wait_any(queues, left.count(), {&while_clear, 1});
  }
  return true;
}

}  // namespace

RealtimePipelineConfig with_tracker_in_force(const RealtimePipelineConfig& in_force,
                                             RealtimePipelineConfig update) {
  auto& nodes = update.camera_node_config;
  const auto& running = in_force.camera_node_config;
  if (nodes.skeleton_tracking_enabled && !nodes.skeleton_tracker_config &&
      running.skeleton_tracking_enabled) {
    nodes.skeleton_tracker_config = running.skeleton_tracker_config;
  }
  return update;
}

RealtimePipeline::RealtimePipeline(std::shared_ptr<camera::CameraGroup> camera_group,
                                   runtime::WorkerRegistry& worker_registry,
                                   RealtimePipelineConfig config, PipelineIPC ipc)
    : camera_group_(std::move(camera_group)),
      worker_registry_(worker_registry),
      config_(std::move(config)),
      ipc_(std::move(ipc)) {}

RealtimePipeline::~RealtimePipeline() {
  if (started_ && !shut_down_) {
    try {
      shutdown();
    } catch (const std::exception& error) {
      realtime_pipeline_logger.error("RealtimePipeline [{}] shutdown at destruction failed: {}",
                                     id(), error.what());
    }
  }
}

std::unique_ptr<RealtimePipeline> RealtimePipeline::create(
    std::shared_ptr<camera::CameraGroup> camera_group, runtime::WorkerRegistry& worker_registry,
    const RealtimePipelineConfig& pipeline_config,
    const std::optional<std::vector<runtime::CameraIdString>>& realtime_camera_ids) {
  if (!camera_group || !camera_group->shm) throw ValueError("Camera group has not been started");
  const auto& stop_flag = camera_group->ipc.global_kill_flag;
  auto ipc =
      PipelineIPC::create(stop_flag, worker_registry.heartbeat_timestamp(), new_pipeline_id());
  std::unique_ptr<RealtimePipeline> pipeline(new RealtimePipeline(
      std::move(camera_group), worker_registry, pipeline_config, std::move(ipc)));
  pipeline->pubsub_ = PubSubTopicManager::create(stop_flag);
  try {
    pipeline->build_nodes(realtime_camera_ids);
  } catch (...) {
    realtime_pipeline_logger.exception(
        "RealtimePipeline.create() failed after starting pubsub relay -- closing pubsub to avoid "
        "leaking its "
        "non-daemon relay thread");
    for (BaseNode* node : pipeline->all_nodes()) pipeline->release_node(*node);
    try {
      pipeline->pubsub_->close();
    } catch (const std::exception& error) {
      realtime_pipeline_logger.error("Closing the pubsub of a failed RealtimePipeline failed: {}",
                                     error.what());
    }
    throw;
  }
  return pipeline;
}

void RealtimePipeline::build_nodes(
    const std::optional<std::vector<runtime::CameraIdString>>& realtime_camera_ids) {
  const auto& node_config = config_.camera_node_config;
  camera_registry_ = &camera_registry_for(node_config);
  camera_ids_ = selected_cameras(*camera_group_, realtime_camera_ids);
  auto& shm = *camera_group_->shm;
  for (const auto& camera_id : camera_ids_) {
    camera_nodes_.push_back(CameraNode::create(
        camera_id, shm.camera_shm(camera_id).to_dto(), *camera_registry_, node_config, ipc_,
        *pubsub_, config_.use_centralized_inference, config_.log_pipeline_times, camera_node_set_,
        /*readiness_awaited=*/true, camera_node_tracker_threads(camera_ids_.size())));
  }
  if (config_.use_centralized_inference && node_config.skeleton_tracking_enabled) {
    skeleton_inference_node_ = make_inference_node(config_);
  }
  if (node_config.charuco_tracking_enabled) {
    charuco_recorder_node_ = CharucoRecorderNode::create(camera_ids_, node_config.tracker_board(),
                                                         ipc_, *pubsub_, worker_registry_);
  }
  result_consumed_event_.set();
  skeleton_fitter_reset_subscription_ = pubsub_->get_subscription(SkeletonFitterResetTopic);
  aggregation_node_ = RealtimeAggregatorNode::create(
      config_, camera_group_id(), camera_ids_, worker_registry_, shm.to_dto(), ipc_, *pubsub_,
      result_ready_event_, result_consumed_event_, skeleton_fitter_reset_subscription_,
      camera_handover_);
  aggregation_output_subscription_ = pubsub_->get_subscription(AggregationNodeOutputTopic);
  output_waiter_ = std::make_shared<runtime::InterprocessQueue>(
      runtime::InterprocessQueue::attach(aggregation_output_subscription_->to_dto()));
}

runtime::WorkerRegistry& RealtimePipeline::camera_registry_for(
    const CameraNodeConfig& node_config) {
  if (node_config.worker_mode != runtime::WorkerMode::THREAD) return worker_registry_;
  // Kept while the camera nodes run as threads.
  if (!thread_camera_registry_) thread_camera_registry_ = make_thread_registry();
  return *thread_camera_registry_;
}

std::unique_ptr<runtime::WorkerRegistry> RealtimePipeline::make_thread_registry() const {
  if (start_fails_for_test("ThreadWorkerRegistry")) {
    throw OSError("[Errno 24] Too many open files (test failure of the thread worker registry)");
  }
  // Its heartbeat never starts: thread camera nodes live outside the server registry's watch.
  return std::make_unique<runtime::WorkerRegistry>(camera_group_->ipc.global_kill_flag,
                                                   runtime::WorkerMode::THREAD);
}

std::optional<std::string> RealtimePipeline::start_interrupted() const {
  if (runtime::is_set(camera_group_->ipc.global_kill_flag)) return "the server is stopping";
  if (closing_ && closing_->load()) return "the live pipelines are being closed";
  return std::nullopt;
}

bool RealtimePipeline::wait_until_ready(
    BaseNode& node, std::optional<std::chrono::steady_clock::time_point> until) {
  try {
    return node.wait_until_ready([this] { return start_interrupted(); }, until);
  } catch (const std::exception& error) {
    throw RuntimeError(fmt::format("RealtimePipeline [{}]: {} could not start: {}", id(),
                                   node.node_class_name(), error.what()));
  }
}

std::unique_ptr<RealtimeSkeletonInferenceNode> RealtimePipeline::make_inference_node(
    const RealtimePipelineConfig& config) {
  return RealtimeSkeletonInferenceNode::create(camera_group_id(), camera_ids_, worker_registry_,
                                               camera_group_->shm->to_dto(), config, ipc_,
                                               *pubsub_);
}

std::vector<BaseNode*> RealtimePipeline::all_nodes() const {
  std::vector<BaseNode*> nodes;
  for (const auto& node : camera_nodes_) nodes.push_back(node.get());
  if (skeleton_inference_node_) nodes.push_back(skeleton_inference_node_.get());
  if (charuco_recorder_node_) nodes.push_back(charuco_recorder_node_.get());
  if (aggregation_node_) nodes.push_back(aggregation_node_.get());
  return nodes;
}

bool RealtimePipeline::has_skeleton_inference_node() const {
  std::lock_guard guard(nodes_mutex_);
  return skeleton_inference_node_ != nullptr;
}

bool RealtimePipeline::has_charuco_recorder_node() const {
  std::lock_guard guard(nodes_mutex_);
  return charuco_recorder_node_ != nullptr;
}

bool RealtimePipeline::alive() const {
  if (!started_) return false;
  std::lock_guard guard(nodes_mutex_);
  if (camera_nodes_.empty()) return false;  // no frame would be aggregated
  const auto nodes = all_nodes();
  return std::all_of(nodes.begin(), nodes.end(),
                     [](const BaseNode* node) { return node->is_alive(); });
}

void RealtimePipeline::release_node(BaseNode& node, runtime::WorkerRegistry& registry) {
  registry.unregister(node.worker());
  pubsub_->release_subscriptions(node.subscriptions());
}

void RealtimePipeline::release_node(BaseNode& node) {
  const bool camera_node = std::any_of(camera_nodes_.begin(), camera_nodes_.end(),
                                       [&](const auto& owned) { return owned.get() == &node; });
  release_node(node, camera_node ? *camera_registry_ : worker_registry_);
}

void RealtimePipeline::stop_node(BaseNode& node, std::exception_ptr& failure) {
  if (!node.is_alive()) return;
  try {
    node.shutdown();
  } catch (const std::exception& error) {
    if (!dynamic_cast<runtime::ManagedThread*>(node.worker().get())) {
      if (!failure) failure = std::current_exception();
      return;
    }
    // A thread cannot be killed, and setting the system's stop flag would end the server: the
    // thread is let go (it holds what it uses) and ends once it looks at its flags again.
    realtime_pipeline_logger.error(
        "RealtimePipeline [{}]: {} — its thread is left to end on its own; only this pipeline "
        "ends",
        id(), error.what());
  }
}

void RealtimePipeline::stop_nodes(const std::vector<std::unique_ptr<CameraNode>>& nodes,
                                  runtime::WorkerRegistry& registry) {
  std::exception_ptr failure;
  for (const auto& node : nodes) node->worker()->_intentionally_terminated = true;
  for (const auto& node : nodes) stop_node(*node, failure);
  for (const auto& node : nodes) release_node(*node, registry);
  if (failure) std::rethrow_exception(failure);
}

void RealtimePipeline::start() {
  if (started_) throw RuntimeError("RealtimePipeline " + id() + " already started");
  started_ = true;
  realtime_pipeline_logger.info(
      "Starting RealtimePipeline [{}] for camera group [{}] with cameras {}", id(),
      camera_group_id(), joined_ids(camera_ids_));
  start_node(*aggregation_node_);
  if (skeleton_inference_node_) {
    realtime_pipeline_logger.info(TENSORRT_NOTICE, id());
    start_node(*skeleton_inference_node_);
  }
  for (auto& node : camera_nodes_) start_node(*node);
  if (charuco_recorder_node_) {
    start_node(*charuco_recorder_node_);
    realtime_pipeline_logger.info("CharucoRecorderNode started for pipeline [{}]", id());
  }
  // A node that cannot get ready at once (a model the host refuses) fails the start, but a
  // download that hangs (offline, a slow network) must not hold the answer: a node still getting
  // ready at the deadline is let go, and ends the pipeline itself, saying why, if it cannot.
  const auto until = std::chrono::steady_clock::now() + node_ready_wait();
  for (BaseNode* node : all_nodes()) {
    if (!wait_until_ready(*node, until)) {
      realtime_pipeline_logger.info(
          "RealtimePipeline [{}]: {} is still getting ready (loading its model); it ends the "
          "pipeline if it cannot",
          id(), node->node_class_name());
    }
  }
  realtime_pipeline_logger.info("RealtimePipeline [{}] — all workers started", id());
}

void RealtimePipeline::shutdown() {
  if (shut_down_) return;
  realtime_pipeline_logger.debug("Shutting down RealtimePipeline [{}]", id());
  shut_down_ = true;
  ipc_.shutdown_pipeline();
  std::vector<BaseNode*> nodes;
  {
    std::lock_guard guard(nodes_mutex_);
    nodes = all_nodes();
  }
  for (BaseNode* node : nodes) node->worker()->_intentionally_terminated = true;
  // all_nodes() lists them in shutdown order: cameras, inference, recorder, aggregator. One node
  // that will not stop does not keep the others running.
  std::exception_ptr failure;
  for (BaseNode* node : nodes) stop_node(*node, failure);
  // The ended workers leave their registry, which would otherwise keep their shared memory.
  for (BaseNode* node : nodes) release_node(*node);
  pubsub_->close();
  realtime_pipeline_logger.debug("RealtimePipeline [{}] shut down", id());
  if (failure) std::rethrow_exception(failure);
}

void RealtimePipeline::update_config(const RealtimePipelineConfig& update) {
  const RealtimePipelineConfig new_config = with_tracker_in_force(config_, update);
  // The camera nodes keep the inference mode they were built with: a switch would leave frames
  // waiting for an inference node that does not run, or skeletons that nobody makes.
  if (new_config.use_centralized_inference != config_.use_centralized_inference) {
    throw PipelineChangeRefusedError(fmt::format(
        "use_centralized_inference cannot change on a running pipeline (RealtimePipeline [{}] "
        "runs with {}); close the pipeline first",
        id(), config_.use_centralized_inference ? "true" : "false"));
  }
  // Every node sets up its stage timers, and the aggregator its timing report, as it starts.
  if (new_config.log_pipeline_times != config_.log_pipeline_times) {
    throw PipelineChangeRefusedError(fmt::format(
        "log_pipeline_times cannot change on a running pipeline (RealtimePipeline [{}] runs with "
        "{}); close the pipeline first",
        id(), config_.log_pipeline_times ? "true" : "false"));
  }
  const auto& old_nodes = config_.camera_node_config;
  const auto& new_nodes = new_config.camera_node_config;
  const bool was_tracking = old_nodes.skeleton_tracking_enabled;
  const bool tracking = new_nodes.skeleton_tracking_enabled;
  const bool camera_mode_changed = new_nodes.worker_mode != old_nodes.worker_mode;
  const bool board_changed = new_nodes.charuco_board.to_json() != old_nodes.charuco_board.to_json();
  const bool new_inference_node = replaces_inference_node(config_, new_config);
  // The recorder keeps the observations of the board it was made for.
  const bool new_recorder =
      new_nodes.charuco_tracking_enabled && (board_changed || !has_charuco_recorder_node());
  realtime_pipeline_logger.trace("Pushing new config to realtime pipeline: {}\n{}", id(),
                                 new_config.to_json().dump(4));
  // Checked before anything changes: a configuration the bus refuses changes nothing.
  PipelineConfigUpdateTopic.check_message_fits(
      runtime::encode_message(PipelineConfigUpdateMessage(new_config).to_message()).size());

  // The nodes the change adds start while the ones they replace still run: a node that cannot
  // start leaves the pipeline running as it was, the change not made.
  std::unique_ptr<RealtimeSkeletonInferenceNode> inference;
  std::unique_ptr<CharucoRecorderNode> recorder;
  if (new_inference_node) {
    if (was_tracking && new_nodes.detector_type != old_nodes.detector_type) {
      realtime_pipeline_logger.info(
          "RealtimePipeline [{}]: detector_type changed ({} -> {}) — restarting "
          "SkeletonInferenceNode",
          id(), old_nodes.detector_type, new_nodes.detector_type);
    } else if (was_tracking) {
      // The node's session and tracker are built once, from these settings.
      realtime_pipeline_logger.info(
          "RealtimePipeline [{}]: {} changed — restarting SkeletonInferenceNode with a new session",
          id(), inference_settings_changed(config_, new_config));
    }
    realtime_pipeline_logger.info(TENSORRT_NOTICE, id());
    inference = make_inference_node(new_config);
    start_or_release(*inference, worker_registry_);
  }
  try {
    if (new_recorder) {
      recorder = CharucoRecorderNode::create(camera_ids_, new_nodes.tracker_board(), ipc_, *pubsub_,
                                             worker_registry_);
      start_or_release(*recorder, worker_registry_);
    }
    // The new camera nodes answer from a frame boundary on; the running ones stop after it.
    if (camera_mode_changed) replace_camera_nodes(new_config);
  } catch (...) {
    std::exception_ptr not_stopped;  // the failure that ends the change is the one raised
    if (inference) discard_node(*inference, worker_registry_, not_stopped);
    if (recorder) discard_node(*recorder, worker_registry_, not_stopped);
    throw;
  }

  // Nodes swap under nodes_mutex_ and stop outside it: readers meanwhile see the pipeline with the
  // old node set or the new one, never a node that is stopping.
  std::unique_ptr<RealtimeSkeletonInferenceNode> old_inference;
  std::unique_ptr<CharucoRecorderNode> old_recorder;
  {
    std::lock_guard guard(nodes_mutex_);
    if (inference || !tracking) std::swap(old_inference, skeleton_inference_node_);
    if (inference) skeleton_inference_node_ = std::move(inference);
    if (recorder || !new_nodes.charuco_tracking_enabled)
      std::swap(old_recorder, charuco_recorder_node_);
    if (recorder) charuco_recorder_node_ = std::move(recorder);
  }
  if (old_inference && !tracking) {
    realtime_pipeline_logger.info(
        "RealtimePipeline [{}]: skeleton tracking disabled — shutting down SkeletonInferenceNode",
        id());
  }
  if (old_recorder && new_recorder) {
    realtime_pipeline_logger.info(
        "RealtimePipeline [{}]: ChArUco board changed — replacing CharucoRecorderNode", id());
  } else if (old_recorder) {
    realtime_pipeline_logger.info(
        "RealtimePipeline [{}]: ChArUco tracking disabled — shutting down CharucoRecorderNode",
        id());
  }
  if (new_recorder)
    realtime_pipeline_logger.info("CharucoRecorderNode started for pipeline [{}]", id());
  // The nodes replaced, or whose job the change ended (a fresh pipeline with this configuration
  // would not have them), stop before the update goes out: every inference result for a frame
  // requested after the aggregator took the update comes from the new node.
  std::exception_ptr not_stopped;
  if (old_inference) discard_node(*old_inference, worker_registry_, not_stopped);
  if (old_recorder) discard_node(*old_recorder, worker_registry_, not_stopped);
  pubsub_->publish(PipelineConfigUpdateTopic, PipelineConfigUpdateMessage(new_config));
  config_ = new_config;
  if (not_stopped) std::rethrow_exception(not_stopped);
}

void RealtimePipeline::start_node(BaseNode& node) {
  try {
    node.start();
  } catch (const std::exception& error) {
    throw RuntimeError(fmt::format("RealtimePipeline [{}]: {} could not start: {}", id(),
                                   node.node_class_name(), error.what()));
  }
}

void RealtimePipeline::start_or_release(BaseNode& node, runtime::WorkerRegistry& registry) {
  try {
    start_node(node);
    wait_until_ready(node);
  } catch (...) {
    std::exception_ptr not_stopped;
    discard_node(node, registry, not_stopped);
    throw;
  }
}

void RealtimePipeline::discard_node(BaseNode& node, runtime::WorkerRegistry& registry,
                                    std::exception_ptr& failure) {
  stop_node(node, failure);
  release_node(node, registry);
}

void RealtimePipeline::hand_over_camera_requests(std::int64_t camera_node_set) {
  camera_handover_.store(camera_node_set);
  const auto deadline = std::chrono::steady_clock::now() + CAMERA_HANDOVER_LIMIT;
  while (camera_handover_.load() != NO_CAMERA_HANDOVER) {
    std::optional<std::string> reason = start_interrupted();
    if (!reason && !aggregation_node_->is_alive()) reason = "the aggregator has ended";
    if (!reason && std::chrono::steady_clock::now() >= deadline) {
      reason = "the aggregator reached no frame boundary within 10 s";
    }
    if (reason) {
      // Withdrawn, unless the aggregator took it meanwhile.
      if (camera_handover_.atomic().exchange(NO_CAMERA_HANDOVER) == NO_CAMERA_HANDOVER) break;
      throw RuntimeError(fmt::format(
          "RealtimePipeline [{}]: the frame requests could not be handed to the new camera "
          "nodes: {}",
          id(), *reason));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  camera_node_set_ = camera_node_set;
}

void RealtimePipeline::replace_camera_nodes(const RealtimePipelineConfig& new_config) {
  const auto& node_config = new_config.camera_node_config;
  realtime_pipeline_logger.info(
      "RealtimePipeline [{}]: worker_mode changed ({} -> {}) — replacing the camera nodes", id(),
      runtime::worker_mode_text(config_.camera_node_config.worker_mode),
      runtime::worker_mode_text(node_config.worker_mode));
  // The new nodes are made, started and ready, and take the frame requests over at a frame
  // boundary, while the running ones answer every request before it: a failure up to that point
  // (a registry, queue, descriptor or tracker the system cannot give them) changes nothing.
  std::unique_ptr<runtime::WorkerRegistry> new_thread_registry;
  runtime::WorkerRegistry* made_in = nullptr;
  auto& shm = *camera_group_->shm;
  const std::int64_t new_set = camera_node_set_ + 1;
  std::vector<std::unique_ptr<CameraNode>> new_nodes;
  try {
    if (node_config.worker_mode == runtime::WorkerMode::THREAD && !thread_camera_registry_) {
      new_thread_registry = make_thread_registry();
    }
    made_in = new_thread_registry ? new_thread_registry.get() : &camera_registry_for(node_config);
    for (const auto& camera_id : camera_ids_) {
      new_nodes.push_back(CameraNode::create(
          camera_id, shm.camera_shm(camera_id).to_dto(), *made_in, node_config, ipc_, *pubsub_,
          new_config.use_centralized_inference, new_config.log_pipeline_times, new_set,
          /*readiness_awaited=*/true, camera_node_tracker_threads(camera_ids_.size())));
    }
    for (auto& node : new_nodes) start_node(*node);
    for (auto& node : new_nodes) wait_until_ready(*node);
    hand_over_camera_requests(new_set);
  } catch (const std::exception& error) {
    std::exception_ptr not_stopped;  // the failure that ends the change is the one raised
    for (auto& node : new_nodes) discard_node(*node, *made_in, not_stopped);
    throw RuntimeError(fmt::format(
        "RealtimePipeline [{}]: camera nodes for worker_mode {} could not take over: {}; the "
        "running ones go on",
        id(), runtime::worker_mode_text(node_config.worker_mode), error.what()));
  }

  // From the switch point on the old nodes answer nothing: they leave the node set and stop.
  std::vector<std::unique_ptr<CameraNode>> old_nodes;
  runtime::WorkerRegistry* const old_registry = camera_registry_;
  std::unique_ptr<runtime::WorkerRegistry> old_thread_registry;  // ends after its nodes stop
  {
    std::lock_guard guard(nodes_mutex_);
    std::swap(old_nodes, camera_nodes_);
    camera_nodes_ = std::move(new_nodes);
    if (new_thread_registry) std::swap(thread_camera_registry_, new_thread_registry);
    camera_registry_ = made_in;
    // Back to processes: the thread registry made the nodes that stop now and goes with them,
    // as a fresh pipeline has none (a thread let go holds what it uses).
    if (camera_registry_ != thread_camera_registry_.get())
      std::swap(old_thread_registry, thread_camera_registry_);
  }
  stop_nodes(old_nodes, *old_registry);
}

void RealtimePipeline::enter_calibration_charuco_only_mode() {
  if (config_before_charuco_only_mode_ || !config_.camera_node_config.skeleton_tracking_enabled)
    return;
  config_before_charuco_only_mode_ = config_;
  auto charuco_only = config_;
  charuco_only.camera_node_config.skeleton_tracking_enabled = false;
  realtime_pipeline_logger.info(
      "RealtimePipeline [{}]: entering Charuco-only mode for calibration recording (skeleton "
      "inference paused)",
      id());
  update_config(charuco_only);
}

void RealtimePipeline::exit_calibration_charuco_only_mode() {
  if (!config_before_charuco_only_mode_) return;
  realtime_pipeline_logger.info(
      "RealtimePipeline [{}]: exiting Charuco-only mode — restoring skeleton inference", id());
  auto saved = std::move(*config_before_charuco_only_mode_);
  config_before_charuco_only_mode_.reset();
  update_config(saved);
}

asio::awaitable<bool> RealtimePipeline::wait_for_result_ready(double timeout_s,
                                                              asio::thread_pool& waiters) {
  // Named, not a temporary of the awaiting expression: GCC 12 would destroy its captures twice.
  auto wait = [ready = result_ready_event_, outputs = output_waiter_,
               timeout_s]() -> asio::awaitable<bool> {
    co_return wait_for_result(ready, *outputs, std::chrono::duration<double>(timeout_s));
  };
  co_return co_await asio::co_spawn(waiters, std::move(wait), asio::use_awaitable);
}

std::vector<std::uint8_t> RealtimePipeline::build_keypoints_message(
    const AggregationNodeOutputMessage& output) {
  const auto& keypoints = output.keypoints_arrays;
  const bool mediapipe = output.pipeline_config &&
                         output.pipeline_config->camera_node_config.detector_type == "mediapipe";
  std::span<const std::uint8_t> bytes;
  if (mediapipe) {
    std::vector<std::string> names;
    names.reserve(keypoints.size());
    for (const auto& entry : keypoints) names.push_back(entry.first);
    bytes = keypoints_writer_.build({.frame_number = output.frame_number,
                                     .tracker_id = MEDIAPIPE_WHOLEBODY_DEFINITION().name,
                                     .point_names = names,
                                     .keypoints_arrays = keypoints,
                                     .skeleton_arrays = &keypoints,
                                     .embed_keypoint_names = true});
  } else {
    skeleton_scratch_ = output.skeleton.value_or(PointPositions{});
    for (const auto& [name, position] : keypoints) {
      if (name.starts_with("face_")) skeleton_scratch_.insert_or_assign(name, position);
    }
    bytes = keypoints_writer_.build({.frame_number = output.frame_number,
                                     .tracker_id = RTMPOSE_WHOLEBODY_DEFINITION().name,
                                     .point_names = RTMPOSE_WHOLEBODY_DEFINITION().tracked_points,
                                     .keypoints_arrays = keypoints,
                                     .skeleton_arrays = &skeleton_scratch_});
  }
  return {bytes.begin(), bytes.end()};
}

std::optional<FrontendImagePacket> RealtimePipeline::get_latest_frontend_payload(
    std::int64_t if_newer_than, const camera::DisplayImageSizes& display_image_sizes) {
  if (!alive()) {
    if (!camera_group_->alive()) return std::nullopt;
    auto images = camera_group_->get_latest_frontend_payload(if_newer_than, display_image_sizes);
    if (!images) return std::nullopt;
    return FrontendImagePacket{
        std::move(images->payload_bytes), images->multi_frame_timestamp_ns,
        FrontendPayload::camera_only(images->frame_number, camera_group_id()), std::nullopt};
  }
  // Only the newest waiting output counts; the others are skipped undecoded.
  bool any = false;
  while (aggregation_output_subscription_->get_nowait(drained_bytes_)) {
    std::swap(newest_output_bytes_, drained_bytes_);
    any = true;
  }
  if (!any) {
    // Ready for an output an earlier fetch took (the aggregator sets it after its put): left set,
    // every wait would end at once and the relay would spin.
    result_ready_event_.clear();
    return std::nullopt;
  }
  result_ready_event_.clear();
  result_consumed_event_.set();
  const auto output =
      AggregationNodeOutputMessage::from_message(runtime::decode_message(newest_output_bytes_));

  auto images =
      camera_group_->get_frontend_payload_by_frame_number(output.frame_number, display_image_sizes);
  if (!images) return std::nullopt;
  return FrontendImagePacket{std::move(images->payload_bytes), images->multi_frame_timestamp_ns,
                             FrontendPayload::from_aggregation_output(output),
                             build_keypoints_message(output)};
}

RealtimePipelineManager::RealtimePipelineManager(runtime::WorkerRegistry& worker_registry)
    : worker_registry_(worker_registry) {}

RealtimePipelineManager::~RealtimePipelineManager() { waiters_.join(); }

RealtimePipeline* RealtimePipelineManager::find_by_camera_set(
    const std::vector<runtime::CameraIdString>& camera_ids) {
  const auto wanted = as_set(camera_ids);
  for (auto& [id, pipeline] : pipelines) {
    if (as_set(pipeline->camera_ids()) == wanted) return pipeline.get();
  }
  return nullptr;
}

RealtimePipeline* RealtimePipelineManager::find_by_id(
    const runtime::PipelineIdString& pipeline_id) {
  std::lock_guard guard(lock);
  auto found = pipelines.find(pipeline_id);
  return found == pipelines.end() ? nullptr : found->second.get();
}

RealtimePipeline& RealtimePipelineManager::create_pipeline(
    std::shared_ptr<camera::CameraGroup> camera_group,
    const RealtimePipelineConfig& pipeline_config,
    const std::optional<std::vector<runtime::CameraIdString>>& realtime_camera_ids) {
  const auto target = known_selected_cameras(*camera_group, realtime_camera_ids);
  // A pipeline without cameras would aggregate nothing.
  if (target.empty()) {
    throw PipelineChangeRefusedError(fmt::format(
        "realtimeCameraIds {} name no camera of camera group [{}], which has {}",
        joined_ids(realtime_camera_ids.value_or(std::vector<runtime::CameraIdString>{})),
        camera_group->id(), joined_ids(camera_group->camera_ids())));
  }
  std::lock_guard change(changes_);
  RealtimePipeline* existing = nullptr;
  {
    std::lock_guard guard(lock);
    existing = find_by_camera_set(target);
  }
  if (existing) {
    realtime_pipeline_logger.info("Found existing RealtimePipeline [{}] for camera group [{}]",
                                  existing->id(), existing->camera_group_id());
    existing->update_config(pipeline_config);
    return *existing;
  }
  // Built and started before it enters the table: readers never wait for its workers.
  auto pipeline =
      RealtimePipeline::create(std::move(camera_group), worker_registry_, pipeline_config, target);
  pipeline->give_up_starts_when(closing_);
  try {
    pipeline->start();
  } catch (...) {
    try {
      pipeline->shutdown();
    } catch (const std::exception& error) {
      realtime_pipeline_logger.error("RealtimePipeline [{}] failed to shut down: {}",
                                     pipeline->id(), error.what());
    }
    throw;
  }
  auto& created = *pipeline;
  {
    std::lock_guard guard(lock);
    auto id = pipeline->id();
    pipelines.append_new(std::move(id), std::move(pipeline));
  }
  realtime_pipeline_logger.info("Created RealtimePipeline [{}] for camera group [{}]", created.id(),
                                created.camera_group_id());
  return created;
}

RealtimePipeline* RealtimePipelineManager::update_first_pipeline(
    RealtimePipelineConfig& config,
    const std::optional<std::vector<runtime::CameraIdString>>& camera_ids) {
  std::lock_guard change(changes_);
  RealtimePipeline* first = nullptr;
  std::unique_ptr<RealtimePipeline> dead;
  {
    std::lock_guard guard(lock);
    if (pipelines.empty()) return nullptr;
    auto& [id, pipeline] = *pipelines.begin();
    if (pipeline->alive()) {
      first = pipeline.get();
    } else {
      dead = std::move(pipeline);
      pipelines.erase(dead->id());
    }
  }
  if (first) {
    // The camera set of a running pipeline is the one it was built for; ids its group does not
    // have are ignored.
    if (camera_ids && as_set(known_selected_cameras(*first->camera_group(), camera_ids)) !=
                          as_set(first->camera_ids())) {
      throw PipelineChangeRefusedError(
          fmt::format("realtimeCameraIds {} cannot change the cameras of a running pipeline "
                      "(RealtimePipeline [{}] runs with {}); close the pipeline first",
                      joined_ids(*camera_ids), first->id(), joined_ids(first->camera_ids())));
    }
    first->update_config(config);
    return first;
  }
  realtime_pipeline_logger.warning(
      "RealtimePipeline [{}] has workers that are no longer alive - shutting it down and creating "
      "a new one",
      dead->id());
  // The pipeline built next tracks as this one did.
  config = with_tracker_in_force(dead->config(), std::move(config));
  dead->shutdown();
  return nullptr;
}

void RealtimePipelineManager::for_each_alive_pipeline(
    const std::function<void(RealtimePipeline&)>& change) {
  std::lock_guard change_guard(changes_);
  std::vector<RealtimePipeline*> alive;
  {
    std::lock_guard guard(lock);
    for (auto& [id, pipeline] : pipelines) {
      if (pipeline->alive()) alive.push_back(pipeline.get());
    }
  }
  for (auto* pipeline : alive) change(*pipeline);
}

asio::awaitable<void> RealtimePipelineManager::wait_for_any_result_ready(double timeout_s) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  std::vector<std::pair<runtime::SharedEvent, std::shared_ptr<runtime::InterprocessQueue>>> waits;
  {
    std::lock_guard guard(lock);
    for (auto& [id, pipeline] : pipelines) {
      if (pipeline->alive())
        waits.emplace_back(pipeline->result_ready_event(), pipeline->output_waiter());
    }
  }
  if (waits.empty()) {
    timer->expires_after(std::chrono::milliseconds(10));
    co_await timer->async_wait(asio::use_awaitable);
    co_return;
  }
  // Each wait runs in a waiter thread; the first to end wakes this coroutine through the timer.
  // Waits that end after the coroutine has returned touch nothing of the event loop, which may be
  // gone by then.
  struct WakeUp {
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;
  };
  auto wake_up = std::make_shared<WakeUp>();
  wake_up->executor = executor;
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(timeout_s));
  timer->expires_after(timeout);
  for (const auto& [ready, outputs] : waits) {
    asio::post(waiters_, [ready, outputs, timeout, timer, wake_up] {
      wait_for_result(ready, *outputs, timeout);
      std::lock_guard guard(wake_up->mutex);
      if (wake_up->executor) asio::post(*wake_up->executor, [timer] { timer->cancel(); });
    });
  }
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard guard(wake_up->mutex);
  wake_up->executor.reset();
}

std::vector<FrontendImagePacket> RealtimePipelineManager::get_latest_frontend_payloads(
    const camera::LastFrameNumbers& taken, const camera::DisplayImageSizes& display_image_sizes) {
  std::lock_guard guard(lock);
  std::vector<FrontendImagePacket> packets;
  for (auto& [id, pipeline] : pipelines) {
    const std::int64_t last = camera::last_frame_number_of(taken, pipeline->camera_group_id());
    if (auto packet = pipeline->get_latest_frontend_payload(last, display_image_sizes)) {
      packets.push_back(std::move(*packet));
    }
  }
  return packets;
}

void RealtimePipelineManager::shutdown() {
  // The table is emptied at once; the pipelines end outside the lock, so readers of the table
  // (the front end's frames, the state) never wait for workers to stop.
  std::lock_guard change(changes_);
  tracking::OrderedMap<std::unique_ptr<RealtimePipeline>> ending;
  {
    std::lock_guard guard(lock);
    std::swap(ending, pipelines);
  }
  std::exception_ptr first_failure;
  for (auto& [id, pipeline] : ending) {
    try {
      pipeline->shutdown();
    } catch (const std::exception& error) {
      realtime_pipeline_logger.error("RealtimePipeline [{}] failed to shut down: {}", id,
                                     error.what());
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  ending.clear();
  closing_ = false;
  realtime_pipeline_logger.info("RealtimePipelineManager: all pipelines shut down");
  if (first_failure) std::rethrow_exception(first_failure);
}

RealtimePipeline& RealtimePipelineManager::update_pipeline_config(
    const runtime::PipelineIdString& pipeline_id, const RealtimePipelineConfig& new_config) {
  std::lock_guard change(changes_);
  auto* found = find_by_id(pipeline_id);
  if (!found) throw KeyError("No realtime pipeline with ID '" + pipeline_id + "'");
  found->update_config(new_config);
  return *found;
}

RealtimePipeline* RealtimePipelineManager::get_pipeline_by_camera_ids(
    const std::vector<runtime::CameraIdString>& camera_ids) {
  std::lock_guard guard(lock);
  return find_by_camera_set(camera_ids);
}

}  // namespace quiltra::processing
