/*
 * Turns observations into messages and back, each encoder paired with a decoder that reads the
 * same field names. Both sides walk the stage tree recursively, and the decoder checks presence
 * and array lengths before it builds values. Stages and children travel as arrays without their
 * map keys; the decoder takes each key from the stage's own name, so the two must agree for a key
 * to come back unchanged.
 */
#include "tracking/data_primitives/observation_codec.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::tracking {
namespace {

using runtime::Message;

// Returns a reference into `object`, which must outlive it. `where` only labels the error: a
// missing "xyz" reads "Keypoints.xyz: field required".
const Message& field(const Message& object, std::string_view key, std::string_view where) {
  if (!object.is_object()) throw ValueError(fmt::format("{}: expected an object", where));
  const auto found = object.find(key);
  if (found == object.end()) throw ValueError(fmt::format("{}.{}: field required", where, key));
  return *found;
}

Message keypoints_to_message(const Keypoints& keypoints) {
  return {{"names", keypoints.names()},
          {"xyz", runtime::doubles_field(
                      {keypoints.xyz().data(), static_cast<std::size_t>(keypoints.xyz().size())})},
          {"visibility",
           runtime::doubles_field({keypoints.visibility().data(),
                                   static_cast<std::size_t>(keypoints.visibility().size())})}};
}

Keypoints keypoints_from_message(const Message& message) {
  // Scratch buffer kept per thread so that its capacity can be reused. It is filled twice below,
  // so the coordinates must be copied out before the visibility is read.
  static thread_local std::vector<double> values;
  auto names = field(message, "names", "Keypoints").get<std::vector<std::string>>();
  const auto n = static_cast<Eigen::Index>(names.size());
  runtime::doubles_from_field(field(message, "xyz", "Keypoints"), "Keypoints.xyz", values);
  // Two names need 6 doubles. The check has to come first, because the map below reads n * 3
  // values without knowing the buffer's length.
  if (values.size() != static_cast<std::size_t>(n) * 3) {
    throw ValueError(fmt::format("Keypoints.xyz: {} values for {} names", values.size(), n));
  }
  // Assigning the map to a PointArray copies the values; keeping the map would leave it looking at
  // a buffer that the next read overwrites.
  PointArray xyz = Eigen::Map<const PointArray>(values.data(), n, 3);
  runtime::doubles_from_field(field(message, "visibility", "Keypoints"), "Keypoints.visibility",
                              values);
  if (values.size() != static_cast<std::size_t>(n)) {
    throw ValueError(fmt::format("Keypoints.visibility: {} values for {} names", values.size(), n));
  }
  Eigen::VectorXd visibility = Eigen::Map<const Eigen::VectorXd>(values.data(), n);
  return Keypoints::from_rows(std::move(names), std::move(xyz), std::move(visibility));
}

Message stage_to_message(const StageObservation& stage) {
  std::vector<double> boxes;
  boxes.reserve(stage.bounding_boxes.size() * 5);
  for (const auto& box : stage.bounding_boxes) {
    // Five doubles per box in a flat array, so two boxes give 10 values; the decoder steps through
    // them in the same order.
    boxes.insert(boxes.end(), {box.x1, box.y1, box.x2, box.y2, box.confidence});
  }
  Message children = Message::array();
  for (const auto& [name, child] : stage.children) children.push_back(stage_to_message(child));
  // Absent keypoints are written as null, not left out, because the decoder requires the field to
  // be present.
  return {{"name", stage.name},
          {"bounding_boxes", runtime::doubles_field(boxes)},
          {"keypoints", stage.keypoints ? keypoints_to_message(*stage.keypoints) : Message()},
          {"children", std::move(children)},
          {"detector_ran", stage.detector_ran}};
}

StageObservation stage_from_message(const Message& message) {
  StageObservation stage;
  stage.name = field(message, "name", "StageObservation").get<std::string>();
  std::vector<double> boxes;
  runtime::doubles_from_field(field(message, "bounding_boxes", "StageObservation"),
                              "StageObservation.bounding_boxes", boxes);
  // With 12 values the loop below would start a third box at index 10 and read up to index 14,
  // past the end.
  if (boxes.size() % 5 != 0) {
    throw ValueError("StageObservation.bounding_boxes: not a whole number of boxes");
  }
  for (std::size_t i = 0; i < boxes.size(); i += 5) {
    stage.bounding_boxes.emplace_back(boxes[i], boxes[i + 1], boxes[i + 2], boxes[i + 3],
                                      boxes[i + 4]);
  }
  const auto& keypoints = field(message, "keypoints", "StageObservation");
  if (!keypoints.is_null()) stage.keypoints = keypoints_from_message(keypoints);
  for (const auto& child : field(message, "children", "StageObservation")) {
    auto decoded = stage_from_message(child);
    // Copied out first: moving both the name and the whole stage in one call would depend on the
    // order in which the arguments are evaluated.
    auto name = decoded.name;
    stage.children.append_new(std::move(name), std::move(decoded));
  }
  stage.detector_ran = field(message, "detector_ran", "StageObservation").get<bool>();
  return stage;
}

}  // namespace

Message observation_to_message(const Observation& observation) {
  Message stages = Message::array();
  for (const auto& [name, stage] : observation.stages) stages.push_back(stage_to_message(stage));
  return {{"frame_number", observation.frame_number},
          {"image_size", observation.image_size},
          {"stages", std::move(stages)},
          {"timestamp", observation.timestamp ? Message(*observation.timestamp) : Message()}};
}

Observation observation_from_message(const Message& message) {
  // A value of the wrong kind at any depth makes the JSON library throw its own exception;
  // catching it around the whole decoding turns that into the ValueError callers expect.
  try {
    Observation observation;
    observation.frame_number = field(message, "frame_number", "Observation").get<std::int64_t>();
    observation.image_size = field(message, "image_size", "Observation").get<std::array<int, 2>>();
    for (const auto& stage : field(message, "stages", "Observation")) {
      auto decoded = stage_from_message(stage);
      auto name = decoded.name;
      observation.stages.append_new(std::move(name), std::move(decoded));
    }
    const auto& timestamp = field(message, "timestamp", "Observation");
    if (!timestamp.is_null()) observation.timestamp = timestamp.get<double>();
    return observation;
  } catch (const nlohmann::json::exception& error) {
    throw ValueError(fmt::format("Malformed observation: {}", error.what()));
  }
}

}  // namespace quiltra::tracking
