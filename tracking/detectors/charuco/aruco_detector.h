#pragma once
// Loose ArUco markers as a keypoint detector ("aruco", on the "cpu" session): the four corners of
// each configured marker id, "ArucoMarker-{id}-corner-{j}", in configuration order. Found points
// have x, y in pixels (origin at the top-left corner of the top-left pixel), z = 0 and visibility 1;
// the others are NaN with visibility 0. Keeps nothing between frames.

#include <opencv2/aruco.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tracking/detectors/charuco/opencv_markers.h"
#include "tracking/detectors/detector.h"
#include "tracking/detectors/detector_registry.h"

namespace quiltra::tracking {

class ArucoDetectorConfig : public KeypointDetectorConfig {
 public:
  std::string_view detector_type() const override { return "aruco"; }
  std::string_view session_backend() const override { return "cpu"; }
  nlohmann::ordered_json to_json() const override;
  static std::shared_ptr<const ArucoDetectorConfig> from_json(const nlohmann::ordered_json& json);

  std::vector<int> aruco_ids{0, 1, 2, 3};
  int aruco_dictionary_enum = cv::aruco::DICT_4X4_50;
};

class ArucoDetector : public KeypointDetector {
 public:
  // TypeError "Expected ArucoDetectorConfig, got ..." / "Expected CpuSession, got ...";
  // ValueError for an unknown dictionary.
  static std::unique_ptr<KeypointDetector> create(std::shared_ptr<const KeypointDetectorConfig> config,
                                                  std::shared_ptr<Session> session);
  ArucoDetector(std::shared_ptr<const ArucoDetectorConfig> config,
                std::shared_ptr<CpuSession> session);

  // `image`: 8-bit, three channels (blue, green, red) or one grey channel. `context` is not read.
  Keypoints detect(const cv::Mat& image, const DetectionContext* context = nullptr) override;
  Preprocessed preprocess(const cv::Mat& image) const override;
  // `raw`: the detection as to_tensors(MarkerDetection) gives it; rejected candidates are ignored.
  Keypoints postprocess(const std::vector<Tensor>& raw,
                        const DetectorMetadata& metadata) const override;
  Keypoints postprocess(const MarkerDetection& raw) const;
  const std::vector<std::string>& point_names() const override { return point_names_; }

  const std::vector<int>& aruco_ids() const { return aruco_ids_; }

 private:
  std::vector<int> aruco_ids_;
  OpenCvArucoDetector opencv_;
  std::vector<std::string> point_names_;
  cv::Mat grey_;  // reused buffers
  MarkerDetection raw_;
};

void register_aruco_detector(KeypointDetectorRegistry& registry);

}  // namespace quiltra::tracking
