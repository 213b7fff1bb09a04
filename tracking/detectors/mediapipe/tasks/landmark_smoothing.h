#pragma once
// Video-mode smoothing of one object's landmarks, as MediaPipe's landmarkers apply it when they
// track a single pose or face: a one-euro filter per coordinate in pixels, its speed measured
// relative to the object's size, and (for poses) a low-pass filter on visibility. An empty frame
// starts the filters afresh.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tracking/detectors/mediapipe/landmarker.h"

namespace quiltra::tracking::mediapipe_tasks {

struct OneEuroOptions {
  double min_cutoff = 0.05;
  double beta = 80.0;
  double derivative_cutoff = 1.0;
  double frequency = 30.0;  // until two timestamps give the real one
};

class OneEuroFilter {
 public:
  explicit OneEuroFilter(const OneEuroOptions& options) : options_(options) {}
  double apply(std::int64_t timestamp_us, double value, double value_scale);

 private:
  OneEuroOptions options_;
  double frequency_ = options_.frequency;
  std::int64_t last_time_ = 0;
  std::optional<double> last_raw_;
  double last_value_ = 0.0;
  std::optional<double> last_derivative_;
};

class LandmarkSmoother {
 public:
  LandmarkSmoother(const OneEuroOptions& options, bool smooth_visibility)
      : options_(options), smooth_visibility_(smooth_visibility) {}

  // Smooths `landmarks` (normalised to an image `width` × `height`) in place. `object_scale`:
  // the object's size in pixels; none = the mean of the landmarks' extents.
  void apply(std::span<NormalizedLandmark> landmarks, std::int64_t timestamp_ms, int width,
             int height, std::optional<float> object_scale);
  void reset();

 private:
  OneEuroOptions options_;
  bool smooth_visibility_;
  std::vector<OneEuroFilter> filters_;  // x, y, z per landmark
  std::vector<float> visibility_;
};

}  // namespace quiltra::tracking::mediapipe_tasks
