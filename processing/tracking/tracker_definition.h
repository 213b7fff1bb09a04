#pragma once
// Keypoint schemas: each tracker's point names in output order and the pairs drawn as lines, sent
// to the front end ("tracker_schemas") and written beside motion-capture results
// ("tracker_schema.json"). The two schemas are read from the tracking library's schema files once,
// on first use (thread-safe), and never change; a missing or unreadable file makes that first use
// fail, with no fallback.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "tracking/io/keypoint_schema.h"

namespace quiltra::processing {

struct TrackerDefinition {
  std::string name;  // the schema id, also the tracker id of overlays and binary keypoint blocks
  std::vector<std::string> tracked_points;
  std::vector<tracking::Connection> connections;

  // {"name": ..., "tracked_points": [...], "connections": [[a, b], ...]} in that key order.
  nlohmann::ordered_json to_json() const;
};

// "rtmpose_wholebody": the 133 whole-body points of the RTMPose schema file.
const TrackerDefinition& RTMPOSE_WHOLEBODY_DEFINITION();
// "mediapipe_wholebody": pose, then the hand points prefixed "right_hand_", then prefixed
// "left_hand_", then the face contour — the order of a MediaPipe observation after
// merge_mediapipe_hand_face_children.
const TrackerDefinition& MEDIAPIPE_WHOLEBODY_DEFINITION();

}  // namespace quiltra::processing
