#pragma once
// ChArUco board detection as a keypoint detector ("charuco", on the "cpu" session): every inner
// chessboard corner of the board, "CharucoCorner-{id}", then the four corners of every marker of
// the board, "ArucoMarkerCorner-{marker id}-{j}" in the board's marker order. Found points have
// x, y in pixels of the given image (origin at the top-left corner of the top-left pixel), z = 0
// and visibility 1; the others are NaN with visibility 0. Keeps nothing between frames.

#include <memory>
#include <string>
#include <vector>

#include "tracking/detectors/charuco/charuco_board_definition.h"
#include "tracking/detectors/charuco/opencv_markers.h"
#include "tracking/detectors/detector.h"
#include "tracking/detectors/detector_registry.h"

namespace quiltra::tracking {

class CharucoDetectorConfig : public KeypointDetectorConfig {
 public:
  CharucoDetectorConfig() = default;
  explicit CharucoDetectorConfig(CharucoBoardDefinition board) : board(std::move(board)) {}

  std::string_view detector_type() const override { return "charuco"; }
  std::string_view session_backend() const override { return "cpu"; }
  // The board as its five defining fields, so that the stored form reads back.
  nlohmann::ordered_json to_json() const override;
  static std::shared_ptr<const CharucoDetectorConfig> from_json(const nlohmann::ordered_json& json);

  CharucoBoardDefinition board = CharucoBoardDefinition::create_letter_size_5x3();
};

class CharucoDetector : public KeypointDetector {
 public:
  // TypeError "Expected CharucoDetectorConfig, got ..." / "Expected CpuSession, got ...".
  static std::unique_ptr<KeypointDetector> create(std::shared_ptr<const KeypointDetectorConfig> config,
                                                  std::shared_ptr<Session> session);
  CharucoDetector(std::shared_ptr<const CharucoDetectorConfig> config,
                  std::shared_ptr<CpuSession> session);

  // `image`: 8-bit, three channels (blue, green, red) or one grey channel. `context` is not read.
  Keypoints detect(const cv::Mat& image, const DetectionContext* context = nullptr) override;
  // The grey image and empty metadata.
  Preprocessed preprocess(const cv::Mat& image) const override;
  // `raw`: the detection as to_tensors(CharucoBoardDetection) gives it.
  Keypoints postprocess(const std::vector<Tensor>& raw,
                        const DetectorMetadata& metadata) const override;
  Keypoints postprocess(const CharucoBoardDetection& raw) const;
  const std::vector<std::string>& point_names() const override { return point_names_; }

  const CharucoBoardDefinition& board() const { return board_; }
  const std::vector<int>& marker_ids() const { return opencv_.marker_ids(); }
  const std::vector<std::string>& corner_names() const { return corner_names_; }
  const std::vector<std::string>& marker_corner_names() const { return marker_corner_names_; }

 private:
  CharucoBoardDefinition board_;
  OpenCvCharucoDetector opencv_;
  std::vector<std::string> corner_names_;
  std::vector<std::string> marker_corner_names_;
  std::vector<std::string> point_names_;  // corners, then marker corners
  std::vector<int> marker_slot_;          // marker id -> its place in the board's list, or -1
  cv::Mat grey_;                          // reused buffers
  CharucoBoardDetection raw_;
};

void register_charuco_detector(KeypointDetectorRegistry& registry);

}  // namespace quiltra::tracking
