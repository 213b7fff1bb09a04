/*
 * Turns the aggregated result of a live frame into the JSON text sent to the front end. Data
 * passes through two steps: the from_observation functions pick, scale and count the detected
 * points of one camera, and the to_json functions write the resulting records with a fixed key
 * order. from_aggregation_output joins the overlays of all cameras with the centre of mass, while
 * camera_only fills in no results at all. Records may hold NaN in between; it becomes null when
 * the JSON is built. Nothing is kept from one frame to the next.
 */
#include "processing/pipeline/realtime/frontend_payload.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "processing/tracking/tracker_definition.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using runtime::NaN;

// JSON has no notation for NaN or infinity. Converting here makes the value null in the JSON
// object as well, not just in its text.
OrderedJson number_or_null(double value) {
  return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}

// An absent point is a single null, whereas a present point keeps its three keys even if a
// coordinate in it is null.
OrderedJson point_or_null(const std::optional<skeleton::Point3d>& point) {
  if (!point) return nullptr;
  OrderedJson json = OrderedJson::object();
  json["x"] = number_or_null(point->x);
  json["y"] = number_or_null(point->y);
  json["z"] = number_or_null(point->z);
  return json;
}

// The integer that starts at `text`; nullopt when there is none.
std::optional<int> leading_integer(std::string_view text) {
  // from_chars stops at the first character that is not part of the number, so "12ab" gives 12.
  // Empty text, "x" and a number too large for int give nullopt. A minus sign is accepted, so
  // callers have to check the range themselves.
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// Returns null both when the stage is missing and when it has no keypoints. The pointer leads into
// the observation, so it must not be used after that is changed or destroyed.
const tracking::StageObservation* stage_with_points(const tracking::Observation& observation,
                                                    std::string_view name) {
  auto stage = observation.stages.find(name);
  if (stage == observation.stages.end() || !stage->second.keypoints) return nullptr;
  return &stage->second;
}

// A missing map becomes null and an empty one becomes {}, so the reader can tell "not computed"
// from "nothing found".
template <class Overlay>
OrderedJson overlays_or_null(const std::optional<tracking::OrderedMap<Overlay>>& overlays) {
  if (!overlays) return nullptr;
  OrderedJson json = OrderedJson::object();
  for (const auto& [camera_id, overlay] : *overlays) json[camera_id] = overlay.to_json();
  return json;
}

}  // namespace

// Sorts the rows by their names into ChArUco corners and marker corners; rows with other names are
// passed over. Markers are first collected with gaps and then filtered, because the four corners
// of a marker arrive as separate rows.
CharucoOverlayData CharucoOverlayData::from_observation(std::string camera_id,
                                                        const tracking::Observation& observation,
                                                        double scale) {
  CharucoOverlayData overlay;
  overlay.camera_id = std::move(camera_id);
  overlay.frame_number = observation.frame_number;
  overlay.metadata.image_height = observation.image_size[0];
  overlay.metadata.image_width = observation.image_size[1];
  const auto* stage = stage_with_points(observation, "charuco");
  // The camera, frame and image size are already filled in; the counts stay 0 and the lists empty.
  if (stage == nullptr) return overlay;

  struct MarkerSlots {
    int id;
    // An empty slot means "not seen", which a pair of zeros could not express, as (0, 0) is a
    // valid pixel.
    std::array<std::optional<std::array<double, 2>>, 4> corners;
  };
  // A list searched by id, not a sorted map, so that markers come out in the order in which they
  // first appear among the rows.
  std::vector<MarkerSlots> markers;
  const auto& points = *stage->keypoints;
  for (int row = 0; row < points.n_points(); ++row) {
    const std::string_view name = points.names()[row];
    const double x = points.xyz()(row, 0) * scale;
    const double y = points.xyz()(row, 1) * scale;
    // A NaN visibility also counts as not seen, since comparisons with NaN are false.
    const bool seen = points.visibility()[row] > 0.0;
    if (name.starts_with("CharucoCorner-")) {
      auto id = leading_integer(name.substr(name.find('-') + 1));
      if (!id) continue;
      // Counted whether seen or not, so the total is the number of corners the detector has rows
      // for.
      ++overlay.metadata.n_charuco_total;
      if (seen) overlay.charuco_corners.push_back({*id, x, y});
    } else if (name.starts_with("ArucoMarkerCorner-")) {
      // "ArucoMarkerCorner-3-2" leaves "3-2": id 3 before the hyphen and corner 2 after it.
      // Without a second hyphen there is no corner number and the row is skipped.
      const std::string_view rest = name.substr(name.find('-') + 1);
      const auto hyphen = rest.find('-');
      auto id = leading_integer(rest.substr(0, hyphen));
      auto corner = hyphen == std::string_view::npos ? std::nullopt
                                                     : leading_integer(rest.substr(hyphen + 1));
      // The corner number is used as an index into an array of four below, so anything outside 0
      // to 3 must be dropped here.
      if (!id || !corner || *corner < 0 || *corner > 3) continue;
      auto marker =
          std::find_if(markers.begin(), markers.end(), [&](const auto& m) { return m.id == *id; });
      if (marker == markers.end()) {
        // push_back may move the vector's storage and invalidate the iterator, so it is fetched
        // again afterwards.
        markers.push_back({*id, {}});
        marker = std::prev(markers.end());
        ++overlay.metadata.n_aruco_total;
      }
      if (seen) marker->corners[*corner] = std::array{x, y};
    }
  }
  // A marker with three corners seen stays in n_aruco_total but gets no outline and is not counted
  // as detected.
  for (const auto& marker : markers) {
    if (!std::all_of(marker.corners.begin(), marker.corners.end(),
                     [](const auto& c) { return c.has_value(); })) {
      continue;
    }
    ArucoMarkerModel model{marker.id, {}};
    for (int j = 0; j < 4; ++j) model.corners[j] = *marker.corners[j];
    overlay.aruco_markers.push_back(model);
  }
  overlay.metadata.n_charuco_detected = static_cast<int>(overlay.charuco_corners.size());
  overlay.metadata.n_aruco_detected = static_cast<int>(overlay.aruco_markers.size());
  return overlay;
}

