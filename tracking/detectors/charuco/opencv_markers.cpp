/*
 * Finds ArUco markers and ChArUco corners in grey images with OpenCV, and turns the results into
 * flat float tensors and back. Detection looks for markers, merges overlapping finds and, for a
 * board, interpolates the inner corners from the markers that remain. Writers and readers of
 * tensors must agree on the order of the tensors and of the values, since readers go by index and
 * element count and ignore shapes. The detector classes keep scratch buffers between calls and
 * clear the caller's output first, so no result carries over from an earlier frame.
 */
#include "tracking/detectors/charuco/opencv_markers.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>

#include "runtime/errors.h"

namespace quiltra::tracking {

namespace {

// Stores x and y alternately: points (1, 2) and (3, 4) give shape (2, 1, 2) and values 1, 2, 3, 4.
Tensor point_tensor(const std::vector<cv::Point2f>& points) {
  Tensor tensor{{static_cast<std::int64_t>(points.size()), 1, 2}, {}};
  tensor.values.reserve(points.size() * 2);
  for (const auto& p : points) tensor.values.insert(tensor.values.end(), {p.x, p.y});
  return tensor;
}

// Each quad must have exactly four points, because the shape states four whatever the quad holds.
Tensor quad_tensor(const std::vector<std::vector<cv::Point2f>>& quads) {
  Tensor tensor{{static_cast<std::int64_t>(quads.size()), 1, 4, 2}, {}};
  tensor.values.reserve(quads.size() * 8);
  for (const auto& quad : quads) {
    for (const auto& p : quad) tensor.values.insert(tensor.values.end(), {p.x, p.y});
  }
  return tensor;
}

// Ids travel as floats, which hold whole numbers exactly up to 16777216, far above the ids of a
// dictionary.
Tensor id_tensor(const std::vector<int>& ids) {
  Tensor tensor{{static_cast<std::int64_t>(ids.size()), 1}, {}};
  tensor.values.assign(ids.begin(), ids.end());
  return tensor;
}

// Returns a reference, so the empty fallback is static, and raw must outlive the result.
const std::vector<float>& values_of(const std::vector<Tensor>& raw, std::size_t index) {
  static const std::vector<float> kNone;
  return index < raw.size() ? raw[index].values : kNone;
}

std::vector<cv::Point2f> points_from(const std::vector<float>& values) {
  std::vector<cv::Point2f> points;
  points.reserve(values.size() / 2);
  // Testing i + 1 rather than size() - 1 avoids unsigned wrap-around when there are no values.
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) points.emplace_back(values[i], values[i + 1]);
  return points;
}

std::vector<std::vector<cv::Point2f>> quads_from(const std::vector<float>& values) {
  std::vector<std::vector<cv::Point2f>> quads;
  // Takes whole groups of eight: 16 values give two quads, and a shorter rest is left out.
  for (std::size_t i = 0; i + 7 < values.size(); i += 8) {
    quads.push_back({{values[i], values[i + 1]},
                     {values[i + 2], values[i + 3]},
                     {values[i + 4], values[i + 5]},
                     {values[i + 6], values[i + 7]}});
  }
  return quads;
}

// Iterators do not convert to int, so the braces select the range constructor, which converts each
// float to an int.
std::vector<int> ids_from(const std::vector<float>& values) {
  return {values.begin(), values.end()};
}

void require_pairing(std::size_t items, std::size_t ids, std::size_t values, std::size_t per_item,
                     std::string_view what) {
  // The remainder has to be checked as well, because the item count was rounded down: 5
  // coordinates with 2 ids give 5 / 2 = 2 items, which would seem to match.
  if (values % per_item != 0 || items != ids) {
    throw ValueError(fmt::format("{}: {} coordinates do not pair with {} ids", what, values, ids));
  }
}

}  // namespace

std::vector<Tensor> to_tensors(const CharucoBoardDetection& detection) {
  return {point_tensor(detection.charuco_corners), id_tensor(detection.charuco_ids),
          quad_tensor(detection.marker_corners), id_tensor(detection.marker_ids)};
}

std::vector<Tensor> to_tensors(const MarkerDetection& detection) {
  return {quad_tensor(detection.corners), id_tensor(detection.ids), quad_tensor(detection.rejected)};
}

// Reads tensors in the order to_tensors() writes them. Pairing is checked before anything is
// built, so corners and ids in the result have equal lengths.
CharucoBoardDetection charuco_detection_from_tensors(const std::vector<Tensor>& raw) {
  const auto& corners = values_of(raw, 0);
  const auto& ids = values_of(raw, 1);
  const auto& marker_corners = values_of(raw, 2);
  const auto& marker_ids = values_of(raw, 3);
  require_pairing(corners.size() / 2, ids.size(), corners.size(), 2, "ChArUco corners");
  require_pairing(marker_corners.size() / 8, marker_ids.size(), marker_corners.size(), 8,
                  "ArUco markers");
  return {points_from(corners), ids_from(ids), quads_from(marker_corners), ids_from(marker_ids)};
}

MarkerDetection marker_detection_from_tensors(const std::vector<Tensor>& raw) {
  const auto& corners = values_of(raw, 0);
  const auto& ids = values_of(raw, 1);
  require_pairing(corners.size() / 8, ids.size(), corners.size(), 8, "ArUco markers");
  // Rejected outlines have no ids, so there is no count to pair them with.
  return {quads_from(corners), ids_from(ids), quads_from(values_of(raw, 2))};
}

cv::Ptr<cv::aruco::Dictionary> predefined_dictionary(int dictionary_enum) {
  // The enum's values are contiguous, so a range check covers them.
  if (dictionary_enum < cv::aruco::DICT_4X4_50 || dictionary_enum > cv::aruco::DICT_APRILTAG_36h11) {
    throw ValueError(fmt::format("Unknown ArUco dictionary: {}", dictionary_enum));
  }
  return cv::aruco::getPredefinedDictionary(dictionary_enum);
}

