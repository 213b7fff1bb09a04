#pragma once
// A live pipeline binds the processing nodes to one running camera group: a camera node per
// selected camera, optionally the central skeleton-inference node and the ChArUco recorder, the
// aggregator and the pipeline's own bus. In the main process it turns each aggregated frame into
// a front-end packet (the images of exactly that frame, the JSON payload, the keypoints message).
// The manager owns the pipelines, one per set of camera ids, behind one lock.
//
// Camera-group calls (images, liveness) run on the server's event loop thread, like every caller
// of the camera group; `wait_for_*` waits in threads of its own and never blocks the loop.
// Changes (create, update, shut down) start and stop workers, which takes seconds: they run off
// the event loop, one at a time, and hold no lock that the loop's readers (state, frames,
// liveness) take while a worker starts or stops. A reader sees a pipeline as it was before a
// change or after it.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "camera/camera_group/camera_group.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pipeline/realtime/camera_node.h"
#include "processing/pipeline/realtime/charuco_recorder_node.h"
#include "processing/pipeline/realtime/frontend_payload.h"
#include "processing/pipeline/realtime/keypoints_payload.h"
#include "processing/pipeline/realtime/realtime_aggregator_node.h"
#include "processing/pipeline/realtime/realtime_pipeline_config.h"
#include "processing/pipeline/realtime/realtime_skeleton_inference_node.h"
#include "processing/pubsub/pubsub_manager.h"
#include "runtime/errors.h"
#include "runtime/ipc/worker_registry.h"

namespace quiltra::processing {

// A configuration change a running pipeline cannot take; the pipeline is left as it was.
class PipelineChangeRefusedError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The configuration a running pipeline adopts for `update`. A skeleton_tracker_config of null
// builds no skeleton tracker when nodes start, and in an update keeps the tracker the running
// camera nodes have: so the tracker configuration in force, while tracking stays on, is carried
// into the adopted configuration, and nodes built afterwards track as the running ones do.
RealtimePipelineConfig with_tracker_in_force(const RealtimePipelineConfig& in_force,
                                             RealtimePipelineConfig update);

class RealtimePipeline {
 public:
  // Builds (does not start) the nodes for the group's cameras, restricted to
  // `realtime_camera_ids` when given (ids outside the group are ignored). The camera group must be
  // started. A failure closes the bus and forgets the workers already built, then is raised.
  static std::unique_ptr<RealtimePipeline> create(
      std::shared_ptr<camera::CameraGroup> camera_group, runtime::WorkerRegistry& worker_registry,
      const RealtimePipelineConfig& pipeline_config,
      const std::optional<std::vector<runtime::CameraIdString>>& realtime_camera_ids =
          std::nullopt);
  ~RealtimePipeline();

  const runtime::PipelineIdString& id() const { return ipc_.pipeline_id(); }
  const std::shared_ptr<camera::CameraGroup>& camera_group() const { return camera_group_; }
  const runtime::CameraGroupIdString& camera_group_id() const { return camera_group_->id(); }
  const std::vector<runtime::CameraIdString>& camera_ids() const { return camera_ids_; }
  const RealtimePipelineConfig& config() const { return config_; }
  PubSubTopicManager& pubsub() { return *pubsub_; }
  const PipelineIPC& ipc() const { return ipc_; }
  bool started() const { return started_; }
  bool has_skeleton_inference_node() const;
  bool has_charuco_recorder_node() const;
  const runtime::SharedEvent& result_ready_event() const { return result_ready_event_; }
  // A handle of its own on the aggregated-output subscription, for waits in other threads: the
  // bus's close does not release it.
  const std::shared_ptr<runtime::InterprocessQueue>& output_waiter() const {
    return output_waiter_;
  }

  // False before start; after it, whether it has its camera nodes and every node has a live worker.
  bool alive() const;

  // Waits for a new node to be ready (start, update_config) end early, with `closing` set, naming
  // it: the pipelines are being closed.
  void give_up_starts_when(const std::atomic<bool>& closing) { closing_ = &closing; }

