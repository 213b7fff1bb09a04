#pragma once
// How recorded-video annotation colours a skeleton: each point by its body region (face, hands,
// left and right side, centre), each line by the region it belongs to, person boxes by whether the
// detector ran on the frame.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/annotation/keypoint_annotator.h"

namespace quiltra::processing {

enum class SkeletonRegion { FACE, LEFT_HAND, RIGHT_HAND, LEFT_SIDE, RIGHT_SIDE, CENTRE };

// By the lower-cased name: "face…", "left_hand…", "right_hand…", then containing "left" (also
// when it contains "right"), containing "right", else centre.
SkeletonRegion skeleton_region(std::string_view point_name);
tracking::BgrColor region_color(SkeletonRegion region);

inline constexpr tracking::BgrColor DETECTED_BOX_COLOR{0, 255, 0};
inline constexpr tracking::BgrColor CARRIED_OVER_BOX_COLOR{0, 140, 255};

// Lines coloured by their first point's region (the second's when the first is a centre point),
// grouped by colour at thickness 2; then every point in its own region colour (a group of
// self-pairs per colour at thickness 1); boxes drawn.
tracking::StageAnnotationSchema build_skeleton_stage_schema(
    std::span<const tracking::Connection> connections, std::span<const std::string> tracked_points);

}  // namespace quiltra::processing
