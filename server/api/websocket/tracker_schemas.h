#pragma once
// The keypoint schemas a new websocket client receives first, so that it can name and connect the
// points of every overlay it will be sent.

#include "processing/tracking/tracker_definition.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace quiltra::server {

// A schema from a tracking model's aspect: its landmark names, and per segment in the model's
// order the pair (proximal marker, distal marker).
processing::TrackerDefinition build_canonical_schema(std::string name, std::vector<std::string> landmark_names,
                                                     std::vector<tracking::Connection> segment_connections);

// "rtmpose_wholebody", "mediapipe_wholebody", then "canonical_body" and "canonical_hand" when their
// models load; each {"name", "tracked_points", "connections"}.
nlohmann::ordered_json collect_active_tracker_schemas();

}  // namespace quiltra::server
