#pragma once
// The two networks every landmarker task runs: a single-shot detector over the whole image, and a
// landmark network over one region of it at a time.

#include <opencv2/core.hpp>
#include <string_view>
#include <vector>

#include "tracking/detectors/mediapipe/tasks/landmark_geometry.h"
#include "tracking/detectors/mediapipe/tasks/roi_sampler.h"
#include "tracking/detectors/mediapipe/tasks/task_bundle.h"
#include "tracking/detectors/mediapipe/tasks/task_model.h"

namespace quiltra::tracking::mediapipe_tasks {

// How a task's detector reads: its anchor layers, the values and keypoints of a box, the range
// of its input values and the overlap above which its detections merge.
struct DetectorLayout {
  std::vector<int> strides;
  int num_coords = 0;
  int num_keypoints = 0;
  ValueRange range;
  float suppression_threshold = 0.0f;
};

class TaskDetector {
 public:
  // The network's errors as TaskModel's; ValueError unless its two outputs are a box and a score
  // per anchor.
  TaskDetector(const TaskBundle& bundle, std::string_view member, const TaskDevice& device,
               DetectorLayout layout);

  // The whole image letterboxed into the input: detections scoring at least `min_score`, merged
  // by weighted non-maximum suppression, best first, in normalised image coordinates.
  std::vector<Detection> detect(const cv::Mat& rgb, float min_score);

 private:
  TaskModel model_;
  RoiSampler input_;
  DetectorLayout layout_;
  std::vector<Anchor> anchors_;
  std::size_t boxes_output_ = 0;
  std::size_t scores_output_ = 0;
  std::vector<Detection> decoded_;
};

class LandmarkNetwork {
 public:
  // `kept_outputs` as TaskModel's.
  LandmarkNetwork(const TaskBundle& bundle, std::string_view member, const TaskDevice& device,
                  ValueRange range, std::span<const std::size_t> kept_outputs = {});

  // Samples the region (its edges replicated) into the input and runs the network: the model,
  // whose outputs then hold this region's.
  const TaskModel& run(const cv::Mat& rgb, const NormRect& region);
  const TaskModel& model() const { return model_; }

 private:
  TaskModel model_;
  RoiSampler input_;
  ValueRange range_;
};

}  // namespace quiltra::tracking::mediapipe_tasks
