// The hand landmarker: a palm detector whose box, turned from the wrist towards the middle
// finger, is enlarged into the hand's region; a landmark network on that region (21 landmarks,
// presence and handedness); duplicates of one hand dropped; in video mode the next frame's
// region from the landmarks.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tasks/task_landmarker.h"
#include "tracking/detectors/mediapipe/tasks/task_networks.h"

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

// The landmark network's outputs the task reads (its world landmarks are left out of the
// converted graph), and their order there.
constexpr std::size_t kReadOutputs[] = {0, 1, 2};
enum HandOutput { LANDMARKS = 0, FLAG = 1, HANDEDNESS = 2 };

float bounds_iou(const LandmarkBounds& a, const LandmarkBounds& b) {
  const float w = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
  const float h = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
  if (w <= 0 || h <= 0) return 0.0f;
  const float both = w * h;
  return both / ((a.max_x - a.min_x) * (a.max_y - a.min_y) +
                 (b.max_x - b.min_x) * (b.max_y - b.min_y) - both);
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
      duplicate[i] =
          close >= 10 && bounds_iou(landmark_bounds(hands[i]), landmark_bounds(hands[j])) > 0.2f;
    }
  }
  return duplicate;
}

class HandLandmarker final : public TaskLandmarker {
 public:
  HandLandmarker(const LandmarkerOptions& options, const TaskBundle& bundle,
                 const TaskDevice& device)
      : TaskLandmarker(options),
        detector_(bundle, "hand_detector.tflite", device,
                  {{8, 16, 16, 16}, kPalmCoords, kPalmKeypoints, kRange, kSuppressionThreshold}),
        landmarks_(bundle, "hand_landmarks_detector.tflite", device, kRange, kReadOutputs),
        hand_(kHandLandmarks) {
    require_output_size(landmarks_.model(), LANDMARKS, kHandLandmarks * 3);
    require_output_size(landmarks_.model(), FLAG, 1);
    require_output_size(landmarks_.model(), HANDEDNESS, 1);
  }

 private:
  void detect_regions(const cv::Mat& rgb, std::vector<NormRect>& regions) override {
    regions.clear();
    for (const auto& detection : detector_.detect(rgb, options_.min_detection_confidence)) {
      if (regions.size() == static_cast<std::size_t>(options_.num_results)) break;
      // From the wrist (0) towards the middle finger's base (2), pointing up.
      regions.push_back(transform_rect(
          rect_from_box(detection, 0, 2, std::numbers::pi_v<float> / 2, rgb.cols, rgb.rows),
          kPalmTransform, rgb.cols, rgb.rows));
    }
  }

  LandmarkerResult process(const cv::Mat& rgb, bool video, std::int64_t) override {
    LandmarkerResult result;
    next_.clear();
    for (const NormRect& region : regions_for(rgb, video, /*keep_tracked=*/true)) {
      const TaskModel& model = landmarks_.run(rgb, region);
      if (!score_reaches(model.output(FLAG)[0], options_.min_presence_confidence)) continue;
      decode_landmarks(model.output(LANDMARKS), kHandLandmarks, 3, model.input_width(),
                       model.input_height(), kLandmarkDepthNorm, hand_);
      project_landmarks(hand_, region);
      // One score: that of "Right"; "Left" has its complement.
      const float right = model.output(HANDEDNESS)[0];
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

  TaskDetector detector_;
  LandmarkNetwork landmarks_;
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
