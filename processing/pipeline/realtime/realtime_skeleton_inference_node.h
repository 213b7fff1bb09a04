#pragma once
// The live pipeline's central skeleton inference: one tracker and one inference session for every
// camera. For the newest requested frame (older waiting requests are dropped) it reads that frame
// from every camera ring, runs the tracker on all images in one batched call, folds MediaPipe
// child stages into the body stage, confidence-gates the body points and publishes one
// SkeletonInferenceResultMessage with an entry (null where nothing was observed) per camera.
//
// The node reports when it is ready (its model fetched and its session built; see
// BaseNode::wait_until_ready); a tracker that cannot be built then is reported as the cause and
// ends this node alone (one its new pipeline's start stopped waiting for ends the pipeline).
// GPU memory exhaustion (an allocation failure, a VRAMExhaustionError, or ONNX Runtime's arena
// texts in the message) rebuilds the tracker, at most three times in the node's life. A tracker
// that cannot be rebuilt, or a fourth exhaustion, ends this pipeline, not the system. Any other
// failure stops the whole system.

#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "camera/camera_group/camera_group_shared_memory.h"
#include "processing/pipeline/base_node.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pipeline/realtime/realtime_pipeline_config.h"
#include "processing/pubsub/pubsub_manager.h"
#include "runtime/types/ids.h"

namespace quiltra::processing {

inline constexpr int _MAX_SESSION_RESTARTS = 3;

// Whether a failed batched call ran out of (GPU) memory.
bool is_memory_exhaustion(const std::exception& error);

class RealtimeSkeletonInferenceNode final : public SourceNode {
 public:
  // Subscribes to ProcessFrameNumberTopic and PipelineConfigUpdateTopic, takes the publication
  // queues of SkeletonInferenceResultTopic and PipelineTimingTopic, and builds (does not start)
  // the worker "CameraGroup-{camera_group_id}-SkeletonInferenceNode". With `readiness_awaited` its
  // owner waits for its readiness; without, a tracker it cannot build ends the pipeline.
  static std::unique_ptr<RealtimeSkeletonInferenceNode> create(
      const runtime::CameraGroupIdString& camera_group_id,
      const std::vector<runtime::CameraIdString>& camera_ids,
      runtime::WorkerRegistry& worker_registry,
      const camera::CameraGroupSharedMemoryDTO& camera_group_shm_dto,
      const RealtimePipelineConfig& config, const PipelineIPC& ipc, PubSubTopicManager& pubsub,
      bool readiness_awaited = true);

  std::string_view node_class_name() const override { return "RealtimeSkeletonInferenceNode"; }

 private:
  using SourceNode::SourceNode;
};

}  // namespace quiltra::processing
