// The pose landmarker: a person detector whose alignment points (hip centre and a point above
// the head) give a rotated square region, a landmark network on that region (33 landmarks plus
// two alignment points, refined by its heatmap), and in video mode the next frame's region from
// those alignment points.

#include <fmt/format.h>

#include <optional>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tasks/landmark_smoothing.h"
#include "tracking/detectors/mediapipe/tasks/task_landmarker.h"
#include "tracking/detectors/mediapipe/tasks/task_networks.h"

namespace quiltra::tracking::mediapipe_tasks {

namespace pose_task {  // named: these files share unity batches

constexpr int kPoseLandmarks = 33;
constexpr int kAllLandmarks = 39;  // with the auxiliary ones; the first two of those align
constexpr int kLandmarkValues = 5;
constexpr int kHeatmapKernel = 7;
constexpr float kSuppressionThreshold = 0.5f;
constexpr RectTransform kRegionTransform{1.25f, 1.25f, 0.0f, 0.0f, true};
constexpr ValueRange kDetectorRange{-1.0f, 1.0f};
constexpr ValueRange kLandmarkRange{0.0f, 1.0f};

// The landmark network's outputs the task reads (its segmentation mask and world landmarks are
// left out of the converted graph), and their order there.
constexpr std::size_t kReadOutputs[] = {0, 1, 3};
enum PoseOutput { LANDMARKS = 0, FLAG = 1, HEATMAP = 2 };

class PoseLandmarker final : public TaskLandmarker {
 public:
  PoseLandmarker(const LandmarkerOptions& options, const TaskBundle& bundle,
                 const TaskDevice& device)
      : TaskLandmarker(options),
        detector_(bundle, "pose_detector.tflite", device,
                  {{8, 16, 32, 32, 32}, 12, 4, kDetectorRange, kSuppressionThreshold}),
        landmarks_(bundle, "pose_landmarks_detector.tflite", device, kLandmarkRange, kReadOutputs),
        smoother_({}, /*smooth_visibility=*/true),
        all_(kAllLandmarks) {
    const TaskModel& model = landmarks_.model();
    require_output_size(model, LANDMARKS, kAllLandmarks * kLandmarkValues);
    require_output_size(model, FLAG, 1);
    if (model.output_count() <= HEATMAP || model.output_shape(HEATMAP).size() != 4 ||
        model.output_shape(HEATMAP)[3] != kAllLandmarks) {
      throw ValueError(
          fmt::format("{}: unexpected outputs for this task (no landmark heatmap)", model.what()));
    }
  }

  void reset() override {
    TaskLandmarker::reset();
    smoother_.reset();
  }

 private:
  void detect_regions(const cv::Mat& rgb, std::vector<NormRect>& regions) override {
    regions.clear();
    for (const auto& detection : detector_.detect(rgb, options_.min_detection_confidence)) {
      regions.push_back(
          transform_rect(rect_from_alignment_points(detection.keypoints[0], detection.keypoints[1],
                                                    rgb.cols, rgb.rows),
                         kRegionTransform, rgb.cols, rgb.rows));
    }
  }

  LandmarkerResult process(const cv::Mat& rgb, bool video, std::int64_t timestamp_ms) override {
    LandmarkerResult result;
    next_.clear();
    for (const NormRect& region : regions_for(rgb, video, /*keep_tracked=*/false)) {
      const TaskModel& model = landmarks_.run(rgb, region);
      if (!score_reaches(model.output(FLAG)[0], options_.min_presence_confidence)) continue;
      decode_landmarks(model.output(LANDMARKS), kAllLandmarks, kLandmarkValues, model.input_width(),
                       model.input_height(), 1.0f, all_);
      const auto& heatmap = model.output_shape(HEATMAP);
      refine_from_heatmap(all_, model.output(HEATMAP), static_cast<int>(heatmap[1]),
                          static_cast<int>(heatmap[2]), kAllLandmarks, kHeatmapKernel);
      project_landmarks(all_, region);
      next_.push_back(transform_rect(
          rect_from_alignment_points({all_[kPoseLandmarks].x, all_[kPoseLandmarks].y},
                                     {all_[kPoseLandmarks + 1].x, all_[kPoseLandmarks + 1].y},
                                     rgb.cols, rgb.rows),
          kRegionTransform, rgb.cols, rgb.rows));
      result.landmarks.emplace_back(all_.begin(), all_.begin() + kPoseLandmarks);
    }
    if (video) {
      tracked_ = next_;
      // MediaPipe smooths a single tracked pose, its size taken from the next frame's region.
      smooth_single(
          smoother_, result, timestamp_ms, rgb,
          next_.empty()
              ? std::nullopt
              : std::optional((next_[0].width * rgb.cols + next_[0].height * rgb.rows) / 2));
    }
    return result;
  }

  TaskDetector detector_;
  LandmarkNetwork landmarks_;
  LandmarkSmoother smoother_;
  std::vector<NormalizedLandmark> all_;
  std::vector<NormRect> next_;
};

}  // namespace pose_task

std::unique_ptr<Landmarker> make_pose_landmarker(const LandmarkerOptions& options,
                                                 const TaskBundle& bundle,
                                                 const TaskDevice& device) {
  return std::make_unique<pose_task::PoseLandmarker>(options, bundle, device);
}

}  // namespace quiltra::tracking::mediapipe_tasks
