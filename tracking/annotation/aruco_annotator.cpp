/*
 * Paints ArUco markers and their trail by looking up keypoint names in a table built once from the
 * configured ids. Each draw pushes the frame's keypoints into the history before walking it, so
 * the current detection is painted and labelled in the same call. Since draw changes that history,
 * call it once per frame and in frame order; a repeated call adds another trail entry.
 */
#include "tracking/annotation/aruco_annotator.h"

#include <fmt/format.h>

#include "tracking/annotation/drawing.h"
#include "tracking/detectors/charuco/type_checks.h"

namespace quiltra::tracking {

ArucoAnnotator::ArucoAnnotator(ArucoAnnotatorConfig config, std::vector<int> aruco_ids)
    : config_(config), aruco_ids_(std::move(aruco_ids)), history_(config.show_tracks) {
  // Names are formatted once here, so draw need not build them per frame. Positions match
  // aruco_ids_: id 7 at index 2 makes corner_names_[2] hold "ArucoMarker-7-corner-0" to
  // "ArucoMarker-7-corner-3".
  for (const int id : aruco_ids_) {
    auto& names = corner_names_.emplace_back();
    for (int j = 0; j < 4; ++j) names[j] = fmt::format("ArucoMarker-{}-corner-{}", id, j);
  }
}

void ArucoAnnotator::draw(cv::Mat& canvas, const Keypoints& keypoints) {
  const int offset = label_offset(canvas);
  history_.push(keypoints);
  for (int age = 0; age < history_.size(); ++age) {
    const Keypoints& entry = history_.at_age(age);
    const double scale = history_.scale_at_age(age);
    const cv::Scalar line_color = to_scalar(scaled_color(config_.marker_lines_color, scale));
    const cv::Scalar corner_color = to_scalar(scaled_color(config_.corner_marker_color, scale));
    const int line_thickness = scaled_size(config_.marker_lines_thickness, scale);
    const int corner_size = scaled_size(config_.corner_marker_size, scale);
    for (std::size_t marker = 0; marker < aruco_ids_.size(); ++marker) {
      std::vector<cv::Point> corners;
      for (const auto& name : corner_names_[marker]) {
        // An absent, unseen or non-finite corner ends the search with fewer than four points, so
        // the size test below drops the marker for this age alone.
        if (!entry.has_name(name)) break;
        const int row = entry.index_of(name);
        if (entry.visibility()(row) == 0.0) break;
        const auto at = pixel(entry.xyz()(row, 0), entry.xyz()(row, 1));
        if (!at) break;
        corners.push_back(*at);
      }
      if (corners.size() != 4) continue;  // drawn only when all four corners were seen
      for (const auto& corner : corners) {
        cv::drawMarker(canvas, corner, corner_color, config_.corner_marker_type, corner_size,
                       config_.corner_marker_thickness);
      }
      // Corners were gathered in name order 0 to 3, which sets the outline's path and makes corner
      // 0 the label's anchor.
      draw_closed_outline(canvas, corners, line_color, line_thickness);
      if (age == 0) {
        draw_doubled_text(canvas, fmt::format("Aruco#{}", aruco_ids_[marker]),
                          corners[0] + cv::Point(offset, offset), config_.text_font,
                          config_.text_size, config_.text_color, config_.text_thickness);
      }
    }
  }
}

std::unique_ptr<ArucoObservationAnnotator> ArucoObservationAnnotator::create(
    const AnnotatorConfig& config) {
  return std::make_unique<ArucoObservationAnnotator>(
      expect_kind<ArucoObservationAnnotatorConfig>(config, "_ArucoObservationAnnotatorConfig"));
}

}  // namespace quiltra::tracking