// OrderedJson keeps keys in the order they are added, so the order of these statements is the key
// order in the output.
OrderedJson CharucoOverlayData::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["camera_id"] = camera_id;
  json["frame_number"] = frame_number;
  json["metadata"] = {{"n_charuco_detected", metadata.n_charuco_detected},
                      {"n_charuco_total", metadata.n_charuco_total},
                      {"n_aruco_detected", metadata.n_aruco_detected},
                      {"n_aruco_total", metadata.n_aruco_total},
                      {"image_width", metadata.image_width},
                      {"image_height", metadata.image_height}};
  json["message_type"] = "charuco_overlay";
  // OrderedJson stores its members in a vector, so adding another key can move them. This
  // reference must be finished with before "aruco_markers" is added.
  auto& corners = json["charuco_corners"] = OrderedJson::array();
  for (const auto& corner : charuco_corners) {
    OrderedJson point = OrderedJson::object();
    point["id"] = corner.id;
    point["x"] = number_or_null(corner.x);
    point["y"] = number_or_null(corner.y);
    corners.push_back(std::move(point));
  }
  auto& markers = json["aruco_markers"] = OrderedJson::array();
  for (const auto& marker : aruco_markers) {
    OrderedJson model = OrderedJson::object();
    model["id"] = marker.id;
    auto& marker_corners = model["corners"] = OrderedJson::array();
    // A braced pair without a string in it becomes a JSON array, here [x, y].
    for (const auto& [x, y] : marker.corners)
      marker_corners.push_back({number_or_null(x), number_or_null(y)});
    markers.push_back(std::move(model));
  }
  return json;
}

SkeletonOverlayData SkeletonOverlayData::from_observation(std::string camera_id,
                                                          const tracking::Observation& observation,
                                                          double scale,
                                                          std::string tracker_definition_name) {
  SkeletonOverlayData overlay;
  overlay.camera_id = std::move(camera_id);
  overlay.frame_number = observation.frame_number;
  overlay.tracker_id = std::move(tracker_definition_name);
  overlay.image_height = observation.image_size[0];
  overlay.image_width = observation.image_size[1];
  // The fields start as 0, which would read as a real box at the image origin. NaN is set before
  // the first return, so an observation with no body stage or no box yields nulls.
  overlay.bbox_x1 = overlay.bbox_y1 = overlay.bbox_x2 = overlay.bbox_y2 = NaN;
  auto body = observation.stages.find("body");
  if (body == observation.stages.end()) return overlay;
  if (const auto& points = body->second.keypoints) {
    overlay.points.reserve(points->n_points());
    for (int row = 0; row < points->n_points(); ++row) {
      const auto xyz = points->xyz().row(row);
      // Visibility plays no part here: points with low visibility are kept and carry their value
      // along. A missing z does not drop the point either; it is written as null.
      if (std::isnan(xyz[0]) || std::isnan(xyz[1])) continue;
      overlay.points.push_back({points->names()[row], xyz[0] * scale, xyz[1] * scale,
                                xyz[2] * scale, points->visibility()[row]});
    }
  }
  // Independent of the keypoints: a stage may have a box without points, or the reverse. The
  // detector flag stays false when there is no box, even if the detector ran.
  if (!body->second.bounding_boxes.empty()) {
    const auto& box = body->second.bounding_boxes.front();
    overlay.bbox_x1 = box.x1 * scale;
    overlay.bbox_y1 = box.y1 * scale;
    overlay.bbox_x2 = box.x2 * scale;
    overlay.bbox_y2 = box.y2 * scale;
    overlay.bbox_from_detector = body->second.detector_ran;
  }
  return overlay;
}

