/*
 * Holds the two process-wide registries and the ways into them. A `detector_type`, taken from a
 * configuration or from its stored form, finds an entry. The entry's functions then build the
 * detector with the session the configuration names, or parse the stored form.
 */
#include "tracking/detectors/detector_registry.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "tracking/detectors/charuco/marker_detectors.h"
#include "tracking/detectors/keypoint_bbox_detector.h"

namespace quiltra::tracking {

template <class Detector, class Config>
typename DetectorRegistry<Detector, Config>::Entry DetectorRegistry<Detector, Config>::lookup(
    std::string_view key) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can use the entry after the lock is released, even if add()
  // replaces it meanwhile.
  if (const Entry* entry = entries_.get(key)) return *entry;
  std::vector<std::string> quoted;
  for (const auto& [name, entry] : entries_) quoted.push_back(fmt::format("'{}'", name));
  throw LookupError(fmt::format("No {} registered for type '{}'. Registered types: [{}]", kind_,
                                key, fmt::join(quoted, ", ")));
}

// lookup() is defined in this source file, so these instantiations supply it to other translation
// units; another kind of registry needs its own line here.
template class DetectorRegistry<ObjectDetector, ObjectDetectorConfig>;
template class DetectorRegistry<KeypointDetector, KeypointDetectorConfig>;

ObjectDetectorRegistry& OBJECT_DETECTOR_REGISTRY() {
  static ObjectDetectorRegistry registry("ObjectDetector");
  static std::once_flag core_unit;
  // Threads arriving together wait for one registration; if it throws, the flag stays unset and
  // the next call tries again.
  std::call_once(core_unit, [] { register_keypoint_bbox_detector(registry); });
  return registry;
}

KeypointDetectorRegistry& KEYPOINT_DETECTOR_REGISTRY() {
  static KeypointDetectorRegistry registry("KeypointDetector");
  static std::once_flag core_unit;
  std::call_once(core_unit, [] {
    OBJECT_DETECTOR_REGISTRY();  // the detectors unit loads as a whole
    register_marker_detectors(registry);
  });
  return registry;
}

namespace {

std::shared_ptr<Session> session_for(const DetectorConfig& config, const SessionMap& sessions) {
  const auto* session = sessions.get(config.session_backend());
  return session != nullptr ? *session : nullptr;
}

std::string detector_type_of(const nlohmann::ordered_json& json, std::string_view record) {
  // The order of the tests matters: operator[] on a const json needs the key to exist, so it comes
  // after contains().
  if (!json.is_object() || !json.contains("detector_type") || !json["detector_type"].is_string()) {
    throw ValueError(fmt::format("{}: a 'detector_type' text is required, got {}", record, json.dump()));
  }
  return json["detector_type"].get<std::string>();
}

}  // namespace

std::unique_ptr<ObjectDetector> build_object_detector(
    std::shared_ptr<const ObjectDetectorConfig> config, const SessionMap& sessions) {
  // The key and the session are read while `config` still holds the configuration; create() takes
  // it by move.
  const auto entry = OBJECT_DETECTOR_REGISTRY().lookup(config->detector_type());
  auto session = session_for(*config, sessions);
  return entry.create(std::move(config), std::move(session));
}

std::unique_ptr<KeypointDetector> build_keypoint_detector(
    std::shared_ptr<const KeypointDetectorConfig> config, const SessionMap& sessions) {
  const auto entry = KEYPOINT_DETECTOR_REGISTRY().lookup(config->detector_type());
  auto session = session_for(*config, sessions);
  return entry.create(std::move(config), std::move(session));
}

namespace {

template <class Entry>
auto parse_with(const Entry& entry, const nlohmann::ordered_json& json, const std::string& type) {
  // An entry may come without a parser. Calling the empty std::function would throw
  // std::bad_function_call, which does not name the type.
  if (!entry.parse_config) {
    throw ValueError(fmt::format("Detector type '{}' has no stored configuration form", type));
  }
  return entry.parse_config(json);
}

}  // namespace

std::shared_ptr<const ObjectDetectorConfig> object_detector_config_from_json(
    const nlohmann::ordered_json& json) {
  const std::string type = detector_type_of(json, "ObjectDetectorConfig");
  return parse_with(OBJECT_DETECTOR_REGISTRY().lookup(type), json, type);
}

std::shared_ptr<const KeypointDetectorConfig> keypoint_detector_config_from_json(
    const nlohmann::ordered_json& json) {
  const std::string type = detector_type_of(json, "KeypointDetectorConfig");
  return parse_with(KEYPOINT_DETECTOR_REGISTRY().lookup(type), json, type);
}

}  // namespace quiltra::tracking
