// Systematic error of the ChArUco detector's corners on rendered views of the default 5 × 3 board
// (54 mm squares) at 1280 × 720, focal length 1000 px, 0.7–1.2 m away, tilted up to 50°, with
// blur and sensor noise. Per view the detected corners are compared with the exact ones: the
// scale of the detected pattern about its centroid (a pattern drawn smaller or larger would bias
// a calibration's scale), the mean offset, and the scatter left after both. Prints the mean scale
// error with its standard error over the views, the mean offset and the RMS scatter.

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <vector>

#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/detectors/charuco/rendered_board.h"

using namespace quiltra::tracking;
namespace rb = rendered_board;

int main(int argc, char** argv) {
  const int n_views = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  const cv::Size size(1280, 720);
  const auto camera = rb::camera_matrix(1000.0, size);
  auto config = std::make_shared<CharucoDetectorConfig>();
  config->board = board;
  CharucoDetector detector(config, std::make_shared<CpuSession>());
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> tilt(-50.0, 50.0);
  std::uniform_real_distribution<double> turn(-30.0, 30.0);
  std::uniform_real_distribution<double> distance(700.0, 1200.0);
  std::uniform_real_distribution<double> blur(0.5, 1.0);

  std::vector<double> scales;
  double offset_x = 0.0;
  double offset_y = 0.0;
  double scatter = 0.0;
  int n_corners = 0;
  for (int v = 0; v < n_views; ++v) {
    rb::BoardView view;
    view.rvec = rb::rotation(tilt(rng), tilt(rng), turn(rng));
    view.tvec = rb::centred(board, view.rvec, distance(rng));
    view.blur_sigma_px = blur(rng);
    view.noise_sigma = 2.0;
    view.seed = static_cast<std::uint64_t>(v + 1);
    const auto rendered = rb::render(board, size, camera, view);
    const Keypoints found = detector.detect(rendered.image, nullptr);
    std::vector<cv::Point2d> detected;
    std::vector<cv::Point2d> exact;
    for (int k = 0; k < board.n_corners(); ++k) {
      if (found.visibility()(k) == 0.0) continue;
      detected.emplace_back(found.xyz()(k, 0), found.xyz()(k, 1));
      exact.push_back(rendered.corners[k]);
    }
    if (detected.size() < 4) continue;
    cv::Point2d detected_mean(0, 0);
    cv::Point2d exact_mean(0, 0);
    for (std::size_t i = 0; i < detected.size(); ++i) {
      detected_mean += detected[i] / static_cast<double>(detected.size());
      exact_mean += exact[i] / static_cast<double>(detected.size());
    }
    double dot = 0.0;
    double norm = 0.0;
    for (std::size_t i = 0; i < detected.size(); ++i) {
      const cv::Point2d d = detected[i] - detected_mean;
      const cv::Point2d e = exact[i] - exact_mean;
      dot += d.dot(e);
      norm += e.dot(e);
    }
    const double scale = dot / norm;
    scales.push_back(scale - 1.0);
    offset_x += detected_mean.x - exact_mean.x;
    offset_y += detected_mean.y - exact_mean.y;
    for (std::size_t i = 0; i < detected.size(); ++i) {
      const cv::Point2d r = (detected[i] - detected_mean) - scale * (exact[i] - exact_mean);
      scatter += r.dot(r);
      ++n_corners;
    }
  }
  double mean = 0.0;
  for (double s : scales) mean += s / scales.size();
  double variance = 0.0;
  for (double s : scales) variance += (s - mean) * (s - mean) / (scales.size() - 1);
  fmt::print("ChArUco corners on {} rendered views of the default board (1280x720, f = 1000 px)\n",
             scales.size());
  fmt::print("  pattern scale error   {:+.4f} %  (standard error {:.4f} %)\n", 100.0 * mean,
             100.0 * std::sqrt(variance / scales.size()));
  fmt::print("  mean offset           ({:+.3f}, {:+.3f}) px\n", offset_x / scales.size(),
             offset_y / scales.size());
  fmt::print("  RMS scatter           {:.3f} px per corner\n", std::sqrt(scatter / n_corners));
  return 0;
}
