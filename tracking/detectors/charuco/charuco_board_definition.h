#pragma once
// Geometry of a ChArUco board: a chessboard whose white squares carry ArUco markers. The one
// description of the board for detection, drawing and camera calibration. Lengths in millimetres.
//
// Inner corner k (OpenCV's numbering, row by row along x) lies at
// ((k mod (squares_x − 1)) · square, (k div (squares_x − 1)) · square, 0) in the board frame,
// whose origin is corner 0.

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>
#include <opencv2/aruco/dictionary.hpp>

namespace quiltra::tracking {

class CharucoBoardDefinition {
 public:
  // Validates: the marker must be smaller than the square, the board at least 2 × 2 squares, the
  // lengths positive, the dictionary one of OpenCV's predefined ones, and the markers no more than
  // the largest dictionary holds (whether the board's own dictionary holds them is
  // check_markers_fit_dictionary: a board only measured, never detected, may name another one).
  CharucoBoardDefinition(int squares_x, int squares_y, double square_length_mm,
                         double marker_length_ratio = 0.8,
                         int aruco_dictionary_enum = cv::aruco::DICT_4X4_250);

  static CharucoBoardDefinition create_letter_size_5x3() { return {5, 3, 54.0}; }
  static CharucoBoardDefinition create_test_data_7x5() { return {7, 5, 58.0}; }

  // Validation runs at construction only; later assignments are not checked again.
  int squares_x;
  int squares_y;
  double square_length_mm;
  double marker_length_ratio;
  int aruco_dictionary_enum;

  double aruco_marker_length_mm() const { return marker_length_ratio * square_length_mm; }
  int n_corners() const { return (squares_x - 1) * (squares_y - 1); }
  // One marker on every other square.
  int n_markers() const { return squares_x * squares_y / 2; }
  // How many markers the board's dictionary holds.
  int dictionary_size() const;
  // ValueError when the board has more markers than its dictionary holds: it cannot be detected.
  void check_markers_fit_dictionary() const;
  // n_corners × 3, mm, z = 0.
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> corner_positions_board_frame() const;
  cv::Ptr<cv::aruco::Dictionary> aruco_dictionary() const;

  // The five fields, then the derived aruco_marker_length_mm.
  nlohmann::ordered_json to_json() const;
  // The five fields only (the last two optional); any other key is refused, and so is an integer
  // field beyond the range of int.
  static CharucoBoardDefinition from_json(const nlohmann::ordered_json& json);

  bool operator==(const CharucoBoardDefinition&) const = default;
};

}  // namespace quiltra::tracking
