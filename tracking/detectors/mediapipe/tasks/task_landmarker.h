#pragma once
// What the three landmarker tasks share: option checks, the running mode, and the video-mode
// cycle MediaPipe's tasks follow — regions tracked from the previous frame's landmarks, the
// detector run again only while fewer objects are tracked than asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tracking/detectors/mediapipe/landmarker.h"
#include "tracking/detectors/mediapipe/tasks/landmark_geometry.h"
#include "tracking/detectors/mediapipe/tasks/landmark_smoothing.h"
#include "tracking/detectors/mediapipe/tasks/task_bundle.h"
#include "tracking/detectors/mediapipe/tasks/task_model.h"

namespace quiltra::tracking::mediapipe_tasks {

// ValueError for a result count below 1 or a confidence outside [0, 1].
void check_landmarker_options(const LandmarkerOptions& options);

class TaskLandmarker : public Landmarker {
 public:
  // check_landmarker_options's errors.
  explicit TaskLandmarker(const LandmarkerOptions& options);

  // ValueError when the landmarker was created for the other running mode.
  LandmarkerResult detect(const cv::Mat& rgb) override;
  LandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) override;
  void reset() override { tracked_.clear(); }
  void close() override {}

 protected:
  // One frame; `video` carries the tracked regions over to the next.
  virtual LandmarkerResult process(const cv::Mat& rgb, bool video, std::int64_t timestamp_ms) = 0;
  // The detector's regions for this frame (image and video modes alike).
  virtual void detect_regions(const cv::Mat& rgb, std::vector<NormRect>& regions) = 0;
  // This frame's regions: the detector's, or in video mode the tracked ones, joined with the
  // detector's while fewer than asked for are tracked. `keep_tracked`: hands keep a tracked
  // region over a detection that overlaps it; poses and faces take the detection instead.
  const std::vector<NormRect>& regions_for(const cv::Mat& rgb, bool video, bool keep_tracked);

  // Video mode, one object looked for: `smoother` smooths the found one's landmarks, or forgets
  // them when none was found. `object_scale` in pixels; none: from the landmarks' extent.
  void smooth_single(LandmarkSmoother& smoother, LandmarkerResult& result,
                     std::int64_t timestamp_ms, const cv::Mat& rgb,
                     std::optional<float> object_scale) const;

  static void require_rgb(const cv::Mat& rgb);

  LandmarkerOptions options_;
  std::vector<NormRect> tracked_;  // from the previous frame's landmarks (video mode)

 private:
  std::vector<NormRect> detected_;
  std::vector<NormRect> regions_;
};

// The tasks, reading their networks from the bundle at `options.model_asset_path`.
std::unique_ptr<Landmarker> make_pose_landmarker(const LandmarkerOptions& options,
                                                 const TaskBundle& bundle,
                                                 const TaskDevice& device);
std::unique_ptr<Landmarker> make_hand_landmarker(const LandmarkerOptions& options,
                                                 const TaskBundle& bundle,
                                                 const TaskDevice& device);
std::unique_ptr<Landmarker> make_face_landmarker(const LandmarkerOptions& options,
                                                 const TaskBundle& bundle,
                                                 const TaskDevice& device);

// Decoding helpers for the landmark networks' flat outputs.
// `count` landmarks of `dims` values each (x, y, z in input pixels, then raw visibility and
// presence when present), normalised by the input size; z also divided by `z_norm`.
void decode_landmarks(std::span<const float> values, int count, int dims, int input_width,
                      int input_height, float z_norm, std::span<NormalizedLandmark> out);

// ValueError unless output `index` of `model` holds `count` values.
void require_output_size(const TaskModel& model, std::size_t index, std::size_t count);

}  // namespace quiltra::tracking::mediapipe_tasks
