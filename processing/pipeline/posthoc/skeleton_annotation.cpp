/*
 * Turns a skeleton's connections and point names into a drawing schema whose colours follow body
 * regions. A point name is mapped to a region, the region to a colour, and lines or points of one
 * colour share a group. Lines are grouped first and points after them, and the two never share a
 * group even when their colours match.
 */
#include "processing/pipeline/posthoc/skeleton_annotation.h"

#include <algorithm>
#include <cctype>

namespace quiltra::processing {
namespace {

// Appends `connection` to the group of `color`, creating the group at the end when it is new.
void add_to_group(std::vector<tracking::ConnectionGroupSchema>& groups, std::size_t first_group,
                  const tracking::BgrColor& color, tracking::Connection connection, int thickness,
                  bool colours_points) {
  // The search begins at `first_group`, which keeps points out of line groups of the same colour.
  // Those have another thickness and set no keypoint colour here.
  auto group = std::find_if(groups.begin() + static_cast<std::ptrdiff_t>(first_group), groups.end(),
                            [&](const auto& g) { return g.connection_color == color; });
  if (group == groups.end()) {
    groups.push_back({.connection_color = color, .connection_thickness = thickness});
    if (colours_points) groups.back().keypoint_color = color;
    // `push_back` may reallocate the vector, so the iterator is taken afresh.
    group = std::prev(groups.end());
  }
  group->connections.push_back(std::move(connection));
}

}  // namespace

SkeletonRegion skeleton_region(std::string_view point_name) {
  std::string name(point_name);
  // `std::tolower` is undefined for negative values, hence the unsigned parameter for characters
  // beyond ASCII.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The order decides: "left_hand_wrist" also contains "left" and would count as the left side if
  // the general tests came first. "Right_Knee" is lower-cased and, with no hand prefix, becomes
  // the right side.
  if (name.starts_with("face")) return SkeletonRegion::FACE;
  if (name.starts_with("left_hand")) return SkeletonRegion::LEFT_HAND;
  if (name.starts_with("right_hand")) return SkeletonRegion::RIGHT_HAND;
  if (name.find("left") != std::string::npos) return SkeletonRegion::LEFT_SIDE;
  if (name.find("right") != std::string::npos) return SkeletonRegion::RIGHT_SIDE;
  return SkeletonRegion::CENTRE;
}

tracking::BgrColor region_color(SkeletonRegion region) {
  switch (region) {
    case SkeletonRegion::FACE:
      return {0, 215, 255};
    case SkeletonRegion::LEFT_HAND:
      return {255, 170, 0};
    case SkeletonRegion::RIGHT_HAND:
      return {0, 100, 255};
    case SkeletonRegion::LEFT_SIDE:
      return {255, 136, 68};
    case SkeletonRegion::RIGHT_SIDE:
      return {68, 68, 255};
    case SkeletonRegion::CENTRE:
      break;
  }
  return {0, 170, 0};
}

tracking::StageAnnotationSchema build_skeleton_stage_schema(
    std::span<const tracking::Connection> connections,
    std::span<const std::string> tracked_points) {
  tracking::StageAnnotationSchema schema;
  schema.connections.assign(connections.begin(), connections.end());
  auto& groups = schema.connection_groups;
  for (const auto& [a, b] : connections) {
    const SkeletonRegion region_a = skeleton_region(a);
    // A line from "nose" to "left_eye" takes the left side's colour, as "nose" is a centre point.
    // With two centre points it stays centre.
    const SkeletonRegion region =
        region_a == SkeletonRegion::CENTRE ? skeleton_region(b) : region_a;
    add_to_group(groups, 0, region_color(region), {a, b}, 2, false);
  }
  // If the lines made three groups, point groups start at index 3 and the search for a point's
  // colour never looks below that.
  const std::size_t first_point_group = groups.size();
  for (const auto& point : tracked_points) {
    add_to_group(groups, first_point_group, region_color(skeleton_region(point)), {point, point}, 1,
                 true);
  }
  schema.draw_boxes = true;
  schema.box_color_detected = DETECTED_BOX_COLOR;
  schema.box_color_reused = CARRIED_OVER_BOX_COLOR;
  return schema;
}

}  // namespace quiltra::processing
