// The face landmarker: a short-range face detector whose box, levelled by the eyes, is enlarged
// into the face's region; a face-mesh network on that region (478 landmarks with the irises,
// either as one tensor or as the attention network's parts merged); in video mode the next
// frame's region from the mesh.

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tasks/face_mesh_refinement.h"
#include "tracking/detectors/mediapipe/tasks/landmark_smoothing.h"
#include "tracking/detectors/mediapipe/tasks/task_landmarker.h"
#include "tracking/detectors/mediapipe/tasks/task_networks.h"

namespace quiltra::tracking::mediapipe_tasks {

namespace face_task {  // named: these files share unity batches

constexpr int kFaceCoords = 16;
constexpr int kFaceKeypoints = 6;
constexpr float kSuppressionThreshold = 0.5f;
constexpr int kRightEyeOuter = 33;  // the mesh points that level the next frame's region
constexpr int kLeftEyeOuter = 263;
constexpr RectTransform kDetectionTransform{1.5f, 1.5f, 0.0f, 0.0f, false};
constexpr RectTransform kTrackTransform{1.5f, 1.5f, 0.0f, 0.0f, true};
constexpr ValueRange kDetectorRange{-1.0f, 1.0f};
constexpr ValueRange kLandmarkRange{0.0f, 1.0f};

// The attention network's parts: output name fragment and point count, in its output order.
struct Part {
  const char* name;
  int points;
};
constexpr std::array<Part, 7> kAttentionParts{{{"mesh", kFaceMeshPoints},
                                               {"lips", kLipsPoints},
                                               {"left_eye", kEyePoints},
                                               {"right_eye", kEyePoints},
                                               {"left_iris", kIrisPoints},
                                               {"right_iris", kIrisPoints},
                                               {"faceflag", 0}}};

class FaceLandmarker final : public TaskLandmarker {
 public:
  FaceLandmarker(const LandmarkerOptions& options, const TaskBundle& bundle,
                 const TaskDevice& device)
      : TaskLandmarker(options),
        detector_(
            bundle, "face_detector.tflite", device,
            {{8, 16, 16, 16}, kFaceCoords, kFaceKeypoints, kDetectorRange, kSuppressionThreshold}),
        landmarks_(bundle, "face_landmarks_detector.tflite", device, kLandmarkRange),
        smoother_({}, /*smooth_visibility=*/false),
        face_(kFaceMeshWithIrisPoints) {
    find_landmark_outputs();
  }

  void reset() override {
    TaskLandmarker::reset();
    smoother_.reset();
  }

 private:
  // One 478 × 3 tensor and the face flag, or the attention network's seven outputs.
  void find_landmark_outputs() {
    const TaskModel& model = landmarks_.model();
    if (model.output_count() == 2) {
      require_output_size(model, 0, kFaceMeshWithIrisPoints * 3);
      require_output_size(model, 1, 1);
      flag_output_ = 1;
      return;
    }
    if (model.output_count() != kAttentionParts.size()) {
      throw ValueError(fmt::format("{}: unexpected outputs for this task ({} outputs)",
                                   model.what(), model.output_count()));
    }
    attention_ = true;
    for (std::size_t part = 0; part < kAttentionParts.size(); ++part) {
      // By name where the network names its outputs, else in the published order.
      std::size_t index = part;
      for (std::size_t i = 0; i < model.output_count(); ++i) {
        if (model.output_name(i).find(kAttentionParts[part].name) != std::string::npos) index = i;
      }
      const int points = kAttentionParts[part].points;
      // The mesh holds x, y, z per point, the finer parts x, y; the face flag one value.
      const std::size_t values = part == 0 ? 3 : 2;
      require_output_size(model, index,
                          points == 0 ? 1 : static_cast<std::size_t>(points) * values);
      part_outputs_[part] = index;
    }
    flag_output_ = part_outputs_[6];
    for (std::size_t part = 0; part < 6; ++part) {
      parts_[part].resize(kAttentionParts[part].points);
    }
  }

  void detect_regions(const cv::Mat& rgb, std::vector<NormRect>& regions) override {
    regions.clear();
    for (const auto& detection : detector_.detect(rgb, options_.min_detection_confidence)) {
      if (regions.size() == static_cast<std::size_t>(options_.num_results)) break;
      // Levelled by the eyes (keypoints 0 and 1).
      regions.push_back(transform_rect(rect_from_box(detection, 0, 1, 0.0f, rgb.cols, rgb.rows),
                                       kDetectionTransform, rgb.cols, rgb.rows));
    }
  }

  void decode_face() {
    const TaskModel& model = landmarks_.model();
    const int width = model.input_width();
    const int height = model.input_height();
    if (!attention_) {
      decode_landmarks(model.output(0), kFaceMeshWithIrisPoints, 3, width, height, 1.0f, face_);
      return;
    }
    // The attention network's parts carry x, y only (the mesh x, y, z).
    decode_landmarks(model.output(part_outputs_[0]), kFaceMeshPoints, 3, width, height, 1.0f,
                     parts_[0]);
    for (std::size_t part = 1; part < 6; ++part) {
      const auto values = model.output(part_outputs_[part]);
      for (std::size_t i = 0; i < parts_[part].size(); ++i) {
        parts_[part][i] = {values[2 * i] / width, values[2 * i + 1] / height, 0.0f, {}, {}};
      }
    }
    refine_face_mesh({parts_[0], parts_[1], parts_[2], parts_[3], parts_[4], parts_[5]}, face_);
  }

  LandmarkerResult process(const cv::Mat& rgb, bool video, std::int64_t timestamp_ms) override {
    LandmarkerResult result;
    next_.clear();
    for (const NormRect& region : regions_for(rgb, video, /*keep_tracked=*/false)) {
      const float flag = landmarks_.run(rgb, region).output(flag_output_)[0];
      if (!std::isfinite(flag) || !score_reaches(sigmoid(flag), options_.min_presence_confidence)) {
        continue;
      }
      decode_face();
      project_landmarks(face_, region);
      next_.push_back(transform_rect(
          rect_from_landmark_bounds(face_, kRightEyeOuter, kLeftEyeOuter, 0.0f, rgb.cols, rgb.rows),
          kTrackTransform, rgb.cols, rgb.rows));
      result.landmarks.push_back(face_);
    }
    if (video) {
      tracked_ = next_;
      // MediaPipe smooths a single tracked face, its size taken from the mesh.
      smooth_single(smoother_, result, timestamp_ms, rgb, std::nullopt);
    }
    return result;
  }

  TaskDetector detector_;
  LandmarkNetwork landmarks_;
  LandmarkSmoother smoother_;
  bool attention_ = false;
  std::array<std::size_t, kAttentionParts.size()> part_outputs_{};
  std::size_t flag_output_ = 0;
  std::array<std::vector<NormalizedLandmark>, 6> parts_;
  std::vector<NormalizedLandmark> face_;
  std::vector<NormRect> next_;
};

}  // namespace face_task

std::unique_ptr<Landmarker> make_face_landmarker(const LandmarkerOptions& options,
                                                 const TaskBundle& bundle,
                                                 const TaskDevice& device) {
  return std::make_unique<face_task::FaceLandmarker>(options, bundle, device);
}

}  // namespace quiltra::tracking::mediapipe_tasks
