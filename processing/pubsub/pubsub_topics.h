#pragma once
// The nine topics every pipeline bus carries and their messages. Each message crosses processes
// in the runtime's codec form (`to_message`, `from_message`): observations and point arrays as
// binary fields, so NaN and every bit of a value arrive unchanged. Positions are millimetres.
// Records with a frame number refuse a negative one: ValueError "frame_number must be >= 0, got
// {n}".

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/realtime/realtime_pipeline_config.h"
#include "processing/pubsub/pubsub_topic.h"
#include "runtime/types/ids.h"
#include "skeleton/data_models/trajectory3d.h"
#include "skeleton/kinematics/body_kinematics_state.h"
#include "skeleton/realtime/center_of_mass.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

using runtime::CameraGroupIdString;
using runtime::CameraIdString;
using runtime::FrameNumberInt;
using runtime::Message;
using TrackedPointNameString = std::string;
using Position3d = std::array<double, 3>;  // mm
using PointPositions = tracking::OrderedMap<Position3d>;

// The frame the live camera and inference nodes process next. Only the camera nodes of
// `camera_node_set` answer it: while a pipeline replaces its camera nodes both sets read the
// requests, and the aggregator names the set that answers from its switch point on.
class ProcessFrameNumberMessage final : public TopicMessageABC {
 public:
  static constexpr std::string_view TYPE_NAME = "ProcessFrameNumberMessage";
  explicit ProcessFrameNumberMessage(FrameNumberInt frame_number = 0,
                                     std::int64_t camera_node_set = 0);
  FrameNumberInt frame_number;
  std::int64_t camera_node_set;

  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override;
  static ProcessFrameNumberMessage from_message(const Message& message);
};

// A new live configuration for every live node.
class PipelineConfigUpdateMessage final : public TopicMessageABC {
 public:
  static constexpr std::string_view TYPE_NAME = "PipelineConfigUpdateMessage";
  explicit PipelineConfigUpdateMessage(std::optional<RealtimePipelineConfig> pipeline_config = {})
      : pipeline_config(std::move(pipeline_config)) {}
  std::optional<RealtimePipelineConfig> pipeline_config;

  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override;
  static PipelineConfigUpdateMessage from_message(const Message& message);
};

// One camera's result for one frame. The skeleton observation is absent under central inference
// (the aggregator fills it in from the inference result).
class CameraNodeOutputMessage final : public TopicMessageABC {
 public:
  static constexpr std::string_view TYPE_NAME = "CameraNodeOutputMessage";
  explicit CameraNodeOutputMessage(CameraIdString camera_id = "", FrameNumberInt frame_number = 0,
                                   std::optional<tracking::Observation> charuco_observation = {},
                                   std::optional<tracking::Observation> skeleton_observation = {});
  CameraIdString camera_id;
  FrameNumberInt frame_number;
  std::optional<tracking::Observation> charuco_observation;
  std::optional<tracking::Observation> skeleton_observation;

  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override;
  static CameraNodeOutputMessage from_message(const Message& message);
};

// The central inference result of one frame: an entry for every camera of the inference node,
// absent where no observation was made.
class SkeletonInferenceResultMessage final : public TopicMessageABC {
 public:
  static constexpr std::string_view TYPE_NAME = "SkeletonInferenceResultMessage";
  explicit SkeletonInferenceResultMessage(
      FrameNumberInt frame_number = 0,
      tracking::OrderedMap<std::optional<tracking::Observation>> per_camera_skeleton = {});
  FrameNumberInt frame_number;
  tracking::OrderedMap<std::optional<tracking::Observation>> per_camera_skeleton;

  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override;
  static SkeletonInferenceResultMessage from_message(const Message& message);
};

// One recorded video frame's observation.
class VideoNodeOutputMessage final : public TopicMessageABC {
 public:
  static constexpr std::string_view TYPE_NAME = "VideoNodeOutputMessage";
  explicit VideoNodeOutputMessage(CameraIdString camera_id = "", FrameNumberInt frame_number = 0,
                                  std::optional<tracking::Observation> observation = {});
  CameraIdString camera_id;
  FrameNumberInt frame_number;
  std::optional<tracking::Observation> observation;

  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override;
  static VideoNodeOutputMessage from_message(const Message& message);
};

struct AggregationNodeOutputFields {
  FrameNumberInt frame_number = 0;
  runtime::PipelineIdString pipeline_id;
  std::optional<RealtimePipelineConfig> pipeline_config;
  CameraGroupIdString camera_group_id;
  // Every camera's output for this frame, in the aggregator's camera order.
  tracking::OrderedMap<CameraNodeOutputMessage> camera_node_outputs;
  PointPositions keypoints_arrays;  // filtered skeleton and ChArUco corner points
  std::optional<skeleton::CenterOfMassResult> center_of_mass_result;
  std::optional<skeleton::Point3d> xcom;   // extrapolated centre of mass
  std::optional<PointPositions> skeleton;  // rigid skeleton: body, left hand, right hand
  std::optional<skeleton::BodyKinematicsState> body_kinematics;
};

// One processed live frame. Also refuses a camera output of another frame: ValueError
// "CameraNodeOutputMessage for camera {id} has frame number {n} which does not match
// AggregationNodeOutputMessage frame number {m}".
class AggregationNodeOutputMessage final : public TopicMessageABC,
                                           public AggregationNodeOutputFields {
 public:
  static constexpr std::string_view TYPE_NAME = "AggregationNodeOutputMessage";
  explicit AggregationNodeOutputMessage(AggregationNodeOutputFields fields = {});

  std::vector<CameraIdString> camera_ids() const;

  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override;
  static AggregationNodeOutputMessage from_message(const Message& message);
};

// One batch of stage timings from one node (milliseconds for durations).
class PipelineTimingMessage final : public TopicMessageABC {
 public:
  static constexpr std::string_view TYPE_NAME = "PipelineTimingMessage";
  std::string node_kind;   // "camera", "skeleton_inference" or "aggregator"
  std::string node_label;  // the sending timer's name
  std::optional<CameraIdString> camera_id;
  tracking::OrderedMap<std::vector<double>> samples;

  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override;
  static PipelineTimingMessage from_message(const Message& message);
};

// A calibration recording started (is_active) or stopped.
class CalibrationRecordingStateMessage final : public TopicMessageABC {
 public:
  static constexpr std::string_view TYPE_NAME = "CalibrationRecordingStateMessage";
  std::optional<camera::RecordingInfo> recording_info;
  bool is_active = false;

  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override;
  static CalibrationRecordingStateMessage from_message(const Message& message);
};

// Asks the aggregator to fit the rigid skeleton's bone lengths afresh.
class SkeletonFitterResetMessage final : public TopicMessageABC {
 public:
  static constexpr std::string_view TYPE_NAME = "SkeletonFitterResetMessage";
  std::string_view type_name() const override { return TYPE_NAME; }
  Message to_message() const override { return Message::object(); }
  static SkeletonFitterResetMessage from_message(const Message& message);
};

extern const TopicClass& ProcessFrameNumberTopic;
extern const TopicClass& PipelineConfigUpdateTopic;
extern const TopicClass& CameraNodeOutputTopic;
extern const TopicClass& SkeletonInferenceResultTopic;
extern const TopicClass& VideoNodeOutputTopic;  // unbounded
extern const TopicClass& AggregationNodeOutputTopic;
extern const TopicClass& PipelineTimingTopic;
extern const TopicClass& CalibrationRecordingStateTopic;
extern const TopicClass& SkeletonFitterResetTopic;

}  // namespace quiltra::processing
