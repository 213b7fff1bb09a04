// ChArUco detection per 1920 × 1080 frame: the ChArUco keypoint detector beside the bare OpenCV
// calls on the same frames in the same run. The frames are rendered boards of both presets in
// several poses with blur and noise. Prints milliseconds per frame and the detector's ratio to the
// bare calls (goal: at most 1.1). The detector identifies every marker candidate (see
// opencv_markers.h), so the bare calls are timed both with OpenCV's defaults and as it makes them.

#include <fmt/format.h>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/detectors/charuco/rendered_board.h"

using namespace quiltra::tracking;
namespace rb = rendered_board;

namespace {

constexpr int kRounds = 7;

struct Frame {
  CharucoBoardDefinition board;
  cv::Mat image;
};

std::vector<Frame> render_frames() {
  const cv::Size size{1920, 1080};
  const auto camera = rb::camera_matrix(1400, size);
  struct Pose {
    double x, y, z, distance, blur, noise;
  };
  const Pose poses[] = {{0, 0, 0, 900, 0.8, 2}, {30, -20, 10, 1100, 1.2, 4}, {-15, 25, 90, 1400, 1.0, 3},
                        {20, 10, 180, 1800, 0.6, 3}};
  std::vector<Frame> frames;
  for (const auto& board : {CharucoBoardDefinition::create_letter_size_5x3(),
                            CharucoBoardDefinition::create_test_data_7x5()}) {
    for (const auto& pose : poses) {
      rb::BoardView view;
      view.rvec = rb::rotation(pose.x, pose.y, pose.z);
      view.tvec = rb::centred(board, view.rvec, pose.distance * (board.squares_x > 5 ? 1.4 : 1.0));
      view.blur_sigma_px = pose.blur;
      view.noise_sigma = pose.noise;
      frames.push_back({board, rb::render(board, size, camera, view).image});
    }
  }
  return frames;
}

// The best of kRounds passes over every frame, in milliseconds per frame.
double ms_per_frame(const std::vector<Frame>& frames, const std::function<int(std::size_t)>& detect) {
  double best = 1e300;
  int found = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < frames.size(); ++i) found += detect(i);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / frames.size());
  }
  if (found == 0) fmt::print("  (nothing found!)\n");
  return best;
}

// The aruco module's calls with the given detector parameters, nothing else.
struct BareOpenCv {
  explicit BareOpenCv(const CharucoBoardDefinition& board, cv::Ptr<cv::aruco::DetectorParameters> parameters)
      : board(cv::aruco::CharucoBoard::create(board.squares_x, board.squares_y,
                                              static_cast<float>(board.square_length_mm),
                                              static_cast<float>(board.aruco_marker_length_mm()),
                                              board.aruco_dictionary())),
        parameters(std::move(parameters)) {}
  int detect(const cv::Mat& image) {
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::aruco::detectMarkers(grey, board->dictionary, marker_corners, marker_ids, parameters, rejected);
    corners.clear();
    ids.clear();
    if (!marker_ids.empty()) {
      cv::aruco::interpolateCornersCharuco(marker_corners, marker_ids, grey, board, corners, ids);
    }
    return static_cast<int>(ids.size());
  }
  cv::Ptr<cv::aruco::CharucoBoard> board;
  cv::Ptr<cv::aruco::DetectorParameters> parameters;
  cv::Mat grey;
  std::vector<std::vector<cv::Point2f>> marker_corners, rejected;
  std::vector<int> marker_ids, ids;
  std::vector<cv::Point2f> corners;
};

}  // namespace

int main() {
  const auto frames = render_frames();
  std::vector<std::unique_ptr<KeypointDetector>> detectors;
  std::vector<BareOpenCv> defaults;
  std::vector<BareOpenCv> as_detector;
  for (const auto& frame : frames) {
    detectors.push_back(CharucoDetector::create(std::make_shared<CharucoDetectorConfig>(frame.board),
                                                CpuSession::create()));
    defaults.emplace_back(frame.board, cv::aruco::DetectorParameters::create());
    auto parameters = cv::aruco::DetectorParameters::create();
    parameters->minMarkerDistanceRate = 0.0;  // as the detector identifies candidates
    as_detector.emplace_back(frame.board, parameters);
  }

  // Two passes of the three, best kept, so a burst of load on the machine hits all alike.
  double detector_ms = 1e300, bare_ms = 1e300, bare_same_ms = 1e300;
  for (int pass = 0; pass < 2; ++pass) {
    bare_ms = std::min(bare_ms, ms_per_frame(frames, [&](std::size_t i) { return defaults[i].detect(frames[i].image); }));
    bare_same_ms = std::min(bare_same_ms, ms_per_frame(frames, [&](std::size_t i) {
                              return as_detector[i].detect(frames[i].image);
                            }));
    detector_ms = std::min(detector_ms, ms_per_frame(frames, [&](std::size_t i) {
                             return detectors[i]->detect(frames[i].image, nullptr).n_valid();
                           }));
  }
  fmt::print("ChArUco detection, {} frames of 1920x1080 (both presets, 4 poses each)\n", frames.size());
  fmt::print("  bare OpenCV calls, default parameters:        {:8.2f} ms/frame\n", bare_ms);
  fmt::print("  bare OpenCV calls, as the detector makes them: {:8.2f} ms/frame\n", bare_same_ms);
  fmt::print("  CharucoDetector::detect:                       {:8.2f} ms/frame\n", detector_ms);
  fmt::print("  ratio to the bare default calls (goal <= 1.1): {:8.3f}\n", detector_ms / bare_ms);
  fmt::print("  ratio to the same bare calls:                  {:8.3f}\n", detector_ms / bare_same_ms);
}
