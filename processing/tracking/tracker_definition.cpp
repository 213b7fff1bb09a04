/*
 * Reads two keypoint schemas from YAML files, one from a single file and one assembled out of
 * three, and turns a schema into JSON. The accessors at the end keep their result in a
 * function-local static, so the files are read on the first call and later calls return a
 * reference to the same object.
 */
#include "processing/tracking/tracker_definition.h"

#include <nlohmann/json.hpp>

namespace quiltra::processing {
namespace {

TrackerDefinition read_rtmpose_wholebody() {
  const auto path = tracking::keypoint_detector_file("rtmpose/wholebody/rtmpose_wholebody.yaml");
  return {"rtmpose_wholebody", tracking::load_wholebody_point_names(path),
          tracking::load_connections(path)};
}

TrackerDefinition read_mediapipe_wholebody() {
  const auto body = tracking::keypoint_detector_file("mediapipe/body/mediapipe_body.yaml");
  const auto hand = tracking::keypoint_detector_file("mediapipe/hands/mediapipe_hand.yaml");
  const auto face = tracking::keypoint_detector_file("mediapipe/face/mediapipe_face_contour.yaml");
  TrackerDefinition definition{"mediapipe_wholebody", tracking::load_point_names(body),
                               tracking::load_connections(body)};
  const auto hand_points = tracking::load_point_names(hand);
  const auto hand_connections = tracking::load_connections(hand);
  // Right hand before left: after 33 pose points, the 21 right-hand points take indices 33 to 53
  // and the left-hand ones 54 to 74.
  for (const char* prefix : {"right_hand_", "left_hand_"}) {
    for (const auto& point : hand_points) definition.tracked_points.push_back(prefix + point);
    // Connections refer to points by name, so both ends take the prefix their points were given.
    for (const auto& [a, b] : hand_connections) {
      definition.connections.emplace_back(prefix + a, prefix + b);
    }
  }
  for (auto& point : tracking::load_point_names(face)) {
    definition.tracked_points.push_back(std::move(point));
  }
  for (auto& connection : tracking::load_connections(face)) {
    definition.connections.push_back(std::move(connection));
  }
  return definition;
}

}  // namespace

nlohmann::ordered_json TrackerDefinition::to_json() const {
  // Starting from an explicit array makes a schema without connections serialise as [] instead of
  // null.
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const auto& [a, b] : connections) pairs.push_back({a, b});
  return {{"name", name}, {"tracked_points", tracked_points}, {"connections", std::move(pairs)}};
}

const TrackerDefinition& RTMPOSE_WHOLEBODY_DEFINITION() {
  static const TrackerDefinition definition = read_rtmpose_wholebody();
  return definition;
}

const TrackerDefinition& MEDIAPIPE_WHOLEBODY_DEFINITION() {
  static const TrackerDefinition definition = read_mediapipe_wholebody();
  return definition;
}

}  // namespace quiltra::processing
