#pragma once
// The live pipeline's ChArUco recorder: while a calibration recording runs, it keeps every ChArUco
// observation the camera nodes publish and, when the recording stops (or the pipeline ends during
// one), writes them as the recording's live ChArUco cache (charuco_observations_cache.h). The
// recorded-video calibration then reuses them instead of detecting those frames again.
//
// A failure ends the recorder alone ("CharucoRecorderNode crashed"); the pipeline goes on without
// it. It sleeps on its two queues until a message arrives.

#include <memory>
#include <string_view>
#include <vector>

#include "processing/pipeline/base_node.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pubsub/pubsub_manager.h"
#include "runtime/types/ids.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

class CharucoRecorderNode final : public SourceNode {
 public:
  // Subscribes to CameraNodeOutputTopic and CalibrationRecordingStateTopic here, in the calling
  // process, and builds (does not start) the worker "CharucoRecorderNode". The board is fixed for
  // the recorder's life.
  static std::unique_ptr<CharucoRecorderNode> create(
      std::vector<runtime::CameraIdString> camera_ids,
      const tracking::CharucoBoardDefinition& board_config, const PipelineIPC& ipc,
      PubSubTopicManager& pubsub, runtime::WorkerRegistry& worker_registry);

  std::string_view node_class_name() const override { return "CharucoRecorderNode"; }
  const std::vector<runtime::CameraIdString>& camera_ids() const { return camera_ids_; }

 private:
  CharucoRecorderNode(CreatedWorker created, std::vector<runtime::CameraIdString> camera_ids)
      : SourceNode(std::move(created)), camera_ids_(std::move(camera_ids)) {}

  std::vector<runtime::CameraIdString> camera_ids_;
};

}  // namespace quiltra::processing
