/*
 * Converts a CharucoObservationsCache to JSON and back, and moves that JSON to and from disk.
 * Writing descends from cameras to frames to observations to nested stages, with one helper per
 * level, and reading descends the same levels through the mirrored helpers. The readers fetch
 * named members through field(), which throws a ValueError when one is missing. Writer and reader
 * must therefore change together: a newly required key makes files written earlier unreadable. No
 * state is kept between calls.
 */
#include "processing/pipeline/realtime/charuco_observations_cache.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/errors.h"
#include "runtime/system/atomic_file.h"
#include "runtime/types/numbers.h"
#include "runtime/utilities/json_parse.h"

namespace quiltra::processing {
namespace {

using Json = nlohmann::ordered_json;
using runtime::NaN;

// JSON has no NaN: a missing value is null (nlohmann writes NaN as null).
double number_or_nan(const Json& value, std::string_view what) {
  // Integers count as numbers too and are widened to double, so 3 and 3.0 read alike; texts and
  // booleans are refused.
  if (value.is_null()) return NaN;
  if (!value.is_number()) throw ValueError(fmt::format("{} must be a number or null", what));
  return value.get<double>();
}

// Returns a reference into `object`, which must outlive the result. A key that is present with
// null counts as found, so callers that give null a meaning test for it themselves.
const Json& field(const Json& object, std::string_view key, std::string_view what) {
  if (!object.is_object()) throw ValueError(fmt::format("{} must be an object", what));
  auto found = object.find(key);
  if (found == object.end()) throw ValueError(fmt::format("{} has no '{}'", what, key));
  return *found;
}

// Row i of xyz and entry i of visibility describe the same point, as both loops run to n_points().
// nlohmann dumps infinities as null too, so an infinite value comes back from a file as NaN.
Json keypoints_to_json(const tracking::Keypoints& keypoints) {
  Json xyz = Json::array();
  for (int row = 0; row < keypoints.n_points(); ++row) {
    const auto& p = keypoints.xyz().row(row);
    xyz.push_back({p(0), p(1), p(2)});
  }
  Json visibility = Json::array();
  for (int row = 0; row < keypoints.n_points(); ++row)
    visibility.push_back(keypoints.visibility()(row));
  return {
      {"names", keypoints.names()}, {"xyz", std::move(xyz)}, {"visibility", std::move(visibility)}};
}

tracking::Keypoints keypoints_from_json(const Json& json) {
  const auto& names_json = field(json, "names", "keypoints");
  const auto& xyz_json = field(json, "xyz", "keypoints");
  const auto& visibility_json = field(json, "visibility", "keypoints");
  // Settled before size() and indexing are used below: size() of a plain number is 1, and indexing
  // one would throw nlohmann's own error instead of a ValueError.
  if (!names_json.is_array() || !xyz_json.is_array() || !visibility_json.is_array()) {
    throw ValueError("keypoints names, xyz and visibility must be lists");
  }
  std::vector<std::string> names;
  names.reserve(names_json.size());
  for (const auto& name : names_json) {
    if (!name.is_string()) throw ValueError("keypoint names must be texts");
    names.push_back(name.get<std::string>());
  }
  // Sized from its own list, as visibility is further down. The lengths are not compared here;
  // from_rows receives all three lists as read.
  tracking::PointArray xyz(static_cast<Eigen::Index>(xyz_json.size()), 3);
  for (std::size_t row = 0; row < xyz_json.size(); ++row) {
    const auto& point = xyz_json[row];
    if (!point.is_array() || point.size() != 3)
      throw ValueError("keypoint rows must hold 3 values");
    for (int k = 0; k < 3; ++k)
      xyz(static_cast<Eigen::Index>(row), k) = number_or_nan(point[k], "keypoint coordinate");
  }
  Eigen::VectorXd visibility(static_cast<Eigen::Index>(visibility_json.size()));
  for (std::size_t row = 0; row < visibility_json.size(); ++row) {
    visibility(static_cast<Eigen::Index>(row)) = number_or_nan(visibility_json[row], "visibility");
  }
  return tracking::Keypoints::from_rows(std::move(names), std::move(xyz), std::move(visibility));
}

// Recurses through the children, so the JSON nests as deep as the stage tree. Starting from
// Json::array() and Json::object() matters when a stage has no boxes or children: a default Json
// would be null, which stage_from_json rejects.
Json stage_to_json(const tracking::StageObservation& stage) {
  Json boxes = Json::array();
  for (const auto& box : stage.bounding_boxes) {
    boxes.push_back({{"x1", box.x1},
                     {"y1", box.y1},
                     {"x2", box.x2},
                     {"y2", box.y2},
                     {"confidence", box.confidence}});
  }
  Json children = Json::object();
  for (const auto& [name, child] : stage.children) children[name] = stage_to_json(child);
  return {{"name", stage.name},
          {"bounding_boxes", std::move(boxes)},
          {"keypoints", stage.keypoints ? keypoints_to_json(*stage.keypoints) : Json(nullptr)},
          {"children", std::move(children)},
          {"detector_ran", stage.detector_ran}};
}

tracking::StageObservation stage_from_json(const Json& json) {
  tracking::StageObservation stage;
  const auto& name = field(json, "name", "stage");
  if (!name.is_string()) throw ValueError("stage name must be a text");
  stage.name = name.get<std::string>();
  const auto& boxes = field(json, "bounding_boxes", "stage");
  if (!boxes.is_array()) throw ValueError("bounding_boxes must be a list");
  for (const auto& box : boxes) {
    stage.bounding_boxes.emplace_back(
        number_or_nan(field(box, "x1", "box"), "x1"), number_or_nan(field(box, "y1", "box"), "y1"),
        number_or_nan(field(box, "x2", "box"), "x2"), number_or_nan(field(box, "y2", "box"), "y2"),
        number_or_nan(field(box, "confidence", "box"), "confidence"));
  }
  // Null leaves the optional unset, which differs from keypoints with zero points, written as
  // three empty lists.
  if (const auto& keypoints = field(json, "keypoints", "stage"); !keypoints.is_null()) {
    stage.keypoints = keypoints_from_json(keypoints);
  }
  const auto& children = field(json, "children", "stage");
  if (!children.is_object()) throw ValueError("stage children must be an object");
  for (const auto& [child_name, child] : children.items()) {
    // The child is parsed completely before it is added, and an error at any depth leaves through
    // every level, so a half-filled stage is never returned.
    stage.children.append_new(child_name, stage_from_json(child));
  }
  const auto& ran = field(json, "detector_ran", "stage");
  if (!ran.is_boolean()) throw ValueError("detector_ran must be true or false");
  stage.detector_ran = ran.get<bool>();
  return stage;
}

// A whole float is still refused: 5 passes, 5.0 does not. Negative integers pass here, unlike in
// frame_key.
runtime::FrameNumberInt integer(const Json& value, std::string_view what) {
  if (!value.is_number_integer()) throw ValueError(fmt::format("{} must be an integer", what));
  return value.get<runtime::FrameNumberInt>();
}

// The whole text must be consumed: "12" gives used = 2 and frame 12, while "12a" also gives used =
// 2 but has size 3 and is refused. "-1" parses fully and fails the sign test.
runtime::FrameNumberInt frame_key(const std::string& key) {
  std::size_t used = 0;
  runtime::FrameNumberInt frame = -1;
  // stoll throws on text without digits and on overflow. Swallowing that is enough, because frame
  // keeps its -1 and the check below reports every bad key with the same ValueError.
  try {
    frame = std::stoll(key, &used);
  } catch (const std::exception&) {
  }
  if (used != key.size() || key.empty() || frame < 0) {
    throw ValueError(fmt::format("frame number key '{}' is not a frame number", key));
  }
  return frame;
}

}  // namespace

Json observation_to_json(const tracking::Observation& observation) {
  Json stages = Json::object();
  for (const auto& [name, stage] : observation.stages) stages[name] = stage_to_json(stage);
  // nlohmann makes an object of a brace list only if each element is a pair starting with a text.
  // The outer list qualifies; the inner {480, 640} does not and becomes the array [480, 640].
  return {{"frame_number", observation.frame_number},
          {"image_size", {observation.image_size[0], observation.image_size[1]}},
          {"timestamp", observation.timestamp ? Json(*observation.timestamp) : Json(nullptr)},
          {"stages", std::move(stages)}};
}

tracking::Observation observation_from_json(const Json& json) {
  tracking::Observation observation;
  observation.frame_number = integer(field(json, "frame_number", "observation"), "frame_number");
  const auto& size = field(json, "image_size", "observation");
  if (!size.is_array() || size.size() != 2 || !size[0].is_number_integer() ||
      !size[1].is_number_integer()) {
    throw ValueError("image_size must be [height, width]");
  }
  observation.image_size = {size[0].get<int>(), size[1].get<int>()};
  // Null means no timestamp and leaves the optional unset, whereas a null coordinate becomes NaN.
  if (const auto& t = field(json, "timestamp", "observation"); !t.is_null()) {
    observation.timestamp = number_or_nan(t, "timestamp");
  }
  const auto& stages = field(json, "stages", "observation");
  if (!stages.is_object()) throw ValueError("stages must be an object");
  for (const auto& [name, stage] : stages.items()) {
    observation.stages.append_new(name, stage_from_json(stage));
  }
  return observation;
}

// Works on its own copy, so dropping the key leaves the caller's JSON whole. Erasing by key throws
// on a non-object, hence the check; such a value goes on to CharucoBoardDefinition::from_json
// unchanged.
tracking::CharucoBoardDefinition board_from_json(Json json) {
  if (json.is_object()) json.erase("aruco_marker_length_mm");
  return tracking::CharucoBoardDefinition::from_json(json);
}

std::pair<runtime::FrameNumberInt, runtime::FrameNumberInt> observed_frame_range(
    const tracking::OrderedMap<ObservationsByFrame>& observations) {
  bool any = false;
  runtime::FrameNumberInt first = 0;
  runtime::FrameNumberInt last = 0;
  // The map is sorted by frame number, so its two ends give a camera's range without a scan. With
  // frames {12, 40}, {} and {7, 30} the result goes (12, 40), is left alone by the empty camera,
  // and ends as (7, 40).
  for (const auto& [camera_id, frames] : observations) {
    if (frames.empty()) continue;
    const auto low = frames.begin()->first;
    const auto high = frames.rbegin()->first;
    // The first camera with frames sets both ends outright; otherwise the initial 0 would win
    // every min against positive frame numbers.
    first = any ? std::min(first, low) : low;
    last = any ? std::max(last, high) : high;
    any = true;
  }
  return {first, last};
}

Json CharucoObservationsCache::to_json() const {
  Json by_camera = Json::object();
  for (const auto& [camera_id, frames] : observations) {
    Json by_frame = Json::object();
    // The map yields frames in numeric order and ordered_json keeps insertion order, so "9" stands
    // before "10" in the file. A camera without frames is still written, as {}.
    for (const auto& [frame, observation] : frames) {
      by_frame[std::to_string(frame)] = observation_to_json(observation);
    }
    by_camera[camera_id] = std::move(by_frame);
  }
  return {{"board_definition", board_definition.to_json()},
          {"observations", std::move(by_camera)},
          {"frame_range", {frame_range.first, frame_range.second}},
          {"recording_uuid", recording_uuid}};
}

CharucoObservationsCache CharucoObservationsCache::from_json(const Json& json) {
  CharucoObservationsCache cache;
  cache.board_definition = board_from_json(field(json, "board_definition", "cache"));
  const auto& by_camera = field(json, "observations", "cache");
  if (!by_camera.is_object()) throw ValueError("observations must be an object");
  for (const auto& [camera_id, by_frame] : by_camera.items()) {
    if (!by_frame.is_object()) {
      throw ValueError(fmt::format("observations of camera {} must be an object", camera_id));
    }
    // Refers to the map stored inside the cache, which the inner loop fills in place.
    auto& frames = cache.observations.append_new(camera_id, {});
    for (const auto& [key, observation] : by_frame.items()) {
      // The key alone chooses the slot. "7" and "07" both parse to frame 7, in which case the
      // later entry replaces the earlier one.
      frames.insert_or_assign(frame_key(key), observation_from_json(observation));
    }
  }
  const auto& range = field(json, "frame_range", "cache");
  if (!range.is_array() || range.size() != 2) throw ValueError("frame_range must be [first, last]");
  // The range is taken as stored, not recomputed from the observations just read.
  cache.frame_range = {integer(range[0], "frame_range"), integer(range[1], "frame_range")};
  const auto& uuid = field(json, "recording_uuid", "cache");
  if (!uuid.is_string()) throw ValueError("recording_uuid must be a text");
  cache.recording_uuid = uuid.get<std::string>();
  return cache;
}

std::filesystem::path charuco_cache_path(const std::filesystem::path& recording_folder) {
  return recording_folder / CHARUCO_CACHE_FOLDER_NAME / CHARUCO_CACHE_FILE_NAME;
}

void write_charuco_cache(const std::filesystem::path& path, const CharucoObservationsCache& cache) {
  // The complete text is built before the file function is called, so a failure while serializing,
  // such as dump() throwing on invalid UTF-8, leaves an existing cache untouched.
  runtime::write_file_atomically(path, cache.to_json().dump());
}

CharucoObservationsCache read_charuco_cache(const std::filesystem::path& path) {
  // Probes the file first so that a missing cache gets its own error type, apart from a malformed
  // one. Any failure to open counts as missing; the temporary stream is closed again before the
  // read.
  if (!std::ifstream(path, std::ios::binary)) {
    throw FileNotFoundError(fmt::format("No ChArUco cache at {}", path.string()));
  }
  Json json;
  try {
    json = runtime::read_json_file(path, CHARUCO_CACHE_MAX_BYTES);
  } catch (const runtime::JsonFileError& error) {
    // Translated so that callers see the same error type for a file that fails to read as JSON and
    // for JSON that from_json rejects.
    throw ValueError(error.what());
  }
  return CharucoObservationsCache::from_json(json);
}

}  // namespace quiltra::processing
