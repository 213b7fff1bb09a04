// The pose landmarker: a person detector whose alignment points (hip centre and a point above
// the head) give a rotated square region, a landmark network on that region (33 landmarks plus
// two alignment points, refined by its heatmap), and in video mode the next frame's region from
// those alignment points.

#include <fmt/format.h>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tasks/landmark_smoothing.h"
#include "tracking/detectors/mediapipe/tasks/roi_sampler.h"
#include "tracking/detectors/mediapipe/tasks/task_landmarker.h"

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

// Output order of the landmark network.
enum PoseOutput { LANDMARKS = 0, FLAG = 1, HEATMAP = 3 };

class PoseLandmarker final : public TaskLandmarker {
 public:
  PoseLandmarker(const LandmarkerOptions& options, const TaskBundle& bundle,
                 const TaskDevice& device)
      : TaskLandmarker(options),
        detector_(bundle, "pose_detector.tflite", device),
        landmarks_model_(bundle, "pose_landmarks_detector.tflite", device),
        detector_input_(detector_.input_width(), detector_.input_height()),
        landmark_input_(landmarks_model_.input_width(), landmarks_model_.input_height()),
        smoother_({}, /*smooth_visibility=*/true),
        all_(kAllLandmarks) {
    anchors_ =
        ssd_anchors({detector_.input_width(), detector_.input_height(), {8, 16, 32, 32, 32}});
    find_detector_outputs();
    require_output_size(landmarks_model_, LANDMARKS, kAllLandmarks * kLandmarkValues);
    require_output_size(landmarks_model_, FLAG, 1);
    if (landmarks_model_.output_count() <= HEATMAP ||
        landmarks_model_.output_shape(HEATMAP).size() != 4 ||
        landmarks_model_.output_shape(HEATMAP)[3] != kAllLandmarks) {
      throw ValueError(fmt::format("{}: unexpected outputs for this task (no landmark heatmap)",
                                   landmarks_model_.what()));
    }
  }

 private:
  void find_detector_outputs() {
    const std::size_t boxes = anchors_.size();
    for (std::size_t i = 0; i < detector_.output_count(); ++i) {
      if (detector_.output(i).size() == boxes * 12) boxes_output_ = i;
      if (detector_.output(i).size() == boxes) scores_output_ = i;
    }
    if (boxes_output_ == scores_output_ || detector_.output_count() != 2) {
      throw ValueError(
          fmt::format("{}: unexpected outputs for this task (expected {} boxes and scores)",
                      detector_.what(), boxes));
    }
  }

  void detect_regions(const cv::Mat& rgb, std::vector<NormRect>& regions) override {
    regions.clear();
    detector_input_.sample(rgb, letterboxed_image_rect(rgb.cols, rgb.rows), Border::ZERO,
                           kDetectorRange, detector_.input());
    detector_.run();
    decode_detections(detector_.output(boxes_output_), detector_.output(scores_output_), anchors_,
                      {12, 4, static_cast<float>(detector_.input_width())},
                      options_.min_detection_confidence, detections_);
    const Letterbox letterbox = square_letterbox(rgb.cols, rgb.rows);
    for (auto& detection :
         weighted_non_max_suppression(std::move(detections_), kSuppressionThreshold)) {
      remove_letterbox(detection, letterbox);
      regions.push_back(
          transform_rect(rect_from_alignment_points(detection.keypoints[0], detection.keypoints[1],
                                                    rgb.cols, rgb.rows),
                         kRegionTransform, rgb.cols, rgb.rows));
    }
    detections_ = {};
  }

  LandmarkerResult process(const cv::Mat& rgb, bool video, std::int64_t timestamp_ms) override {
    LandmarkerResult result;
    next_.clear();
    for (const NormRect& region : regions_for(rgb, video, /*keep_tracked=*/false)) {
      landmark_input_.sample(rgb, region, Border::REPLICATE, kLandmarkRange,
                             landmarks_model_.input());
      landmarks_model_.run();
      if (landmarks_model_.output(FLAG)[0] < options_.min_presence_confidence) continue;
      decode_landmarks(landmarks_model_.output(LANDMARKS), kAllLandmarks, kLandmarkValues,
                       landmarks_model_.input_width(), landmarks_model_.input_height(), 1.0f, all_);
      const auto& heatmap = landmarks_model_.output_shape(HEATMAP);
      refine_from_heatmap(all_, landmarks_model_.output(HEATMAP), static_cast<int>(heatmap[1]),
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
      if (options_.num_results == 1) {
        if (result.landmarks.empty()) {
          smoother_.reset();
        } else {
          smoother_.apply(result.landmarks[0], timestamp_ms, rgb.cols, rgb.rows,
                          (next_[0].width * rgb.cols + next_[0].height * rgb.rows) / 2);
        }
      }
    }
    return result;
  }

  TaskModel detector_;
  TaskModel landmarks_model_;
  RoiSampler detector_input_;
  RoiSampler landmark_input_;
  LandmarkSmoother smoother_;
  std::vector<Anchor> anchors_;
  std::size_t boxes_output_ = 0;
  std::size_t scores_output_ = 0;
  std::vector<Detection> detections_;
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
