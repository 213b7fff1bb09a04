#pragma once
// Drawing of ChArUco detections (the "charuco" stage's points): a marker at every corner seen in
// the recent frames, fading with age; for the current frame corner labels, the outlines and labels
// of fully seen board markers, and the list of corners not seen.

#include <opencv2/imgproc.hpp>

#include <memory>
#include <optional>
#include <string>

#include "tracking/annotation/annotator.h"
#include "tracking/annotation/marker_trail.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::tracking {

struct CharucoAnnotatorConfig {
  std::optional<int> show_tracks = 15;  // frames kept in the trail
  int corner_marker_type = cv::MARKER_DIAMOND;
  int corner_marker_size = 10;
  int corner_marker_thickness = 2;
  BgrColor corner_marker_color{255, 0, 255};
  int aruco_lines_thickness = 2;
  BgrColor aruco_lines_color{0, 255, 0};
  BgrColor text_color{215, 115, 40};
  double text_size = 0.5;  // font scale
  int text_thickness = 2;
  int text_font = cv::FONT_HERSHEY_SIMPLEX;
};

class CharucoAnnotator {
 public:
  CharucoAnnotator(CharucoAnnotatorConfig config, CharucoBoardDefinition board_def)
      : config_(config), board_def_(std::move(board_def)), history_(config.show_tracks) {}

  // A new image; the keypoints join the trail.
  cv::Mat annotate(const cv::Mat& image, const Keypoints& keypoints) {
    cv::Mat canvas = image.clone();
    draw(canvas, keypoints);
    return canvas;
  }
  // The same drawing onto `canvas` itself.
  void draw(cv::Mat& canvas, const Keypoints& keypoints);

  const CharucoAnnotatorConfig& config() const { return config_; }
  const CharucoBoardDefinition& board_def() const { return board_def_; }
  int history_size() const { return history_.size(); }

 private:
  void draw_markers(cv::Mat& canvas, const Keypoints& keypoints, int offset) const;

  CharucoAnnotatorConfig config_;
  CharucoBoardDefinition board_def_;
  MarkerTrail history_;
};

class CharucoObservationAnnotatorConfig : public AnnotatorConfig {
 public:
  explicit CharucoObservationAnnotatorConfig(CharucoBoardDefinition board_def)
      : board_def(std::move(board_def)) {}
  CharucoBoardDefinition board_def;
  CharucoAnnotatorConfig annotator_config;
  std::string stage_name = "charuco";
};

class CharucoObservationAnnotator : public StageKeypointsAnnotator<CharucoAnnotator> {
 public:
  // TypeError "Expected _CharucoObservationAnnotatorConfig, got ..." for another configuration.
  static std::unique_ptr<CharucoObservationAnnotator> create(const AnnotatorConfig& config);
  explicit CharucoObservationAnnotator(const CharucoObservationAnnotatorConfig& config)
      : StageKeypointsAnnotator({config.annotator_config, config.board_def}, config.stage_name) {}
};

}  // namespace quiltra::tracking