// The result refers to either image or buffer, so it is valid only while both live and buffer is
// not overwritten.
const cv::Mat& to_grey(const cv::Mat& image, cv::Mat& buffer) {
  if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3)) {
    throw ValueError(fmt::format(
        "Expected an 8-bit image with 1 or 3 channels, got depth {} with {} channels",
        image.depth(), image.channels()));
  }
  if (image.channels() == 1) return image;
  cv::cvtColor(image, buffer, cv::COLOR_BGR2GRAY);
  return buffer;
}

Preprocessed grey_preprocessed(const cv::Mat& image) {
  cv::Mat buffer;
  const cv::Mat& grey = to_grey(image, buffer);
  // Copies the Mat header, which shares reference-counted pixels, so converted pixels outlive the
  // local buffer. A one-channel input shares its pixels with the caller's image.
  return {grey, EmptyMetadata{}};
}

OpenCvArucoDetector::OpenCvArucoDetector(cv::Ptr<cv::aruco::Dictionary> dictionary)
    : dictionary_(std::move(dictionary)), parameters_(cv::aruco::DetectorParameters::create()) {
  // Every candidate outline is identified; overlapping results are merged below instead.
  parameters_->minMarkerDistanceRate = 0.0;
}

void OpenCvArucoDetector::detect_markers(const cv::Mat& grey, MarkerDetection& out) {
  detect_markers(grey, out.corners, out.ids, out.rejected);
}

void OpenCvArucoDetector::detect_markers(const cv::Mat& grey,
                                         std::vector<std::vector<cv::Point2f>>& corners,
                                         std::vector<int>& ids,
                                         std::vector<std::vector<cv::Point2f>>& rejected) {
  // Cleared before the early return, so an empty image does not leave the previous frame's markers
  // in place.
  corners.clear();
  ids.clear();
  rejected.clear();
  if (grey.empty()) return;
  // Raw finds go into member buffers, since keep_outermost() has yet to choose among them;
  // rejected outlines go straight to the caller.
  cv::aruco::detectMarkers(grey, dictionary_, found_corners_, found_ids_, parameters_, rejected);
  keep_outermost(corners, ids);
}

// One marker is found once per threshold window and outline; a genuine marker never lies inside
// another one. Largest outlines first, each kept unless its centre lies inside one already kept.
void OpenCvArucoDetector::keep_outermost(std::vector<std::vector<cv::Point2f>>& corners,
                                         std::vector<int>& ids) {
  order_.resize(found_ids_.size());
  perimeters_.resize(found_ids_.size());
  for (std::size_t i = 0; i < found_ids_.size(); ++i) {
    order_[i] = i;
    perimeters_[i] = cv::arcLength(found_corners_[i], true);
  }
  // Sorts indices, not quads, so OpenCV's order can be restored later. Being stable, it lets the
  // earlier of two equally long outlines win.
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return perimeters_[a] > perimeters_[b]; });
  // assign() rather than resize(), so that flags from the previous frame are reset.
  kept_.assign(found_ids_.size(), false);
  for (const std::size_t i : order_) {
    const auto& quad = found_corners_[i];
    const cv::Point2f centre = (quad[0] + quad[1] + quad[2] + quad[3]) * 0.25f;
    bool inside_kept = false;
    for (std::size_t j = 0; j < found_ids_.size() && !inside_kept; ++j) {
      // Zero means on the edge and counts as inside. Two outlines with sides of 120 and 100 pixels
      // around one centre have perimeters 480 and 400: the first is kept, and the second is
      // dropped because its centre lies within it. Ids play no part in this.
      inside_kept = kept_[j] && cv::pointPolygonTest(found_corners_[j], centre, false) >= 0;
    }
    kept_[i] = !inside_kept;
  }
  for (std::size_t i = 0; i < found_ids_.size(); ++i) {  // in OpenCV's order
    if (!kept_[i]) continue;
    corners.push_back(found_corners_[i]);
    ids.push_back(found_ids_[i]);
  }
}

namespace {

// OpenCV's model of the board, once it is known that its dictionary holds every marker.
cv::Ptr<cv::aruco::CharucoBoard> detectable_board(const CharucoBoardDefinition& board) {
  board.check_markers_fit_dictionary();
  return cv::aruco::CharucoBoard::create(board.squares_x, board.squares_y,
                                         static_cast<float>(board.square_length_mm),
                                         static_cast<float>(board.aruco_marker_length_mm()),
                                         predefined_dictionary(board.aruco_dictionary_enum));
}

}  // namespace

// The board must be built first, as the marker detector takes its dictionary; the order of the
// members in the class ensures this.
OpenCvCharucoDetector::OpenCvCharucoDetector(const CharucoBoardDefinition& board)
    : board_(detectable_board(board)), marker_detector_(board_->dictionary) {}

void OpenCvCharucoDetector::detect_board(const cv::Mat& grey, CharucoBoardDetection& out) {
  marker_detector_.detect_markers(grey, out.marker_corners, out.marker_ids, rejected_);
  // Corners are cleared before the early return, so a frame without markers reports no corners
  // either.
  out.charuco_corners.clear();
  out.charuco_ids.clear();
  if (out.marker_ids.empty()) return;
  // Works on the merged markers, so a marker found twice at one place contributes once.
  cv::aruco::interpolateCornersCharuco(out.marker_corners, out.marker_ids, grey, board_,
                                       out.charuco_corners, out.charuco_ids);
}

}  // namespace quiltra::tracking
