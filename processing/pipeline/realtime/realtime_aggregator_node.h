#pragma once
// The live pipeline's aggregator: paces the pipeline by requesting the newest frame every camera
// has written, collects every camera node's output (and the central inference result) for it,
// then triangulates the skeleton and the ChArUco corners with the live calibration, smooths and
// optionally gates the 3-D points, fits the rigid skeleton, computes the centre of mass and the
// extrapolated centre of mass, and publishes one AggregationNodeOutputMessage per frame.
//
// A request at the top of a pass also needs the result-consumed event (the main process took the
// previous result); the request made right after a collection does not, so detection of the next
// frame overlaps this frame's 3-D work. Every published frame clears result consumed before it is
// put (so the main process's take of it always sets consumed afterwards) and sets result ready
// after it. A camera output for an unknown camera or for another frame stops the whole system.
//
// Replaced camera nodes hand over at a frame boundary: every request names the camera node set
// that answers it, and the aggregator moves to the set the pipeline puts in the hand-over only
// when no request is outstanding, so each request is answered by exactly one set.
// The calibration file is checked once per second and reloaded when it changes.

#include <memory>
#include <string_view>
#include <vector>

#include "camera/camera_group/camera_group_shared_memory.h"
#include "processing/pipeline/base_node.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pipeline/realtime/realtime_pipeline_config.h"
#include "processing/pubsub/pubsub_manager.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/types/ids.h"

namespace quiltra::processing {

inline constexpr double CALIBRATION_POLL_INTERVAL_SECONDS = 1.0;
inline constexpr double _SKELETON_RESULT_WAIT_TIMEOUT_SECONDS = 2.0;
inline constexpr std::size_t _MAX_PENDING_SKELETON_RESULTS = 2;

// The camera node set the pipeline hands the requests over to, or NO_CAMERA_HANDOVER. The
// aggregator takes it (exchanging it for NO_CAMERA_HANDOVER) at the next frame boundary; the
// pipeline withdraws one not taken the same way, so a hand-over is either taken or never made.
using CameraNodeHandover = runtime::SharedValue<std::int64_t>;
inline constexpr std::int64_t NO_CAMERA_HANDOVER = -1;

class RealtimeAggregatorNode final : public AggregatorNode {
 public:
  // Subscribes to CameraNodeOutputTopic, SkeletonInferenceResultTopic, PipelineConfigUpdateTopic
  // (and PipelineTimingTopic when the configuration logs pipeline times), takes the publication
  // queues of ProcessFrameNumberTopic, AggregationNodeOutputTopic and PipelineTimingTopic, and
  // builds (does not start) the worker "CameraGroup-{camera_group_id}-AggregationNode".
  // `camera_ids`: the pipeline's cameras in camera-group order. Requests go to camera node set 0
  // until `camera_handover` names another.
  static std::unique_ptr<RealtimeAggregatorNode> create(
      const RealtimePipelineConfig& config, const runtime::CameraGroupIdString& camera_group_id,
      const std::vector<runtime::CameraIdString>& camera_ids,
      runtime::WorkerRegistry& worker_registry,
      const camera::CameraGroupSharedMemoryDTO& camera_group_shm_dto, const PipelineIPC& ipc,
      PubSubTopicManager& pubsub, const runtime::SharedEvent& result_ready_event,
      const runtime::SharedEvent& result_consumed_event,
      const QueueHandle& skeleton_fitter_reset_sub, const CameraNodeHandover& camera_handover);

  std::string_view node_class_name() const override { return "RealtimeAggregatorNode"; }

 private:
  using AggregatorNode::AggregatorNode;
};

}  // namespace quiltra::processing
