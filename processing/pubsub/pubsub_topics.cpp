/*
 * Registers the pipeline's topic classes while namespace-scope objects are initialised, and
 * converts their messages to and from the codec's JSON form. A to_message writes an absent
 * optional as null, and the matching from_message expects the key to be there, so the two must
 * change together. Decoding fetches values through field, and the message constructors check frame
 * numbers, so decoded input meets the same checks as a message built in code. JSON library errors
 * raised inside decoding surface as ValueError.
 */
#include "processing/pubsub/pubsub_topics.h"

#include <fmt/format.h>

#include "runtime/errors.h"
#include "tracking/data_primitives/observation_codec.h"

namespace quiltra::processing {

// Byte budgets fit the largest messages: eight cameras of whole-body points (the MediaPipe
// whole-body tracker's about 240 named points, the RTMPose one's 133) with the board's corners.
const TopicClass& ProcessFrameNumberTopic =
    create_topic(ProcessFrameNumberMessage::TYPE_NAME, std::nullopt, 1024);
// These references are initialised from top to bottom, so their order here is the order
// get_registered_topics returns. A budget of 32 KiB and the default bound of 100 give each queue
// of this topic 3276800 bytes.
const TopicClass& PipelineConfigUpdateTopic =
    create_topic(PipelineConfigUpdateMessage::TYPE_NAME, std::nullopt, 32 * 1024);
const TopicClass& CameraNodeOutputTopic =
    create_topic(CameraNodeOutputMessage::TYPE_NAME, std::nullopt, 32 * 1024);
// The budget is multiplied by the bound for the publication queue and again for each subscription:
// 256 KiB * 100 is 26214400 bytes per queue.
const TopicClass& SkeletonInferenceResultTopic =
    create_topic(SkeletonInferenceResultMessage::TYPE_NAME, std::nullopt, 256 * 1024);
// The explicit 0 makes this topic unbounded: when a subscriber falls behind, its messages are held
// in order instead of the oldest being dropped. The queue itself is still sized for 100 messages.
const TopicClass& VideoNodeOutputTopic =
    create_topic(VideoNodeOutputMessage::TYPE_NAME, 0, 32 * 1024);
// At 384 KiB * 100, each queue of this topic takes 39321600 bytes, so raising the budget or adding
// subscribers is costly here.
const TopicClass& AggregationNodeOutputTopic =
    create_topic(AggregationNodeOutputMessage::TYPE_NAME, std::nullopt, 384 * 1024);
const TopicClass& PipelineTimingTopic = create_topic(PipelineTimingMessage::TYPE_NAME);
const TopicClass& CalibrationRecordingStateTopic =
    create_topic(CalibrationRecordingStateMessage::TYPE_NAME);
const TopicClass& SkeletonFitterResetTopic =
    create_topic(SkeletonFitterResetMessage::TYPE_NAME, std::nullopt, 1024);

namespace {

// Returns its argument so that constructors can check it inside their initialiser lists. 0 passes,
// -1 throws.
FrameNumberInt checked_frame_number(FrameNumberInt frame_number) {
  if (frame_number < 0) {
    throw ValueError(fmt::format("frame_number must be >= 0, got {}", frame_number));
  }
  return frame_number;
}

// Returns a reference into message, so the result is valid only as long as message is. A key that
// is present with a null value is returned as it is; only a missing key throws, with a text such
// as "CenterOfMassResult.confidence: field required".
const Message& field(const Message& message, std::string_view key, std::string_view record) {
  if (!message.is_object()) throw ValueError(fmt::format("{}: expected an object", record));
  auto found = message.find(key);
  if (found == message.end()) throw ValueError(fmt::format("{}.{}: field required", record, key));
  return *found;
}

template <class T, class Encode>
Message optional_message(const std::optional<T>& value, Encode encode) {
  // A default-constructed Message is JSON null, the form optional_from reads back as an empty
  // optional.
  return value ? encode(*value) : Message();
}

// T appears only in the return type and cannot be deduced, so callers have to name it.
template <class T, class Decode>
std::optional<T> optional_from(const Message& value, Decode decode) {
  if (value.is_null()) return std::nullopt;
  return decode(value);
}

Message observation_message(const tracking::Observation& observation) {
  return tracking::observation_to_message(observation);
}
tracking::Observation observation_from(const Message& message) {
  return tracking::observation_from_message(message);
}

// Splits the map into two parallel lists: the point at index i has its coordinates at 3*i to 3*i +
// 2. Points a and b give two names and six numbers, with b at 3, 4 and 5. The order of the names
// therefore carries meaning.
Message positions_message(const PointPositions& positions) {
  std::vector<std::string> names;
  std::vector<double> xyz;
  names.reserve(positions.size());
  xyz.reserve(positions.size() * 3);
  for (const auto& [name, position] : positions) {
    names.push_back(name);
    xyz.insert(xyz.end(), position.begin(), position.end());
  }
  return {{"names", std::move(names)}, {"xyz", runtime::doubles_field(xyz)}};
}

PointPositions positions_from(const Message& message) {
  const auto names = field(message, "names", "PointPositions").get<std::vector<std::string>>();
  std::vector<double> xyz;
  runtime::doubles_from_field(field(message, "xyz", "PointPositions"), "PointPositions.xyz", xyz);
  // Must come before the loop, which indexes xyz by name count without further checks. Two names
  // need exactly six values; five or seven throw.
  if (xyz.size() != names.size() * 3) {
    throw ValueError(
        fmt::format("PointPositions.xyz: {} values for {} names", xyz.size(), names.size()));
  }
  PointPositions positions;
  positions.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    positions.insert_or_assign(names[i], {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
  }
  return positions;
}

Message center_of_mass_message(const skeleton::CenterOfMassResult& result) {
  PointPositions segments;
  for (const auto& [name, centre] : result.segment_coms) {
    // Copies the segment centres into PointPositions so that they share the names and xyz layout.
    // An error in them is therefore reported under PointPositions when center_of_mass_from reads
    // them.
    segments.append_new(std::string(name), {centre.x(), centre.y(), centre.z()});
  }
  const auto& total = result.total_body_com;
  return {{"total_body_com",
           runtime::doubles_field(std::vector<double>{total.x(), total.y(), total.z()})},
          {"segment_coms", positions_message(segments)},
          {"directly_observed_mass", result.directly_observed_mass},
          {"confidence", static_cast<int>(result.confidence)}};
}

skeleton::CenterOfMassResult center_of_mass_from(const Message& message) {
  constexpr std::string_view record = "CenterOfMassResult";
  skeleton::CenterOfMassResult result;
  std::vector<double> total;
  runtime::doubles_from_field(field(message, "total_body_com", record),
                              "CenterOfMassResult.total_body_com", total);
  // The three reads below have no bounds check of their own, so any other length has to stop here.
  if (total.size() != 3) throw ValueError("CenterOfMassResult.total_body_com: expected 3 values");
  result.total_body_com = {total[0], total[1], total[2]};
  for (const auto& [name, centre] : positions_from(field(message, "segment_coms", record))) {
    result.segment_coms.set(name, {centre[0], centre[1], centre[2]});
  }
  result.directly_observed_mass = field(message, "directly_observed_mass", record).get<double>();
  const int confidence = field(message, "confidence", record).get<int>();
  // Checked before the cast, because a static_cast would accept a number that has no tier. 0 to 3
  // pass and 4 throws, so a new tier needs this limit raised as well.
  if (confidence < 0 || confidence > 3) {
    throw ValueError(fmt::format("CenterOfMassResult.confidence: no tier {}", confidence));
  }
  result.confidence = static_cast<skeleton::CoMConfidence>(confidence);
  return result;
}

Message point_message(const skeleton::Point3d& point) {
  // The order x, y, z is the only thing that tells the coordinates apart; point_from relies on it.
  return runtime::doubles_field(std::vector<double>{point.x, point.y, point.z});
}

skeleton::Point3d point_from(const Message& message) {
  std::vector<double> xyz;
  runtime::doubles_from_field(message, "Point3d", xyz);
  if (xyz.size() != 3) throw ValueError("Point3d: expected 3 values");
  return {xyz[0], xyz[1], xyz[2]};
}

// optional_message calls its encoder as a plain function with the value as argument, which the
// member to_json cannot be, hence this wrapper.
Message config_message(const RealtimePipelineConfig& config) { return config.to_json(); }

// Decoding failures of the JSON library become the ValueError every malformed message gives.
template <class Decode>
auto decoding(std::string_view record, Decode decode) {
  // Only the JSON library's exceptions are translated. A ValueError from field, a constructor or a
  // nested from_message passes through unchanged, so it keeps the name of the record where the
  // problem was found.
  try {
    return decode();
  } catch (const nlohmann::json::exception& error) {
    throw ValueError(fmt::format("Malformed {}: {}", record, error.what()));
  }
}

}  // namespace

ProcessFrameNumberMessage::ProcessFrameNumberMessage(FrameNumberInt frame_number,
                                                     std::int64_t camera_node_set)
    : frame_number(checked_frame_number(frame_number)), camera_node_set(camera_node_set) {}

Message ProcessFrameNumberMessage::to_message() const {
  return {{"frame_number", frame_number}, {"camera_node_set", camera_node_set}};
}

ProcessFrameNumberMessage ProcessFrameNumberMessage::from_message(const Message& message) {
  return decoding(TYPE_NAME, [&] {
    // frame_number is required, but a message without camera_node_set still decodes and gets 0. If
    // the key is there with a value that is not a number, the library throws and decoding turns
    // that into a ValueError.
    return ProcessFrameNumberMessage(
        field(message, "frame_number", TYPE_NAME).get<FrameNumberInt>(),
        message.value("camera_node_set", std::int64_t{0}));
  });
}

Message PipelineConfigUpdateMessage::to_message() const {
  // A message without a configuration is written as a null pipeline_config, not as an empty
  // object.
  return {{"pipeline_config", optional_message(pipeline_config, config_message)}};
}

PipelineConfigUpdateMessage PipelineConfigUpdateMessage::from_message(const Message& message) {
  return decoding(TYPE_NAME, [&] {
    // The key must be present even when there is no configuration: null gives an empty optional, a
    // missing key throws.
    return PipelineConfigUpdateMessage(optional_from<RealtimePipelineConfig>(
        field(message, "pipeline_config", TYPE_NAME), &RealtimePipelineConfig::from_json));
  });
}

CameraNodeOutputMessage::CameraNodeOutputMessage(
    CameraIdString camera_id, FrameNumberInt frame_number,
    std::optional<tracking::Observation> charuco_observation,
    std::optional<tracking::Observation> skeleton_observation)
    : camera_id(std::move(camera_id)),
      frame_number(checked_frame_number(frame_number)),
      charuco_observation(std::move(charuco_observation)),
      skeleton_observation(std::move(skeleton_observation)) {}

Message CameraNodeOutputMessage::to_message() const {
  // The two observations are independent, so either, both or neither may be null.
  // AggregationNodeOutputMessage nests this same form once per camera, so a change here changes
  // that message too.
  return {{"camera_id", camera_id},
          {"frame_number", frame_number},
          {"charuco_observation", optional_message(charuco_observation, observation_message)},
          {"skeleton_observation", optional_message(skeleton_observation, observation_message)}};
}

CameraNodeOutputMessage CameraNodeOutputMessage::from_message(const Message& message) {
  return decoding(TYPE_NAME, [&] {
    // The values go through the checking constructor, so a negative frame_number in the input
    // throws here as well.
    return CameraNodeOutputMessage(
        field(message, "camera_id", TYPE_NAME).get<std::string>(),
        field(message, "frame_number", TYPE_NAME).get<FrameNumberInt>(),
        optional_from<tracking::Observation>(field(message, "charuco_observation", TYPE_NAME),
                                             observation_from),
        optional_from<tracking::Observation>(field(message, "skeleton_observation", TYPE_NAME),
                                             observation_from));
  });
}

SkeletonInferenceResultMessage::SkeletonInferenceResultMessage(
    FrameNumberInt frame_number,
    tracking::OrderedMap<std::optional<tracking::Observation>> per_camera_skeleton)
    : frame_number(checked_frame_number(frame_number)),
      per_camera_skeleton(std::move(per_camera_skeleton)) {}

Message SkeletonInferenceResultMessage::to_message() const {
  // Starts as an empty object, so a result without cameras is written as {} and not as null.
  Message per_camera = Message::object();
  for (const auto& [camera_id, observation] : per_camera_skeleton) {
    // A camera without an observation keeps its key with a null value, so the receiver can tell
    // "nothing found" from "camera not in this result".
    per_camera[camera_id] = optional_message(observation, observation_message);
  }
  return {{"frame_number", frame_number}, {"per_camera_skeleton", std::move(per_camera)}};
}

SkeletonInferenceResultMessage SkeletonInferenceResultMessage::from_message(
    const Message& message) {
  return decoding(TYPE_NAME, [&] {
    tracking::OrderedMap<std::optional<tracking::Observation>> per_camera;
    // field returns a reference into message, so items() walks an object that outlives the loop.
    for (const auto& [camera_id, observation] :
         field(message, "per_camera_skeleton", TYPE_NAME).items()) {
      // Keys of a JSON object are unique, so append_new meets each camera once. A null observation
      // still adds the camera, with an empty optional.
      per_camera.append_new(camera_id,
                            optional_from<tracking::Observation>(observation, observation_from));
    }
    return SkeletonInferenceResultMessage(
        field(message, "frame_number", TYPE_NAME).get<FrameNumberInt>(), std::move(per_camera));
  });
}

VideoNodeOutputMessage::VideoNodeOutputMessage(CameraIdString camera_id,
                                               FrameNumberInt frame_number,
                                               std::optional<tracking::Observation> observation)
    : camera_id(std::move(camera_id)),
      frame_number(checked_frame_number(frame_number)),
      observation(std::move(observation)) {}

Message VideoNodeOutputMessage::to_message() const {
  // Has one observation key where CameraNodeOutputMessage has two, so neither message can be
  // decoded as the other.
  return {{"camera_id", camera_id},
          {"frame_number", frame_number},
          {"observation", optional_message(observation, observation_message)}};
}

VideoNodeOutputMessage VideoNodeOutputMessage::from_message(const Message& message) {
  return decoding(TYPE_NAME, [&] {
    // A null observation is valid and means the frame was handled without one; a missing key is an
    // error.
    return VideoNodeOutputMessage(field(message, "camera_id", TYPE_NAME).get<std::string>(),
                                  field(message, "frame_number", TYPE_NAME).get<FrameNumberInt>(),
                                  optional_from<tracking::Observation>(
                                      field(message, "observation", TYPE_NAME), observation_from));
  });
}

AggregationNodeOutputMessage::AggregationNodeOutputMessage(AggregationNodeOutputFields fields)
    : AggregationNodeOutputFields(std::move(fields)) {
  // Called only for its check. The fields have already been moved into the base, so frame_number
  // here is the member, not the moved-from parameter.
  checked_frame_number(frame_number);
  for (const auto& [camera_id, output] : camera_node_outputs) {
    // All camera outputs must belong to the aggregated frame: frame 12 with one camera at 11
    // throws and names that camera. An empty map passes.
    if (output.frame_number != frame_number) {
      throw ValueError(fmt::format(
          "CameraNodeOutputMessage for camera {} has frame number {} which does not match "
          "AggregationNodeOutputMessage frame number {}",
          camera_id, output.frame_number, frame_number));
    }
  }
}

// Returns copies of the map's keys in the map's own order, so the list stays valid after the
// message is gone.
std::vector<CameraIdString> AggregationNodeOutputMessage::camera_ids() const {
  std::vector<CameraIdString> ids;
  for (const auto& [camera_id, output] : camera_node_outputs) ids.push_back(camera_id);
  return ids;
}

Message AggregationNodeOutputMessage::to_message() const {
  Message outputs = Message::object();
  for (const auto& [camera_id, output] : camera_node_outputs) {
    // Embeds the camera's complete message, so frame_number is repeated in each one and can be
    // compared again on decoding.
    outputs[camera_id] = output.to_message();
  }
  // keypoints_arrays is not optional, so having no points gives empty lists, whereas an absent
  // skeleton gives null. body_kinematics uses the JSON library's conversion for its type; the
  // other optional parts use the helpers above.
  return {
      {"frame_number", frame_number},
      {"pipeline_id", pipeline_id},
      {"pipeline_config", optional_message(pipeline_config, config_message)},
      {"camera_group_id", camera_group_id},
      {"camera_node_outputs", std::move(outputs)},
      {"keypoints_arrays", positions_message(keypoints_arrays)},
      {"center_of_mass_result", optional_message(center_of_mass_result, center_of_mass_message)},
      {"xcom", optional_message(xcom, point_message)},
      {"skeleton", optional_message(skeleton, positions_message)},
      {"body_kinematics",
       optional_message(body_kinematics, [](const auto& state) { return Message(state); })}};
}

AggregationNodeOutputMessage AggregationNodeOutputMessage::from_message(const Message& message) {
  return decoding(TYPE_NAME, [&] {
    // The fields are gathered in the plain base struct first, because the constructor compares
    // them with each other and needs the full set.
    AggregationNodeOutputFields f;
    f.frame_number = field(message, "frame_number", TYPE_NAME).get<FrameNumberInt>();
    f.pipeline_id = field(message, "pipeline_id", TYPE_NAME).get<std::string>();
    f.pipeline_config = optional_from<RealtimePipelineConfig>(
        field(message, "pipeline_config", TYPE_NAME), &RealtimePipelineConfig::from_json);
    f.camera_group_id = field(message, "camera_group_id", TYPE_NAME).get<std::string>();
    for (const auto& [camera_id, output] :
         field(message, "camera_node_outputs", TYPE_NAME).items()) {
      // The nested decoder has its own error translation, so a broken camera output is reported
      // under CameraNodeOutputMessage and not under this message.
      f.camera_node_outputs.append_new(camera_id, CameraNodeOutputMessage::from_message(output));
    }
    f.keypoints_arrays = positions_from(field(message, "keypoints_arrays", TYPE_NAME));
    f.center_of_mass_result = optional_from<skeleton::CenterOfMassResult>(
        field(message, "center_of_mass_result", TYPE_NAME), center_of_mass_from);
    f.xcom = optional_from<skeleton::Point3d>(field(message, "xcom", TYPE_NAME), point_from);
    // null means no skeleton, while an object with empty lists gives a skeleton with no points;
    // the two stay distinct after decoding.
    f.skeleton =
        optional_from<PointPositions>(field(message, "skeleton", TYPE_NAME), positions_from);
    f.body_kinematics = optional_from<skeleton::BodyKinematicsState>(
        field(message, "body_kinematics", TYPE_NAME),
        [](const Message& state) { return state.get<skeleton::BodyKinematicsState>(); });
    // The frame number checks run here, after everything has been parsed, so a mismatch is
    // reported only for input that is otherwise well formed.
    return AggregationNodeOutputMessage(std::move(f));
  });
}

Message PipelineTimingMessage::to_message() const {
  // Each stage name becomes a key with its own list of numbers, and lists may differ in length. No
  // samples at all gives {}.
  Message encoded_samples = Message::object();
  for (const auto& [stage, values] : samples)
    encoded_samples[stage] = runtime::doubles_field(values);
  // Both arms of the camera_id choice are spelled as Message, since a string and a null have no
  // common type otherwise.
  return {{"node_kind", node_kind},
          {"node_label", node_label},
          {"camera_id", camera_id ? Message(*camera_id) : Message()},
          {"samples", std::move(encoded_samples)}};
}

PipelineTimingMessage PipelineTimingMessage::from_message(const Message& message) {
  return decoding(TYPE_NAME, [&] {
    PipelineTimingMessage timing;
    timing.node_kind = field(message, "node_kind", TYPE_NAME).get<std::string>();
    timing.node_label = field(message, "node_label", TYPE_NAME).get<std::string>();
    const auto& camera_id = field(message, "camera_id", TYPE_NAME);
    // A null leaves camera_id unset, as for a node that is not tied to one camera.
    if (!camera_id.is_null()) timing.camera_id = camera_id.get<std::string>();
    for (const auto& [stage, values] : field(message, "samples", TYPE_NAME).items()) {
      // append_new creates the stage's empty list and doubles_from_field fills it in place, so no
      // temporary list is copied.
      runtime::doubles_from_field(values, "PipelineTimingMessage.samples",
                                  timing.samples.append_new(stage, {}));
    }
    return timing;
  });
}

Message CalibrationRecordingStateMessage::to_message() const {
  // null stands for no recording info. is_active is written separately, so neither value is
  // derived from the other.
  return {{"recording_info", recording_info ? Message(*recording_info) : Message()},
          {"is_active", is_active}};
}

CalibrationRecordingStateMessage CalibrationRecordingStateMessage::from_message(
    const Message& message) {
  return decoding(TYPE_NAME, [&] {
    CalibrationRecordingStateMessage state;
    const auto& info = field(message, "recording_info", TYPE_NAME);
    if (!info.is_null()) state.recording_info = info.get<camera::RecordingInfo>();
    // The library converts only a JSON true or false to bool, so 0 or 1 is rejected as malformed.
    state.is_active = field(message, "is_active", TYPE_NAME).get<bool>();
    return state;
  });
}

// The message has no fields to read, so any object is accepted and its keys are ignored. null, a
// list or a plain value throws. No JSON conversion takes place, so the decoding wrapper is not
// needed.
SkeletonFitterResetMessage SkeletonFitterResetMessage::from_message(const Message& message) {
  if (!message.is_object()) throw ValueError("SkeletonFitterResetMessage: expected an object");
  return {};
}

}  // namespace quiltra::processing
