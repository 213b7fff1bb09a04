// The hand landmarker: a palm detector whose box, turned from the wrist towards the middle
// finger, is enlarged into the hand's region; a landmark network on that region (21 landmarks,
// presence and handedness); duplicates of one hand dropped; in video mode the next frame's
// region from the landmarks.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tasks/roi_sampler.h"
#include "tracking/detectors/mediapipe/tasks/task_landmarker.h"

namespace quiltra::tracking::mediapipe_tasks {

namespace hand_task {  // named: these files share unity batches

constexpr int kHandLandmarks = 21;
constexpr int kPalmCoords = 18;
constexpr int kPalmKeypoints = 7;
constexpr float kSuppressionThreshold = 0.3f;
constexpr float kLandmarkDepthNorm = 0.4f;
constexpr RectTransform kPalmTransform{2.6f, 2.6f, 0.0f, -0.5f, true};
constexpr RectTransform kTrackTransform{2.0f, 2.0f, 0.0f, -0.1f, true};
constexpr ValueRange kRange{0.0f, 1.0f};

// Output order of the landmark network.
enum HandOutput { LANDMARKS = 0, FLAG = 1, HANDEDNESS = 2 };

struct Bounds {
  float left, top, right, bottom;
};

Bounds bounds_of(std::span<const NormalizedLandmark> hand) {
  Bounds b{hand[0].x, hand[0].y, hand[0].x, hand[0].y};
  for (const auto& p : hand) {
    b.left = std::min(b.left, p.x);
    b.top = std::min(b.top, p.y);
    b.right = std::max(b.right, p.x);
    b.bottom = std::max(b.bottom, p.y);
  }
  return b;
}

float bounds_iou(const Bounds& a, const Bounds& b) {
  const float w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const float h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  if (w <= 0 || h <= 0) return 0.0f;
  const float both = w * h;
  return both /
         ((a.right - a.left) * (a.bottom - a.top) + (b.right - b.left) * (b.bottom - b.top) - both);
}

// Indices of hands that repeat an earlier kept hand: at least 10 of 21 landmarks closer than a
// fifth of the larger palm size, and bounds overlapping by more than 0.2.
std::vector<bool> duplicate_hands(const std::vector<std::vector<NormalizedLandmark>>& hands,
                                  int width, int height) {
  const auto distance = [&](const NormalizedLandmark& a, const NormalizedLandmark& b) {
    return std::hypot((a.x - b.x) * width, (a.y - b.y) * height);
  };
  const auto palm_size = [&](const std::vector<NormalizedLandmark>& hand) {
    constexpr int kWrist = 0, kIndexMcp = 5, kPinkyMcp = 17;
    return std::max({distance(hand[kWrist], hand[kIndexMcp]),
                     distance(hand[kIndexMcp], hand[kPinkyMcp]),
                     distance(hand[kPinkyMcp], hand[kWrist])});
  };
  std::vector<bool> duplicate(hands.size(), false);
  for (std::size_t i = 0; i < hands.size(); ++i) {
    for (std::size_t j = 0; j < i && !duplicate[i]; ++j) {
      if (duplicate[j]) continue;
      const float threshold = std::max(palm_size(hands[i]), palm_size(hands[j])) * 0.2f;
      int close = 0;
      for (int k = 0; k < kHandLandmarks; ++k) {
        if (distance(hands[i][k], hands[j][k]) < threshold) ++close;
      }
      duplicate[i] = close >= 10 && bounds_iou(bounds_of(hands[i]), bounds_of(hands[j])) > 0.2f;
    }
  }
  return duplicate;
}

class HandLandmarker final : public TaskLandmarker {
 public:
  HandLandmarker(const LandmarkerOptions& options, const TaskBundle& bundle,
                 const TaskDevice& device)
      : TaskLandmarker(options),
        detector_(bundle, "hand_detector.tflite", device),
        landmarks_model_(bundle, "hand_landmarks_detector.tflite", device),
        detector_input_(detector_.input_width(), detector_.input_height()),
        landmark_input_(landmarks_model_.input_width(), landmarks_model_.input_height()),
        hand_(kHandLandmarks) {
    anchors_ = ssd_anchors({detector_.input_width(), detector_.input_height(), {8, 16, 16, 16}});
    const std::size_t boxes = anchors_.size();
    for (std::size_t i = 0; i < detector_.output_count(); ++i) {
      if (detector_.output(i).size() == boxes * kPalmCoords) boxes_output_ = i;
      if (detector_.output(i).size() == boxes) scores_output_ = i;
    }
    if (boxes_output_ == scores_output_ || detector_.output_count() != 2) {
      throw ValueError(
          fmt::format("{}: unexpected outputs for this task (expected {} boxes and scores)",
                      detector_.what(), boxes));
    }
    require_output_size(landmarks_model_, LANDMARKS, kHandLandmarks * 3);
    require_output_size(landmarks_model_, FLAG, 1);
    require_output_size(landmarks_model_, HANDEDNESS, 1);
  }

