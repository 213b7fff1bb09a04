#pragma once
// What reaches the front end per frame: the camera images (the camera subsystem's image message),
// the frame's time stamp, the JSON payload with the per-camera 2-D overlays and the centre of mass,
// and, for frames of a live pipeline, the binary keypoints message. JSON keys are written in a
// fixed order, every key always (absent values as null), non-finite numbers as null.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "processing/pubsub/pubsub_topics.h"
#include "skeleton/data_models/trajectory3d.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

using OrderedJson = nlohmann::ordered_json;

struct CharucoPointModel {
  int id = 0;  // the corner number
  double x = 0.0;
  double y = 0.0;
};

struct ArucoMarkerModel {
  int id = 0;                                      // the marker id
  std::array<std::array<double, 2>, 4> corners{};  // corner 0 to 3, pixels
};

struct CharucoMetadataModel {
  int n_charuco_detected = 0;
  int n_charuco_total = 0;
  int n_aruco_detected = 0;
  int n_aruco_total = 0;
  int image_width = 0;
  int image_height = 0;
};

struct CharucoOverlayData {
  std::string camera_id;
  std::int64_t frame_number = 0;
  CharucoMetadataModel metadata;
  std::vector<CharucoPointModel> charuco_corners;  // the detector's point order
  std::vector<ArucoMarkerModel> aruco_markers;     // markers with all four corners seen

  static CharucoOverlayData from_observation(std::string camera_id,
                                             const tracking::Observation& observation,
                                             double scale = 1.0);
  OrderedJson to_json() const;
};

struct SkeletonPointModel {
  std::string name;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double visibility = 0.0;
};

struct SkeletonOverlayData {
  std::string camera_id;
  std::int64_t frame_number = 0;
  std::string tracker_id;
  int image_width = 0;
  int image_height = 0;
  std::vector<SkeletonPointModel> points;  // the body stage's points with x and y known
  // The body stage's first box; NaN (null) without one.
  double bbox_x1 = 0.0, bbox_y1 = 0.0, bbox_x2 = 0.0, bbox_y2 = 0.0;
  bool bbox_from_detector = false;

  static SkeletonOverlayData from_observation(
      std::string camera_id, const tracking::Observation& observation, double scale = 1.0,
      std::string tracker_definition_name = "rtmpose_wholebody");
  OrderedJson to_json() const;
};

// The overlays of a live frame, one per camera output with a ChArUco (skeleton) observation, in
// the outputs' order. Skeleton overlays are named after the MediaPipe whole-body schema when the
// frame's configuration uses the "mediapipe" detector, else after the RTMPose one.
tracking::OrderedMap<CharucoOverlayData> charuco_overlay_data(
    const AggregationNodeOutputMessage& output);
tracking::OrderedMap<SkeletonOverlayData> skeleton_overlay_data(
    const AggregationNodeOutputMessage& output);

struct FrontendPayload {
  std::int64_t frame_number = 0;
  std::string camera_group_id;
  std::optional<std::string> pipeline_id;
  std::optional<tracking::OrderedMap<CharucoOverlayData>> charuco_overlays;
  std::optional<tracking::OrderedMap<SkeletonOverlayData>> skeleton_overlays;
  std::optional<skeleton::Point3d> center_of_mass;  // mm
  std::optional<skeleton::Point3d> xcom;            // mm
  // body_kinematics is always null: the live pipeline computes no kinematics record.

  static FrontendPayload from_aggregation_output(const AggregationNodeOutputMessage& output);
  // Only the frame number and camera group; null everywhere else.
  static FrontendPayload camera_only(std::int64_t frame_number, std::string camera_group_id);

  OrderedJson to_json() const;
  std::string to_json_text() const;
};

struct FrontendImagePacket {
  std::vector<std::uint8_t> images_bytearray;  // the camera subsystem's image message
  double multiframe_timestamp = 0.0;           // ns of the shared monotonic clock
  FrontendPayload frontend_payload;
  std::optional<std::vector<std::uint8_t>> keypoints_binary_payload;  // absent when camera-only

  std::int64_t frame_number() const { return frontend_payload.frame_number; }
  const std::string& camera_group_id() const { return frontend_payload.camera_group_id; }
};

}  // namespace quiltra::processing
