#pragma once
// Synthetic camera views of a ChArUco board with their exact corner positions, for tests and
// benchmarks: the board as OpenCV draws it, seen by a pinhole camera (no distortion) at a given
// pose, optionally blurred and with added sensor noise. Positions use the detectors' convention
// (origin at the top-left corner of the top-left pixel). Serves the synthetic cameras' board scene
// and the detection tests and benchmarks.

#include <algorithm>
#include <cstdint>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace quiltra::camera::rendered_board {

// What the renderer needs of a board (the tracking library's board definition converts to it).
// Inner corner k lies at ((k mod (squares_x - 1)) * square, (k div (squares_x - 1)) * square, 0)
// in the board frame, whose origin is corner 0.
struct BoardGeometry {
  int squares_x = 5;
  int squares_y = 3;
  double square_length_mm = 54.0;
  double aruco_marker_length_mm = 43.2;
  int aruco_dictionary = cv::aruco::DICT_4X4_250;

  int n_corners() const { return (squares_x - 1) * (squares_y - 1); }
  cv::Point2d corner_position(int k) const {
    return {(k % (squares_x - 1)) * square_length_mm, (k / (squares_x - 1)) * square_length_mm};
  }
};

struct BoardView {
  cv::Vec3d rvec;              // camera from board (Rodrigues)
  cv::Vec3d tvec;              // millimetres
  double blur_sigma_px = 0.0;  // Gaussian blur, 0 for none
  double noise_sigma = 0.0;    // Gaussian noise in grey levels, 0 for none
  std::uint64_t seed = 1;
  int background = 110;  // grey level around the board's white margin
  int oversample = 4;    // samples per pixel side: 1 for speed (live synthetic cameras)
};

struct RenderedBoard {
  cv::Mat image;                                         // 8-bit, three channels
  std::vector<cv::Point2d> corners;                      // inner corner k at index k
  std::vector<std::vector<cv::Point2d>> marker_corners;  // in the board's marker order, 4 each
};

inline cv::Matx33d camera_matrix(double focal_px, cv::Size size) {
  return {focal_px, 0, size.width / 2.0, 0, focal_px, size.height / 2.0, 0, 0, 1};
}

// Rotation (degrees) about the board's x, then y, then z axes, as a rotation vector.
inline cv::Vec3d rotation(double about_x_deg, double about_y_deg, double about_z_deg) {
  auto r = [](cv::Vec3d axis_angle) {
    cv::Matx33d m;
    cv::Rodrigues(axis_angle, m);
    return m;
  };
  constexpr double kDeg = CV_PI / 180.0;
  const cv::Matx33d combined =
      r({0, 0, about_z_deg * kDeg}) * r({0, about_y_deg * kDeg, 0}) * r({about_x_deg * kDeg, 0, 0});
  cv::Vec3d rvec;
  cv::Rodrigues(combined, rvec);
  return rvec;
}

// A translation that puts the board's centre on the optical axis at `distance_mm`.
inline cv::Vec3d centred(const BoardGeometry& board, const cv::Vec3d& rvec, double distance_mm) {
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  const cv::Vec3d centre((board.squares_x - 2) * board.square_length_mm / 2.0,
                         (board.squares_y - 2) * board.square_length_mm / 2.0, 0.0);
  return cv::Vec3d(0, 0, distance_mm) - r * centre;
}

inline RenderedBoard render(const BoardGeometry& board, cv::Size size, const cv::Matx33d& camera,
                            const BoardView& view) {
  constexpr int kSquarePx = 100;  // drawing resolution of the flat board
  constexpr int kMarginPx = 60;   // white quiet zone around the squares
  auto opencv_board = cv::aruco::CharucoBoard::create(
      board.squares_x, board.squares_y, static_cast<float>(board.square_length_mm),
      static_cast<float>(board.aruco_marker_length_mm),
      cv::aruco::getPredefinedDictionary(board.aruco_dictionary));
  cv::Mat flat;
  opencv_board->draw(
      {board.squares_x * kSquarePx + 2 * kMarginPx, board.squares_y * kSquarePx + 2 * kMarginPx},
      flat, kMarginPx, 1);

  // Flat drawing (pixel-corner coordinates) -> board frame (mm, origin at inner corner 0).
  const double mm_per_px = board.square_length_mm / kSquarePx;
  const double origin_px = kMarginPx + kSquarePx;
  const cv::Matx33d flat_to_board(mm_per_px, 0, -origin_px * mm_per_px, 0, mm_per_px,
                                  -origin_px * mm_per_px, 0, 0, 1);
  cv::Matx33d r;
  cv::Rodrigues(view.rvec, r);
  const cv::Matx33d board_to_image =
      camera * cv::Matx33d(r(0, 0), r(0, 1), view.tvec[0], r(1, 0), r(1, 1), view.tvec[1], r(2, 0),
                           r(2, 1), view.tvec[2]);
  // The warp works on pixel centres, half a pixel from the corner convention.
  const cv::Matx33d to_corner(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
  const cv::Matx33d from_corner(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
  // Each pixel integrates the board over its area: drawn at 4 × 4 samples per pixel, then averaged.
  const int kOversample = std::max(1, view.oversample);
  const cv::Matx33d oversample(kOversample, 0, 0, 0, kOversample, 0, 0, 0, 1);
  const cv::Matx33d warp = from_corner * oversample * board_to_image * flat_to_board * to_corner;

  cv::Mat fine;
  cv::warpPerspective(flat, fine, warp, size * kOversample, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar(view.background));
  cv::Mat grey = fine;
  if (kOversample > 1) cv::resize(fine, grey, size, 0, 0, cv::INTER_AREA);
  if (view.blur_sigma_px > 0) cv::GaussianBlur(grey, grey, {0, 0}, view.blur_sigma_px);
  if (view.noise_sigma > 0) {
    cv::Mat noise(grey.size(), CV_32F);
    cv::RNG rng(view.seed);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, view.noise_sigma);
    cv::Mat noisy;
    grey.convertTo(noisy, CV_32F);
    noisy += noise;
    noisy.convertTo(grey, CV_8U);  // saturating
  }

  RenderedBoard rendered;
  cv::cvtColor(grey, rendered.image, cv::COLOR_GRAY2BGR);
  auto project = [&](double x_mm, double y_mm) {
    const cv::Vec3d p = board_to_image * cv::Vec3d(x_mm, y_mm, 1.0);
    return cv::Point2d(p[0] / p[2], p[1] / p[2]);
  };
  for (int k = 0; k < board.n_corners(); ++k) {
    const auto corner = board.corner_position(k);
    rendered.corners.push_back(project(corner.x, corner.y));
  }
  // OpenCV's marker object points start at the board's outer corner; ours at inner corner 0.
  for (const auto& marker : opencv_board->objPoints) {
    auto& quad = rendered.marker_corners.emplace_back();
    for (const auto& p : marker) {
      quad.push_back(project(p.x - board.square_length_mm, p.y - board.square_length_mm));
    }
  }
  return rendered;
}

}  // namespace quiltra::camera::rendered_board