  // RuntimeError "RealtimePipeline {id} already started" on a second call. Returns once every node
  // has started and got ready, or after 2 s with nodes still getting ready (loading a model): such
  // a node that cannot get ready afterwards logs the cause and ends the pipeline. RuntimeError
  // naming the node and the cause when one cannot start or get ready before (the caller shuts the
  // pipeline down).
  void start();
  // Every node's loop ends, then each live node is shut down (cameras, inference, recorder,
  // aggregator) and the bus closed. A thread node that does not stop in time is let go with an
  // error line (it ends on its own; the system's stop flag stays clear); a process node that
  // cannot be killed is raised after the others are shut down. Later calls do nothing.
  void shutdown();
  // Makes every change of the configuration: publishes it (the nodes apply what they can live),
  // and replaces the parts built from what changed: the camera nodes for a new worker_mode, the
  // central inference node when skeleton tracking turns on or a setting its session and tracker are
  // built from changes (replaces_inference_node), the ChArUco recorder for a new board (or made
  // when ChArUco tracking turns on). A node whose job the change turns off (the inference node
  // when skeleton tracking turns off, the recorder when ChArUco tracking does) is stopped and
  // released. PipelineChangeRefusedError for use_centralized_inference and log_pipeline_times,
  // which a running pipeline cannot take; a refused change (those, or a configuration the bus
  // cannot carry) changes nothing. New inference and recorder nodes start, and a new inference
  // node gets ready (its model fetched), before the ones they replace stop: one that cannot is
  // released and a RuntimeError naming it and the cause raised, the pipeline running on as
  // before, so the same change later tries again. New camera nodes are made, started and ready
  // while the old ones answer the frame requests, then take the requests over at a frame boundary
  // (each request is answered by one set only) and the old ones stop; new ones that cannot start
  // or take over are released, the old ones answering on (RuntimeError). A replaced node leaves
  // the pipeline's node set before it stops, so alive() meanwhile reads the old set or the new
  // one.
  // The configuration adopted is with_tracker_in_force(config(), update).
  void update_config(const RealtimePipelineConfig& update);
  void enter_calibration_charuco_only_mode();
  void exit_calibration_charuco_only_mode();

  // True once an aggregated frame waits (result ready, or an output already in the subscription),
  // false after `timeout_s`. Waits in `waiters`.
  boost::asio::awaitable<bool> wait_for_result_ready(double timeout_s,
                                                     boost::asio::thread_pool& waiters);

  // The newest aggregated frame not fetched before as a packet, or a camera-only packet while the
  // pipeline is not alive and its camera group is; none otherwise. IndexError when the frame has
  // left the camera rings. Finding no output clears result ready (a ready set for an output that
  // an earlier fetch took), so that waiting for the next one sleeps.
  std::optional<FrontendImagePacket> get_latest_frontend_payload(
      std::int64_t if_newer_than, const camera::DisplayImageSizes& display_image_sizes = {});

