/*
 * Checks the options and running mode that landmarkers share, and picks the regions of a frame for
 * their landmark networks. detect and detect_for_video validate the mode and the image, then hand
 * over to the subclass's process, which can call regions_for to join tracked_ with fresh
 * detections. tracked_ is read here but not filled, so a subclass has to refill it after a video
 * frame for tracking to carry on. The free functions at the end check and decode a network's flat
 * outputs.
 */
#include "tracking/detectors/mediapipe/tasks/task_landmarker.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/errors.h"

namespace quiltra::tracking::mediapipe_tasks {

namespace {

// The range test is negated so that NaN, which fails both comparisons, is rejected too.
void require_confidence(float value, const char* name) {
  if (!(value >= 0.0f && value <= 1.0f)) {
    throw ValueError(fmt::format(
        "Invalid `{}` option: value must be in the range [0.0, 1.0], got {}", name, value));
  }
}

}  // namespace

void check_landmarker_options(const LandmarkerOptions& options) {
  if (options.num_results < 1) {
    throw ValueError(fmt::format("The number of results to find must be at least 1, got {}",
                                 options.num_results));
  }
  require_confidence(options.min_detection_confidence, "min_detection_confidence");
  require_confidence(options.min_presence_confidence, "min_presence_confidence");
  require_confidence(options.min_tracking_confidence, "min_tracking_confidence");
}

TaskLandmarker::TaskLandmarker(const LandmarkerOptions& options) : options_(options) {
  check_landmarker_options(options);
}

void TaskLandmarker::require_rgb(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3) {
    throw ValueError("The landmarker takes a non-empty 8-bit three-channel RGB image");
  }
}

LandmarkerResult TaskLandmarker::detect(const cv::Mat& rgb) {
  if (options_.running_mode != LandmarkerRunningMode::IMAGE) {
    throw ValueError("Task is not initialized with the image mode.");
  }
  require_rgb(rgb);
  return process(rgb, false, 0);
}

LandmarkerResult TaskLandmarker::detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) {
  if (options_.running_mode != LandmarkerRunningMode::VIDEO) {
    throw ValueError("Task is not initialized with the video mode.");
  }
  require_rgb(rgb);
  return process(rgb, true, timestamp_ms);
}

// The result refers to regions_, which the next call clears and refills, so it must be used or
// copied before then.
const std::vector<NormRect>& TaskLandmarker::regions_for(const cv::Mat& rgb, bool video,
                                                         bool keep_tracked) {
  const auto wanted = static_cast<std::size_t>(options_.num_results);
  regions_.clear();
  // With keep_tracked a new region that overlaps a kept one is dropped; otherwise it evicts the
  // ones it overlaps and goes last.
  const auto add = [&](const NormRect& found) {
    const auto overlaps = [&](const NormRect& kept) {
      return rect_iou(found, kept) > options_.min_tracking_confidence;
    };
    if (keep_tracked) {
      if (std::none_of(regions_.begin(), regions_.end(), overlaps)) regions_.push_back(found);
    } else {
      std::erase_if(regions_, overlaps);
      regions_.push_back(found);
    }
  };
  if (video) {
    if (keep_tracked) {
      regions_ = tracked_;
    } else {
      // Going through add also settles overlaps among the tracked regions themselves: the later
      // one wins.
      for (const auto& kept : tracked_) add(kept);
    }
  }
  // This counts tracked_, not regions_, so tracked regions lost to mutual overlap do not by
  // themselves bring the detector in.
  if (!video || tracked_.size() < wanted) {
    detect_regions(rgb, detected_);
    for (const auto& found : detected_) add(found);
  }
  // The surplus is cut from the end, where detections sit: with two wanted, one tracked region and
  // two separate detections, the second detection goes.
  if (regions_.size() > wanted) regions_.resize(wanted);
  return regions_;
}

void TaskLandmarker::smooth_single(LandmarkSmoother& smoother, LandmarkerResult& result,
                                   std::int64_t timestamp_ms, const cv::Mat& rgb,
                                   std::optional<float> object_scale) const {
  if (options_.num_results != 1) return;
  if (result.landmarks.empty()) {
    smoother.reset();
  } else {
    smoother.apply(result.landmarks[0], timestamp_ms, rgb.cols, rgb.rows, object_scale);
  }
}

void decode_landmarks(std::span<const float> values, int count, int dims, int input_width,
                      int input_height, float z_norm, std::span<NormalizedLandmark> out) {
  for (int i = 0; i < count; ++i) {
    // With 5 values per landmark, landmark 2 starts at value 10.
    const float* raw = values.data() + static_cast<std::size_t>(i) * dims;
    auto& landmark = out[i];
    landmark.x = raw[0] / input_width;
    landmark.y = raw[1] / input_height;
    landmark.z = raw[2] / input_width / z_norm;
    landmark.visibility = dims > 3 ? std::optional(sigmoid(raw[3])) : std::nullopt;
    landmark.presence = dims > 4 ? std::optional(sigmoid(raw[4])) : std::nullopt;
  }
}

void require_output_size(const TaskModel& model, std::size_t index, std::size_t count) {
  // The count is tested first because output() does no bounds check.
  if (model.output_count() <= index || model.output(index).size() != count) {
    throw ValueError(
        fmt::format("{}: unexpected outputs for this task (output {} should hold {} values)",
                    model.what(), index, count));
  }
}

}  // namespace quiltra::tracking::mediapipe_tasks