 private:
  void detect_regions(const cv::Mat& rgb, std::vector<NormRect>& regions) override {
    regions.clear();
    detector_input_.sample(rgb, letterboxed_image_rect(rgb.cols, rgb.rows), Border::ZERO, kRange,
                           detector_.input());
    detector_.run();
    decode_detections(detector_.output(boxes_output_), detector_.output(scores_output_), anchors_,
                      {kPalmCoords, kPalmKeypoints, static_cast<float>(detector_.input_width())},
                      options_.min_detection_confidence, detections_);
    const Letterbox letterbox = square_letterbox(rgb.cols, rgb.rows);
    for (auto& detection :
         weighted_non_max_suppression(std::move(detections_), kSuppressionThreshold)) {
      if (regions.size() == static_cast<std::size_t>(options_.num_results)) break;
      remove_letterbox(detection, letterbox);
      // From the wrist (0) towards the middle finger's base (2), pointing up.
      regions.push_back(transform_rect(
          rect_from_box(detection, 0, 2, std::numbers::pi_v<float> / 2, rgb.cols, rgb.rows),
          kPalmTransform, rgb.cols, rgb.rows));
    }
    detections_ = {};
  }

  LandmarkerResult process(const cv::Mat& rgb, bool video, std::int64_t) override {
    LandmarkerResult result;
    next_.clear();
    for (const NormRect& region : regions_for(rgb, video, /*keep_tracked=*/true)) {
      landmark_input_.sample(rgb, region, Border::REPLICATE, kRange, landmarks_model_.input());
      landmarks_model_.run();
      if (landmarks_model_.output(FLAG)[0] < options_.min_presence_confidence) continue;
      decode_landmarks(landmarks_model_.output(LANDMARKS), kHandLandmarks, 3,
                       landmarks_model_.input_width(), landmarks_model_.input_height(),
                       kLandmarkDepthNorm, hand_);
      project_landmarks(hand_, region);
      // One score: that of "Right"; "Left" has its complement.
      const float right = landmarks_model_.output(HANDEDNESS)[0];
      result.handedness.push_back(
          {right >= 0.5f ? Category{"Right", right} : Category{"Left", 1.0f - right}});
      result.landmarks.push_back(hand_);
      next_.push_back(transform_rect(hand_rect_from_landmarks(hand_, rgb.cols, rgb.rows),
                                     kTrackTransform, rgb.cols, rgb.rows));
    }
    const auto duplicate = duplicate_hands(result.landmarks, rgb.cols, rgb.rows);
    for (std::size_t i = duplicate.size(); i-- > 0;) {
      if (!duplicate[i]) continue;
      result.landmarks.erase(result.landmarks.begin() + i);
      result.handedness.erase(result.handedness.begin() + i);
      next_.erase(next_.begin() + i);
    }
    if (video) tracked_ = next_;
    return result;
  }

  TaskModel detector_;
  TaskModel landmarks_model_;
  RoiSampler detector_input_;
  RoiSampler landmark_input_;
  std::vector<Anchor> anchors_;
  std::size_t boxes_output_ = 0;
  std::size_t scores_output_ = 0;
  std::vector<Detection> detections_;
  std::vector<NormalizedLandmark> hand_;
  std::vector<NormRect> next_;
};

}  // namespace hand_task

std::unique_ptr<Landmarker> make_hand_landmarker(const LandmarkerOptions& options,
                                                 const TaskBundle& bundle,
                                                 const TaskDevice& device) {
  return std::make_unique<hand_task::HandLandmarker>(options, bundle, device);
}

}  // namespace quiltra::tracking::mediapipe_tasks