 private:
  RealtimePipeline(std::shared_ptr<camera::CameraGroup> camera_group,
                   runtime::WorkerRegistry& worker_registry, RealtimePipelineConfig config,
                   PipelineIPC ipc);
  void build_nodes(const std::optional<std::vector<runtime::CameraIdString>>& realtime_camera_ids);
  // An inference node whose readiness is awaited.
  std::unique_ptr<RealtimeSkeletonInferenceNode> make_inference_node(
      const RealtimePipelineConfig& config);
  // The text that ends a wait for a node to get ready: the server is stopping, or the pipelines
  // are being closed.
  std::optional<std::string> start_interrupted() const;
  // The thread registry for camera nodes in THREAD mode. (Tests make it fail with the start-failure
  // file "ThreadWorkerRegistry".)
  std::unique_ptr<runtime::WorkerRegistry> make_thread_registry() const;
  std::vector<BaseNode*> all_nodes() const;  // under nodes_mutex_ when another thread reads
  // The server's registry, or for thread camera nodes the pipeline's own thread registry.
  runtime::WorkerRegistry& camera_registry_for(const CameraNodeConfig& node_config);
  // Forgets an ended (or let-go) node: its worker leaves the registry that made it, and its
  // subscriptions leave the bus, which feeds them no more and frees their blocks.
  void release_node(BaseNode& node, runtime::WorkerRegistry& registry);
  // The same, for a node of the pipeline's node set (camera nodes in the camera registry).
  void release_node(BaseNode& node);
  // Shuts a live node down; a process that cannot be stopped goes to `failure` (the first kept),
  // a thread that will not end is let go with an error line.
  void stop_node(BaseNode& node, std::exception_ptr& failure);
  void stop_nodes(const std::vector<std::unique_ptr<CameraNode>>& nodes,
                  runtime::WorkerRegistry& registry);
  // Makes, starts and readies camera nodes for the new worker_mode, hands them the frame requests
  // and stops the running ones. New ones that cannot be made, start or take over are released, the
  // running ones going on: RuntimeError naming the cause.
  void replace_camera_nodes(const RealtimePipelineConfig& new_config);
  // Has the aggregator send the requests to `camera_node_set` from its next frame boundary on and
  // waits until it does. RuntimeError when it does not in time (or cannot: it has ended, the
  // server or the pipelines are closing); the hand-over is then withdrawn, never made later.
  void hand_over_camera_requests(std::int64_t camera_node_set);
  // RuntimeError "RealtimePipeline [{id}]: {class} could not start: {cause}" when the worker
  // cannot be started.
  void start_node(BaseNode& node);
  // Starts a node made for a change and waits until it is ready; one that cannot start or get
  // ready is stopped and released (its worker and subscriptions), and a RuntimeError naming the
  // node and the cause raised.
  void start_or_release(BaseNode& node, runtime::WorkerRegistry& registry);
  // Waits until `node` is ready (true), or until `until` (false: let go): RuntimeError
  // "RealtimePipeline [{id}]: {class} could not start: {cause}" when it is not.
  bool wait_until_ready(BaseNode& node,
                        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Stops (when alive) and releases a node that leaves the pipeline, or never joined it; a process
  // that cannot be stopped goes to `failure` (the first kept).
  void discard_node(BaseNode& node, runtime::WorkerRegistry& registry, std::exception_ptr& failure);
  std::vector<std::uint8_t> build_keypoints_message(const AggregationNodeOutputMessage& output);

  std::shared_ptr<camera::CameraGroup> camera_group_;
  runtime::WorkerRegistry& worker_registry_;
  std::unique_ptr<runtime::WorkerRegistry> thread_camera_registry_;  // camera nodes in THREAD mode
  runtime::WorkerRegistry* camera_registry_ = nullptr;  // the one the camera nodes run in
  RealtimePipelineConfig config_;
  PipelineIPC ipc_;
  std::unique_ptr<PubSubTopicManager> pubsub_;
  std::vector<runtime::CameraIdString> camera_ids_;
  std::vector<std::unique_ptr<CameraNode>> camera_nodes_;
  std::unique_ptr<RealtimeAggregatorNode> aggregation_node_;
  // Guards the nodes replaced while the pipeline runs (camera nodes, inference node, recorder):
  // held only to read or swap them, never while a node starts or stops.
  mutable std::mutex nodes_mutex_;
  std::unique_ptr<RealtimeSkeletonInferenceNode> skeleton_inference_node_;
  std::unique_ptr<CharucoRecorderNode> charuco_recorder_node_;
  QueueHandle aggregation_output_subscription_;
  std::shared_ptr<runtime::InterprocessQueue> output_waiter_;
  QueueHandle skeleton_fitter_reset_subscription_;
  runtime::SharedEvent result_ready_event_ = runtime::SharedEvent::create();
  runtime::SharedEvent result_consumed_event_ = runtime::SharedEvent::create();
  CameraNodeHandover camera_handover_ = CameraNodeHandover::create(NO_CAMERA_HANDOVER);
  std::int64_t camera_node_set_ = 0;  // the set of the camera nodes that answer the requests
  bool started_ = false;
  bool shut_down_ = false;
  std::optional<RealtimePipelineConfig> config_before_charuco_only_mode_;
  const std::atomic<bool>* closing_ = nullptr;  // the manager's: set while pipelines are closed
  std::vector<std::uint8_t> newest_output_bytes_, drained_bytes_;  // reused per frame
  KeypointsPayloadWriter keypoints_writer_;
  PointPositions skeleton_scratch_;
};

class RealtimePipelineManager {
 public:
  explicit RealtimePipelineManager(runtime::WorkerRegistry& worker_registry);
  ~RealtimePipelineManager();

