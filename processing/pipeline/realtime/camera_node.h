#pragma once
// One live camera node: for every frame number the aggregator requests, reads that frame from its
// camera's ring, detects the ChArUco board and (unless skeleton inference is central) the
// skeleton, smooths and confidence-gates the 2-D skeleton points and publishes one
// CameraNodeOutputMessage. The node runs as a process or, when the registry is in thread mode, as
// a thread of the main process.
//
// A requested frame that the ring no longer holds (overwritten after the node fell behind, or a
// slot holding another frame) is answered for that frame number with null observations and a
// warning; the system runs on. A node reports once whether it could start (its queues, ring and
// trackers); one that cannot ends alone when its owner waits for the report (a change of a running
// pipeline), or ends its new pipeline saying why. Failures after that stop the whole system.

#include <memory>
#include <string>
#include <string_view>

#include "processing/pipeline/base_node.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pipeline/realtime/realtime_pipeline_config.h"
#include "processing/pubsub/pubsub_manager.h"
#include "runtime/ipc/shared_memory_ring_buffer.h"
#include "runtime/types/ids.h"

namespace quiltra::processing {

// A camera node's share of the processors the process may use when `cameras` nodes run at once
// (at least one thread).
std::size_t camera_node_tracker_threads(std::size_t cameras);

class CameraNode final : public SourceNode {
 public:
  // Subscribes to ProcessFrameNumberTopic and PipelineConfigUpdateTopic, takes the publication
  // queues of CameraNodeOutputTopic and PipelineTimingTopic, and builds (does not start) the
  // worker "RealtimeCameraNode-{camera_id}", which answers only the requests for
  // `camera_node_set`. With `readiness_awaited` its owner waits for its readiness
  // (wait_until_ready); without, a start that fails ends the pipeline (NodeReadiness). (Tests make
  // the worker's start fail with the start-failure file "RealtimeCameraNode".)
  static std::unique_ptr<CameraNode> create(
      const runtime::CameraIdString& camera_id,
      const runtime::SharedMemoryRingBufferDTO& camera_shm_dto,
      runtime::WorkerRegistry& worker_registry, const CameraNodeConfig& config,
      const PipelineIPC& ipc, PubSubTopicManager& pubsub,
      bool skeleton_inference_centralized = false, bool log_pipeline_times = false,
      std::int64_t camera_node_set = 0, bool readiness_awaited = true,
      std::size_t tracker_threads = 1);

  std::string_view node_class_name() const override { return "CameraNode"; }
  const runtime::CameraIdString& camera_id() const { return camera_id_; }

 private:
  CameraNode(CreatedWorker created, runtime::CameraIdString camera_id)
      : SourceNode(std::move(created)), camera_id_(std::move(camera_id)) {}

  runtime::CameraIdString camera_id_;
};

}  // namespace quiltra::processing
