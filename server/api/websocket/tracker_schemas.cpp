/*
 * Builds the JSON object of keypoint schemas, keyed by schema name. The two whole-body definitions
 * go in first, then the canonical body and hand, which are derived from loaded skeleton models and
 * left out when that fails. Insertion order is the order in which the schemas are sent.
 */
#include "server/api/websocket/tracker_schemas.h"

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/models/tracking_model_files.h"

#include <optional>

namespace quiltra::server {
namespace {

// Nothing when the model cannot be loaded or built: the client then goes without that schema.
std::optional<processing::TrackerDefinition> canonical_schema(std::string name, skeleton::ModelInfo (*load)(),
                                                              const std::string& aspect) {
  // load is called inside this try, so its exceptions are caught as well; a model loaded by the
  // caller and passed in would throw past the catch.
  try {
    const auto structure = skeleton::AnatomicalStructure::from_model_info(load(), aspect);
    std::vector<tracking::Connection> connections;
    // A structure without segment connections still gives a schema, with its points and an empty
    // connection list.
    if (const auto& segments = structure.segment_connections()) {
      for (const auto& [segment, connection] : *segments) connections.emplace_back(connection.proximal, connection.distal);
    }
    return build_canonical_schema(std::move(name), structure.landmark_names(), std::move(connections));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

processing::TrackerDefinition build_canonical_schema(std::string name, std::vector<std::string> landmark_names,
                                                     std::vector<tracking::Connection> segment_connections) {
  return processing::TrackerDefinition{std::move(name), std::move(landmark_names), std::move(segment_connections)};
}

nlohmann::ordered_json collect_active_tracker_schemas() {
  nlohmann::ordered_json schemas = nlohmann::ordered_json::object();
  for (const auto* definition :
       {&processing::RTMPOSE_WHOLEBODY_DEFINITION(), &processing::MEDIAPIPE_WHOLEBODY_DEFINITION()}) {
    // Nothing guards these two: an exception here reaches the caller, unlike one from loading a
    // canonical model.
    schemas[definition->name] = definition->to_json();
  }
  if (auto body = canonical_schema("canonical_body", skeleton::CanonicalBodyModelInfo, "body")) {
    schemas[body->name] = body->to_json();
  }
  if (auto hand = canonical_schema("canonical_hand", skeleton::CanonicalHandModelInfo, "hand")) {
    schemas[hand->name] = hand->to_json();
  }
  return schemas;
}

}  // namespace quiltra::server