  // The pipeline for the selected cameras: an existing one for the same set of cameras (updated
  // with the configuration) or a new, started one (shut down again when it cannot start: the
  // failure is raised). Ids of the selection that the group does not have are ignored with a
  // warning naming them; PipelineChangeRefusedError when it names none of the group's cameras.
  // Blocks while workers start or stop: call it off the event loop.
  RealtimePipeline& create_pipeline(std::shared_ptr<camera::CameraGroup> camera_group,
                                    const RealtimePipelineConfig& pipeline_config,
                                    const std::optional<std::vector<runtime::CameraIdString>>&
                                        realtime_camera_ids = std::nullopt);
  // Returns once some alive pipeline has a frame waiting, after about `timeout_s`, or after 10 ms
  // when none is alive; the event loop runs on meanwhile.
  boost::asio::awaitable<void> wait_for_any_result_ready(double timeout_s = 0.5);
  // At most one packet per pipeline, in creation order; `taken` holds the reader's last frame of
  // each camera group.
  std::vector<FrontendImagePacket> get_latest_frontend_payloads(
      const camera::LastFrameNumbers& taken,
      const camera::DisplayImageSizes& display_image_sizes = {});
  // Empties the table at once, then shuts every pipeline down outside the lock, even after one
  // failed, and raises the first failure.
  void shutdown();
  // Makes a change that waits for a new node to get ready give up now, so that a shutdown that
  // follows need not wait for a model download; changes give up so until that shutdown has ended.
  void interrupt_changes() { closing_ = true; }
  // KeyError "No realtime pipeline with ID '{id}'".
  RealtimePipeline& update_pipeline_config(const runtime::PipelineIdString& pipeline_id,
                                           const RealtimePipelineConfig& new_config);
  RealtimePipeline* get_pipeline_by_camera_ids(
      const std::vector<runtime::CameraIdString>& camera_ids);

  // The first pipeline of the table updated with `config` when all its workers run; none when the
  // table is empty. PipelineChangeRefusedError, the pipeline left as it was, when `camera_ids` are
  // given and name another set than its cameras (ids its group does not have ignored with a
  // warning). A first pipeline whose workers have not all
  // survived is taken out of the table and shut down (it would send nothing more), `config`
  // becomes what it would have adopted (with_tracker_in_force), so that the pipeline built next
  // tracks as it did, and none is returned.
  RealtimePipeline* update_first_pipeline(
      RealtimePipelineConfig& config,
      const std::optional<std::vector<runtime::CameraIdString>>& camera_ids = std::nullopt);
  // Runs `change` on every pipeline that is alive, in table order, as one change: no pipeline is
  // created, updated or shut down meanwhile. Failures of `change` pass to the caller.
  void for_each_alive_pipeline(const std::function<void(RealtimePipeline&)>& change);

  // Guards `pipelines` only: held to read the table or to swap entries, never while workers start
  // or stop, so the event loop's readers never wait for a change.
  std::mutex lock;
  // Pipeline id -> pipeline, in creation order. Read under `lock`; a pipeline leaves the table
  // before it is shut down.
  tracking::OrderedMap<std::unique_ptr<RealtimePipeline>> pipelines;

 private:
  RealtimePipeline* find_by_camera_set(const std::vector<runtime::CameraIdString>& camera_ids);
  RealtimePipeline* find_by_id(const runtime::PipelineIdString& pipeline_id);

  runtime::WorkerRegistry& worker_registry_;
  // Serialises the changes; taken before `lock`, and never by a reader.
  std::mutex changes_;
  std::atomic<bool> closing_{false};  // from interrupt_changes to the end of the next shutdown
  boost::asio::thread_pool waiters_{8};
};

}  // namespace quiltra::processing
