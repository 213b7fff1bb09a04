#pragma once
// Process-wide registries from `detector_type` to detector class: how to create a detector and how
// to read its configuration's stored form. Families register by explicit calls made before the
// first tracker is built (see each family's register function); the model-free ones — the
// keypoint-derived box detector ("keypoint_bbox") and the board and marker detectors ("charuco",
// "aruco") — are registered whenever a registry is first used. Nothing is ever
// removed. Keys are listed in registration order.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/data_primitives/ordered_map.h"
#include "tracking/detectors/detector.h"
#include "tracking/sessions/session.h"

namespace quiltra::tracking {

template <class Detector, class Config>
class DetectorRegistry {
 public:
  using Create =
      std::function<std::unique_ptr<Detector>(std::shared_ptr<const Config>, std::shared_ptr<Session>)>;
  using ParseConfig = std::function<std::shared_ptr<const Config>(const nlohmann::ordered_json&)>;
  struct Entry {
    std::string class_name;
    Create create;
    ParseConfig parse_config;
  };

  explicit DetectorRegistry(std::string kind) : kind_(std::move(kind)) {}

  // Registering a key again replaces its entry and keeps its place.
  void add(std::string_view key, Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(key, std::move(entry));
  }
  bool contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
  }
  // LookupError "No {kind} registered for type '{key}'. Registered types: [...]".
  Entry lookup(std::string_view key) const;
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, entry] : entries_) keys.push_back(key);
    return keys;
  }

 private:
  std::string kind_;
  mutable std::mutex mutex_;
  OrderedMap<Entry> entries_;
};

using ObjectDetectorRegistry = DetectorRegistry<ObjectDetector, ObjectDetectorConfig>;
using KeypointDetectorRegistry = DetectorRegistry<KeypointDetector, KeypointDetectorConfig>;

ObjectDetectorRegistry& OBJECT_DETECTOR_REGISTRY();
KeypointDetectorRegistry& KEYPOINT_DETECTOR_REGISTRY();

// The registered class's create() with the session stored under the configuration's
// `session_backend` (null when the map lacks it, which every detector refuses).
std::unique_ptr<ObjectDetector> build_object_detector(
    std::shared_ptr<const ObjectDetectorConfig> config, const SessionMap& sessions);
std::unique_ptr<KeypointDetector> build_keypoint_detector(
    std::shared_ptr<const KeypointDetectorConfig> config, const SessionMap& sessions);

// A configuration from its stored form, of the concrete kind its "detector_type" names
// (LookupError as above for an unknown one).
std::shared_ptr<const ObjectDetectorConfig> object_detector_config_from_json(
    const nlohmann::ordered_json& json);
std::shared_ptr<const KeypointDetectorConfig> keypoint_detector_config_from_json(
    const nlohmann::ordered_json& json);

}  // namespace quiltra::tracking
