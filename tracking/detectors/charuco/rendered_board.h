/*
 * Adapts a CharucoBoardDefinition to the camera library's renderer. geometry() picks out the
 * fields that library works with, and centred() and render() convert through it on each call and
 * forward their other arguments unchanged.
 */
#pragma once
// The camera library's board renderer for tests and benchmarks that hold a board definition.

#include "camera/camera/rendered_board.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::tracking::rendered_board {

using camera::rendered_board::BoardView;
using camera::rendered_board::camera_matrix;
using camera::rendered_board::RenderedBoard;
using camera::rendered_board::rotation;

inline camera::rendered_board::BoardGeometry geometry(const CharucoBoardDefinition& board) {
  // The initialiser is positional, so its order must match what BoardGeometry takes; both lengths
  // are in millimetres.
  return {board.squares_x, board.squares_y, board.square_length_mm, board.aruco_marker_length_mm(),
          board.aruco_dictionary_enum};
}

inline cv::Vec3d centred(const CharucoBoardDefinition& board, const cv::Vec3d& rvec,
                         double distance_mm) {
  return camera::rendered_board::centred(geometry(board), rvec, distance_mm);
}

inline RenderedBoard render(const CharucoBoardDefinition& board, cv::Size size,
                            const cv::Matx33d& camera, const BoardView& view) {
  return camera::rendered_board::render(geometry(board), size, camera, view);
}

}  // namespace quiltra::tracking::rendered_board
