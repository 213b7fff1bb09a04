#pragma once
// The contract every detector implements. Object detectors find the box a stage crops to; keypoint
// detectors find named points in a crop. Detectors keep no frame-to-frame state (a backend with
// internal tracking clears it in reset_temporal_state). Every detector configuration names its
// registry key (`detector_type`) and the key of the session it runs on (`session_backend`).

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tracking/data_primitives/bounding_box.h"
#include "tracking/data_primitives/detection_context.h"
#include "tracking/data_primitives/keypoints.h"
#include "tracking/io/keypoint_schema.h"
#include "tracking/sessions/session.h"

namespace quiltra::tracking {

class DetectorConfig {
 public:
  virtual ~DetectorConfig() = default;
  virtual std::string_view detector_type() const = 0;
  virtual std::string_view session_backend() const = 0;
  // The name under which the ONNX session holds the detector's model ("onnx" detectors only).
  virtual std::optional<std::string> model_name() const { return std::nullopt; }
  // Stored form: "detector_type", "session_backend", then the detector's own settings.
  virtual nlohmann::ordered_json to_json() const = 0;
};

class ObjectDetectorConfig : public DetectorConfig {};
class KeypointDetectorConfig : public DetectorConfig {};

// What pre-processing hands to inference and post-processing. "onnx" detectors give a (3, H, W)
// tensor at the model's input size; others may give an image.
struct Preprocessed {
  std::variant<Tensor, cv::Mat> input;
  DetectorMetadata metadata;
};

class ObjectDetector {
 public:
  // TypeError when `session` is null (the sessions map had no entry for the configuration's key).
  ObjectDetector(std::shared_ptr<const ObjectDetectorConfig> config,
                 std::shared_ptr<Session> session);
  virtual ~ObjectDetector() = default;

  // Boxes in the pixel coordinates of `image`, the preferred first. `context` and
  // `parent_keypoints` (the parent stage's points, in `image` coordinates) may be null.
  virtual std::vector<BoundingBox> detect(const cv::Mat& image, const DetectionContext* context,
                                          const Keypoints* parent_keypoints) = 0;
  // Must be safe to call from several threads at once (reads only its arguments and the config).
  virtual Preprocessed preprocess(const cv::Mat& image) const = 0;
  // One image's outputs (each with a leading axis of 1) -> the boxes detect() would return.
  virtual std::vector<BoundingBox> postprocess(const std::vector<Tensor>& raw,
                                               const DetectorMetadata& metadata) const = 0;
  virtual void close() {}
  virtual void reset_temporal_state() {}
  virtual std::vector<Connection> connections() const { return {}; }

  const std::shared_ptr<const ObjectDetectorConfig>& config() const { return config_; }
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<const ObjectDetectorConfig> config_;
  std::shared_ptr<Session> session_;
};

class KeypointDetector {
 public:
  // TypeError when `session` is null.
  KeypointDetector(std::shared_ptr<const KeypointDetectorConfig> config,
                   std::shared_ptr<Session> session);
  virtual ~KeypointDetector() = default;

  // The full point set of point_names(), in the pixel coordinates of `image` (already the region
  // of interest); points not found are NaN with visibility 0. `context` may be null.
  virtual Keypoints detect(const cv::Mat& image, const DetectionContext* context) = 0;
  virtual Preprocessed preprocess(const cv::Mat& image) const = 0;
  virtual Keypoints postprocess(const std::vector<Tensor>& raw,
                                const DetectorMetadata& metadata) const = 0;
  virtual void close() {}
  virtual void reset_temporal_state() {}
  virtual std::vector<Connection> connections() const { return {}; }
  // The names the detector produces, in order; never changes.
  virtual const std::vector<std::string>& point_names() const = 0;

  const std::shared_ptr<const KeypointDetectorConfig>& config() const { return config_; }
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<const KeypointDetectorConfig> config_;
  std::shared_ptr<Session> session_;
};

}  // namespace quiltra::tracking
