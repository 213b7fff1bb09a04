#pragma once
// The ArUco marker and ChArUco board detection that the marker detectors need, built on the aruco
// module's free functions (detectMarkers, interpolateCornersCharuco) with OpenCV's defaults: default
// detector parameters, no marker refinement, no camera model, at least two neighbouring markers per
// interpolated corner. One exception: this OpenCV's candidate filter drops a marker whose outline
// lies close inside a larger outline that is not a marker - the white square around each inner
// marker of a board seen nearly head-on - so every candidate is identified and overlapping
// identified markers are merged here, the outermost kept. Everything is built once; buffers are
// reused between frames. One instance is used by one thread at a time.
//
// Positions are pixels with the origin at the top-left corner of the top-left pixel (OpenCV's
// aruco convention). Marker corners come in OpenCV's order (clockwise from the marker's top left).

#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>

#include <vector>

#include "tracking/detectors/charuco/charuco_board_definition.h"
#include "tracking/detectors/detector.h"

namespace quiltra::tracking {

struct MarkerDetection {
  std::vector<std::vector<cv::Point2f>> corners;  // 4 per marker
  std::vector<int> ids;
  std::vector<std::vector<cv::Point2f>> rejected;  // candidates without a valid code
};

struct CharucoBoardDetection {
  std::vector<cv::Point2f> charuco_corners;
  std::vector<int> charuco_ids;
  std::vector<std::vector<cv::Point2f>> marker_corners;  // 4 per marker
  std::vector<int> marker_ids;
};

// The raw results as the detector contract's tensors: (K, 1, 2) corners, (K, 1) ids, (L, 1, 4, 2)
// marker corners, (L, 1) marker ids; for markers (L, 1, 4, 2), (L, 1), rejected (R, 1, 4, 2).
std::vector<Tensor> to_tensors(const CharucoBoardDetection& detection);
std::vector<Tensor> to_tensors(const MarkerDetection& detection);
// The inverse; a missing or empty tensor means nothing was found. Only the element counts matter,
// so squeezed shapes work too. ValueError when counts do not pair up.
CharucoBoardDetection charuco_detection_from_tensors(const std::vector<Tensor>& raw);
MarkerDetection marker_detection_from_tensors(const std::vector<Tensor>& raw);

// OpenCV's predefined dictionary; ValueError for an unknown enum value.
cv::Ptr<cv::aruco::Dictionary> predefined_dictionary(int dictionary_enum);

// An 8-bit image as one grey channel: three channels (blue, green, red) are converted into
// `buffer`, one channel is returned as it is. ValueError for any other kind of image.
const cv::Mat& to_grey(const cv::Mat& image, cv::Mat& buffer);
// The marker detectors' pre-processing: the grey image with empty metadata.
Preprocessed grey_preprocessed(const cv::Mat& image);

class OpenCvArucoDetector {
 public:
  explicit OpenCvArucoDetector(cv::Ptr<cv::aruco::Dictionary> dictionary);
  // `grey`: one 8-bit channel. An image without pixels finds nothing.
  void detect_markers(const cv::Mat& grey, MarkerDetection& out);
  void detect_markers(const cv::Mat& grey, std::vector<std::vector<cv::Point2f>>& corners,
                      std::vector<int>& ids, std::vector<std::vector<cv::Point2f>>& rejected);

  const cv::Ptr<cv::aruco::Dictionary>& dictionary() const { return dictionary_; }
  const cv::Ptr<cv::aruco::DetectorParameters>& parameters() const { return parameters_; }

 private:
  void keep_outermost(std::vector<std::vector<cv::Point2f>>& corners, std::vector<int>& ids);

  cv::Ptr<cv::aruco::Dictionary> dictionary_;
  cv::Ptr<cv::aruco::DetectorParameters> parameters_;
  // Reused between frames.
  std::vector<std::vector<cv::Point2f>> found_corners_;
  std::vector<int> found_ids_;
  std::vector<std::size_t> order_;
  std::vector<double> perimeters_;
  std::vector<bool> kept_;
};

class OpenCvCharucoDetector {
 public:
  // Board of the definition's size, square and marker lengths in millimetres and dictionary.
  explicit OpenCvCharucoDetector(const CharucoBoardDefinition& board);
  // Markers, then the inner corners interpolated from them and refined to sub-pixel precision.
  void detect_board(const cv::Mat& grey, CharucoBoardDetection& out);

  const cv::Ptr<cv::aruco::CharucoBoard>& board() const { return board_; }
  // The board's marker ids in the board's order.
  const std::vector<int>& marker_ids() const { return board_->ids; }

 private:
  cv::Ptr<cv::aruco::CharucoBoard> board_;
  OpenCvArucoDetector marker_detector_;
  std::vector<std::vector<cv::Point2f>> rejected_;  // reused; not reported
};

}  // namespace quiltra::tracking
