#pragma once
// One camera video of a recorded-video pipeline, tracked in a worker of its own: every frame's
// observation goes to the pipeline's aggregation node over the bus, an annotated copy of the video
// is drawn over the previous one (staged: the pipeline's task places it with its results), and
// progress records go to the node's own queue, which the main
// process reads. A ChArUco calibration first reuses the observations the live pipeline recorded
// during the take, so only frames without one are detected again.
//
// Records: "setting_up" twice, "processing_images" once per frame, then "complete" (1.0) or
// "failed" ("{kind}: {message}", or "Stopped after k of n frames" when a stop flag ended the run
// early). A failure stops this pipeline only; the system's stop flag is never set.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processing/pipeline/base_node.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pipeline/posthoc/pipeline_progress.h"
#include "processing/pubsub/pubsub_manager.h"
#include "runtime/types/ids.h"
#include "tracking/annotation/annotator.h"
#include "tracking/config/tracker_config.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"
#include "tracking/sessions/execution_provider.h"
#include "tracking/tracker/tracker.h"

namespace quiltra::processing {

// What a tracker configuration asks for, recognised in this order: a ChArUco detector in any
// stage (its board), a MediaPipe pose detector, else RTMPose whole-body (the model of the last
// stage holding an RTMPose detector, the default model without one).
struct VideoNodeDetector {
  enum class Kind { CHARUCO, MEDIAPIPE, RTMPOSE };
  Kind kind = Kind::RTMPOSE;
  tracking::CharucoBoardDefinition board =
      tracking::CharucoBoardDefinition::create_letter_size_5x3();
  std::string model_name;  // RTMPose only
};
VideoNodeDetector recognise_detector(const tracking::TrackerConfig& config);
// The tracker with its sessions (an ONNX session of batch size 1 for RTMPose).
std::unique_ptr<tracking::Tracker> build_video_node_tracker(
    const VideoNodeDetector& detector, const tracking::TrackerConfig& config,
    std::optional<tracking::ExecutionProviderName> execution_provider);
// The ChArUco overlay for the board, or the region-coloured whole-body skeleton of the tracker.
std::unique_ptr<tracking::Annotator> build_video_node_annotator(const VideoNodeDetector& detector);

struct VideoNodeOptions {
  runtime::CameraIdString camera_id;
  std::filesystem::path video_path;
  tracking::TrackerConfig detector_config;
  std::filesystem::path recording_path;
  PosthocPipelineType pipeline_type = PosthocPipelineType::MOCAP;
  bool save_annotated_video = true;
  // Where a finished annotated video waits for the pipeline's task to place it (needed with
  // save_annotated_video).
  std::filesystem::path annotated_videos_staging{};
  runtime::PipelineIdString pipeline_id{};  // empty: the IPC record's
  std::optional<tracking::ExecutionProviderName> execution_provider{};
};

class VideoNode final : public SourceNode {
 public:
  // The worker "VideoNode-{video stem}" is built, not started; it publishes on the bus's
  // VideoNodeOutputTopic and forwards its logs through the pipeline's log queue.
  static std::unique_ptr<VideoNode> create(const VideoNodeOptions& options,
                                           runtime::WorkerRegistry& worker_registry,
                                           const PipelineIPC& ipc, PubSubTopicManager& pubsub);

  std::string_view node_class_name() const override { return "VideoNode"; }
  const runtime::CameraIdString& camera_id() const { return camera_id_; }
  const std::filesystem::path& video_path() const { return video_path_; }

  // Every record waiting in the node's progress queue, oldest first, without waiting.
  std::vector<VideoNodeProgressMessage> get_progress_messages();

 private:
  VideoNode(CreatedWorker created, runtime::CameraIdString camera_id,
            std::filesystem::path video_path,
            std::shared_ptr<runtime::InterprocessQueue> progress_subscription);

  runtime::CameraIdString camera_id_;
  std::filesystem::path video_path_;
  std::shared_ptr<runtime::InterprocessQueue> progress_subscription_;
};

}  // namespace quiltra::processing