OrderedJson SkeletonOverlayData::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["camera_id"] = camera_id;
  json["frame_number"] = frame_number;
  json["tracker_id"] = tracker_id;
  json["image_width"] = image_width;
  json["image_height"] = image_height;
  json["message_type"] = "skeleton_overlay";
  // This array is filled before the box keys are added, as those additions could move it and leave
  // the reference dangling.
  auto& points_json = json["points"] = OrderedJson::array();
  for (const auto& point : points) {
    OrderedJson model = OrderedJson::object();
    model["name"] = point.name;
    model["x"] = number_or_null(point.x);
    model["y"] = number_or_null(point.y);
    model["z"] = number_or_null(point.z);
    model["visibility"] = number_or_null(point.visibility);
    points_json.push_back(std::move(model));
  }
  json["bbox_x1"] = number_or_null(bbox_x1);
  json["bbox_y1"] = number_or_null(bbox_y1);
  json["bbox_x2"] = number_or_null(bbox_x2);
  json["bbox_y2"] = number_or_null(bbox_y2);
  json["bbox_from_detector"] = bbox_from_detector;
  return json;
}

tracking::OrderedMap<CharucoOverlayData> charuco_overlay_data(
    const AggregationNodeOutputMessage& output) {
  tracking::OrderedMap<CharucoOverlayData> overlays;
  for (const auto& [camera_id, camera_output] : output.camera_node_outputs) {
    // Cameras without a ChArUco observation are left out, not listed with an empty overlay.
    if (!camera_output.charuco_observation) continue;
    overlays.insert_or_assign(camera_id, CharucoOverlayData::from_observation(
                                             camera_id, *camera_output.charuco_observation));
  }
  return overlays;
}

tracking::OrderedMap<SkeletonOverlayData> skeleton_overlay_data(
    const AggregationNodeOutputMessage& output) {
  // The configuration is optional, so its presence is tested before it is read; without one the
  // RTMPose name is used.
  const bool mediapipe = output.pipeline_config &&
                         output.pipeline_config->camera_node_config.detector_type == "mediapipe";
  // A reference to the name, not a copy, so the definition it belongs to has to outlive the loop
  // below.
  const std::string& schema =
      mediapipe ? MEDIAPIPE_WHOLEBODY_DEFINITION().name : RTMPOSE_WHOLEBODY_DEFINITION().name;
  tracking::OrderedMap<SkeletonOverlayData> overlays;
  for (const auto& [camera_id, camera_output] : output.camera_node_outputs) {
    if (!camera_output.skeleton_observation) continue;
    overlays.insert_or_assign(camera_id,
                              SkeletonOverlayData::from_observation(
                                  camera_id, *camera_output.skeleton_observation, 1.0, schema));
  }
  return overlays;
}

FrontendPayload FrontendPayload::from_aggregation_output(
    const AggregationNodeOutputMessage& output) {
  FrontendPayload payload;
  payload.frame_number = output.frame_number;
  payload.camera_group_id = output.camera_group_id;
  payload.pipeline_id = output.pipeline_id;
  payload.charuco_overlays = charuco_overlay_data(output);
  payload.skeleton_overlays = skeleton_overlay_data(output);
  // One NaN coordinate drops the whole point, so {1, NaN, 3} gives null. The xcom below is passed
  // on without this check, and a NaN in it turns just that coordinate into null.
  if (output.center_of_mass_result && !output.center_of_mass_result->total_body_com.hasNaN()) {
    const auto& com = output.center_of_mass_result->total_body_com;
    payload.center_of_mass = skeleton::Point3d{com.x(), com.y(), com.z()};
  }
  payload.xcom = output.xcom;
  return payload;
}

FrontendPayload FrontendPayload::camera_only(std::int64_t frame_number,
                                             std::string camera_group_id) {
  FrontendPayload payload;
  payload.frame_number = frame_number;
  payload.camera_group_id = std::move(camera_group_id);
  return payload;
}

OrderedJson FrontendPayload::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["frame_number"] = frame_number;
  json["camera_group_id"] = camera_group_id;
  json["message_type"] = "frontend_payload";
  json["pipeline_id"] = pipeline_id ? OrderedJson(*pipeline_id) : OrderedJson(nullptr);
  json["charuco_overlays"] = overlays_or_null(charuco_overlays);
  json["skeleton_overlays"] = overlays_or_null(skeleton_overlays);
  json["center_of_mass"] = point_or_null(center_of_mass);
  json["xcom"] = point_or_null(xcom);
  json["body_kinematics"] = nullptr;
  return json;
}

// Compact text without spaces or line breaks. With its default settings dump() throws if a string,
// such as a camera id, is not valid UTF-8.
std::string FrontendPayload::to_json_text() const { return to_json().dump(); }

}  // namespace quiltra::processing
