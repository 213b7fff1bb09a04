/*
 * Paints ChArUco corners by board id for each frame in the history, then adds the details that
 * belong to the current frame alone. Corners are found by id through their row in the keypoints,
 * while board markers are rebuilt in draw_markers by parsing keypoint names. The list of unseen
 * corners comes last, so its text lies on top of the other drawing. Each draw extends the history,
 * so it belongs to one frame and calls must follow frame order.
 */
#include "tracking/annotation/charuco_annotator.h"

#include <fmt/format.h>

#include <charconv>
#include <algorithm>
#include <string_view>
#include <vector>

#include "tracking/annotation/drawing.h"
#include "tracking/detectors/charuco/charuco_corners.h"
#include "tracking/detectors/charuco/type_checks.h"

namespace quiltra::tracking {

namespace {

constexpr std::string_view kMarkerCornerPrefix = "ArucoMarkerCorner-";
const BgrColor kMarkerLabelColor{255, 125, 0};

// The drawable position of corner `id` when it was seen (visibility not 0, x not NaN).
std::optional<cv::Point> seen_corner(const Keypoints& keypoints, int id) {
  // A negative row means the corner has no entry, so it must be ruled out before the row is used
  // as an index. pixel then also refuses an infinite x or a non-finite y.
  const int row = charuco_corner_row(keypoints, id);
  if (row < 0 || keypoints.visibility()(row) == 0.0) return std::nullopt;
  return pixel(keypoints.xyz()(row, 0), keypoints.xyz()(row, 1));
}

// Accepts a decimal integer that fills the whole text. Empty text, trailing characters as in "3x"
// and values too large for int all give nothing.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Slots are indexed by corner number and stay empty until that corner is seen, so the order of the
// keypoint rows does not matter.
struct SeenMarker {
  int id;
  std::array<std::optional<cv::Point>, 4> corners;
};

}  // namespace

void CharucoAnnotator::draw(cv::Mat& canvas, const Keypoints& keypoints) {
  const int offset = label_offset(canvas);
  history_.push(keypoints);
  for (int age = 0; age < history_.size(); ++age) {
    const Keypoints& entry = history_.at_age(age);
    const double scale = history_.scale_at_age(age);
    const cv::Scalar color = to_scalar(scaled_color(config_.corner_marker_color, scale));
    const int thickness = scaled_size(config_.corner_marker_thickness, scale);
    const int size = scaled_size(config_.corner_marker_size, scale);
    for (int id = 0; id < board_def_.n_corners(); ++id) {
      const auto at = seen_corner(entry, id);
      if (!at) continue;
      cv::drawMarker(canvas, *at, color, config_.corner_marker_type, size, thickness);
      if (age == 0) {
        draw_doubled_text(canvas, fmt::format("Corner#{}", id), *at + cv::Point(offset, offset),
                          config_.text_font, config_.text_size, config_.text_color,
                          config_.text_thickness);
      }
    }
    if (age == 0) draw_markers(canvas, entry, offset);
  }

  // Uses the keypoints passed in, not the trail, so a corner seen a frame ago but not now is
  // listed. A missing row and a visibility of 0 count alike.
  std::vector<int> unseen;
  for (int id = 0; id < board_def_.n_corners(); ++id) {
    const int row = charuco_corner_row(keypoints, id);
    if (row < 0 || keypoints.visibility()(row) == 0.0) unseen.push_back(id);
  }
  if (!unseen.empty()) {
    // The list starts 200 pixels from the right edge: x is 1080 on a canvas 1280 wide. Entries go
    // down in steps of 20, so the first three have baselines at 40, 60 and 80, below the heading
    // at 20.
    const int x = canvas.cols - 200;
    draw_doubled_text(canvas, "Undetected Corners:", {x, 20}, config_.text_font, config_.text_size,
                      config_.text_color, config_.text_thickness);
    for (std::size_t i = 0; i < unseen.size(); ++i) {
      draw_doubled_text(canvas, fmt::format(" - {}", unseen[i]), {x, 40 + 20 * static_cast<int>(i)},
                        config_.text_font, config_.text_size, config_.text_color,
                        config_.text_thickness);
    }
  }
}

void CharucoAnnotator::draw_markers(cv::Mat& canvas, const Keypoints& keypoints, int offset) const {
  std::vector<SeenMarker> markers;  // in the order of their first seen corner
  for (int row = 0; row < keypoints.n_points(); ++row) {
    const std::string_view name = keypoints.names()[row];
    if (!name.starts_with(kMarkerCornerPrefix)) continue;
    // The search starts after the prefix, so it finds the dash between id and corner:
    // "ArucoMarkerCorner-12-3" gives id 12 and corner 3.
    const auto dash = name.find('-', kMarkerCornerPrefix.size());
    if (dash == std::string_view::npos) continue;
    const auto id = parse_int(name.substr(kMarkerCornerPrefix.size(), dash - kMarkerCornerPrefix.size()));
    const auto j = parse_int(name.substr(dash + 1));
    // The range test keeps j a valid index into the four corner slots.
    if (!id || !j || *j < 0 || *j > 3) continue;
    if (keypoints.visibility()(row) == 0.0) continue;
    const auto at = pixel(keypoints.xyz()(row, 0), keypoints.xyz()(row, 1));
    if (!at) continue;
    auto marker = std::find_if(markers.begin(), markers.end(), [&](const auto& m) { return m.id == *id; });
    // The first drawable corner of an id creates its entry; later ones fill the same entry, and a
    // repeated corner replaces the earlier position.
    if (marker == markers.end()) marker = markers.insert(markers.end(), SeenMarker{*id, {}});
    marker->corners[*j] = at;
  }
  for (const auto& marker : markers) {
    std::vector<cv::Point> outline;
    for (const auto& corner : marker.corners) {
      if (corner) outline.push_back(*corner);
    }
    if (outline.size() != 4) continue;
    draw_closed_outline(canvas, outline, to_scalar(config_.aruco_lines_color),
                        config_.aruco_lines_thickness);
    draw_doubled_text(canvas, fmt::format("Aruco#{}", marker.id), outline[0] + cv::Point(offset, offset),
                      config_.text_font, config_.text_size, kMarkerLabelColor, 1);
  }
}

std::unique_ptr<CharucoObservationAnnotator> CharucoObservationAnnotator::create(
    const AnnotatorConfig& config) {
  return std::make_unique<CharucoObservationAnnotator>(
      expect_kind<CharucoObservationAnnotatorConfig>(config, "_CharucoObservationAnnotatorConfig"));
}

}  // namespace quiltra::tracking
