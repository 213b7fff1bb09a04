#pragma once
// A square box derived from the parent stage's keypoints ("keypoint_bbox", "cpu" session): centred
// on the mean of the centre points, sized by the largest scaled distance of the scale pairs, never
// smaller than `min_box_size_px`. Lets a child stage crop around points its parent found (a hand
// around the wrist). Never looks at the image.

#include <string>
#include <utility>
#include <vector>

#include "tracking/detectors/detector.h"

namespace quiltra::tracking {

template <class Detector, class Config>
class DetectorRegistry;

class KeypointBoundingBoxDetectorConfig : public ObjectDetectorConfig {
 public:
  std::string_view detector_type() const override { return "keypoint_bbox"; }
  std::string_view session_backend() const override { return "cpu"; }
  nlohmann::ordered_json to_json() const override;
  static std::shared_ptr<const KeypointBoundingBoxDetectorConfig> from_json(
      const nlohmann::ordered_json& json);

  std::vector<std::string> center_keypoint_names;  // required
  std::vector<std::pair<std::string, std::string>> scale_keypoint_pairs;
  double scale_factor = 3.0;
  double min_box_size_px = 60.0;
  double min_visibility = 0.0;
};

class KeypointBoundingBoxDetector : public ObjectDetector {
 public:
  // Builds from any object-detector configuration and session of the right kinds; TypeError when
  // the configuration is not a KeypointBoundingBoxDetectorConfig or the session is missing.
  static std::unique_ptr<ObjectDetector> create(std::shared_ptr<const ObjectDetectorConfig> config,
                                                std::shared_ptr<Session> session);
  KeypointBoundingBoxDetector(std::shared_ptr<const KeypointBoundingBoxDetectorConfig> config,
                              std::shared_ptr<Session> session);

  // Zero or one box; `image` and `context` are not read.
  std::vector<BoundingBox> detect(const cv::Mat& image, const DetectionContext* context,
                                  const Keypoints* parent_keypoints) override;
  // The image unchanged with empty metadata.
  Preprocessed preprocess(const cv::Mat& image) const override;
  // The box comes from the parent's points, not from model outputs: always no box.
  std::vector<BoundingBox> postprocess(const std::vector<Tensor>& raw,
                                       const DetectorMetadata& metadata) const override;

 private:
  const KeypointBoundingBoxDetectorConfig& settings_;
};

void register_keypoint_bbox_detector(DetectorRegistry<ObjectDetector, ObjectDetectorConfig>& registry);

}  // namespace quiltra::tracking
