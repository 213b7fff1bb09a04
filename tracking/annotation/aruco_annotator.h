#pragma once
// Drawing of ArUco detections (the "aruco" stage's points): every configured marker whose four
// corners were seen gets corner symbols and an outline, fading with age over the recent frames, and
// a label in the current frame.

#include <opencv2/imgproc.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tracking/annotation/annotator.h"
#include "tracking/annotation/marker_trail.h"

namespace quiltra::tracking {

struct ArucoAnnotatorConfig {
  std::optional<int> show_tracks = 15;
  int marker_lines_thickness = 2;
  BgrColor marker_lines_color{0, 255, 0};
  int corner_marker_type = cv::MARKER_CROSS;
  int corner_marker_size = 8;
  int corner_marker_thickness = 2;
  BgrColor corner_marker_color{255, 0, 255};
  BgrColor text_color{215, 115, 40};
  double text_size = 0.5;
  int text_thickness = 2;
  int text_font = cv::FONT_HERSHEY_SIMPLEX;
};

class ArucoAnnotator {
 public:
  ArucoAnnotator(ArucoAnnotatorConfig config, std::vector<int> aruco_ids);

  // A new image; the keypoints join the trail.
  cv::Mat annotate(const cv::Mat& image, const Keypoints& keypoints) {
    cv::Mat canvas = image.clone();
    draw(canvas, keypoints);
    return canvas;
  }
  // The same drawing onto `canvas` itself.
  void draw(cv::Mat& canvas, const Keypoints& keypoints);

  const ArucoAnnotatorConfig& config() const { return config_; }
  const std::vector<int>& aruco_ids() const { return aruco_ids_; }

 private:
  ArucoAnnotatorConfig config_;
  std::vector<int> aruco_ids_;
  std::vector<std::array<std::string, 4>> corner_names_;  // per id, "ArucoMarker-{id}-corner-{j}"
  MarkerTrail history_;
};

class ArucoObservationAnnotatorConfig : public AnnotatorConfig {
 public:
  explicit ArucoObservationAnnotatorConfig(std::vector<int> aruco_ids)
      : aruco_ids(std::move(aruco_ids)) {}
  std::vector<int> aruco_ids;
  ArucoAnnotatorConfig annotator_config;
  std::string stage_name = "aruco";
};

class ArucoObservationAnnotator : public StageKeypointsAnnotator<ArucoAnnotator> {
 public:
  // TypeError "Expected _ArucoObservationAnnotatorConfig, got ..." for another configuration.
  static std::unique_ptr<ArucoObservationAnnotator> create(const AnnotatorConfig& config);
  explicit ArucoObservationAnnotator(const ArucoObservationAnnotatorConfig& config)
      : StageKeypointsAnnotator({config.annotator_config, config.aruco_ids}, config.stage_name) {}
};

}  // namespace quiltra::tracking
