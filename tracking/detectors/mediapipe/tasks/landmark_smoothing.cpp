/*
 * Smooths one set of landmarks in place from frame to frame. Visibility, if asked for, goes
 * through a fixed-weight low-pass filter; each coordinate is then scaled to pixels, run through
 * its own one-euro filter and scaled back. The filters carry state between calls, so landmark i
 * must mean the same point each time, and a changed landmark count starts them afresh.
 */
#include "tracking/detectors/mediapipe/tasks/landmark_smoothing.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quiltra::tracking::mediapipe_tasks {

namespace {

constexpr float kVisibilityAlpha = 0.1f;
constexpr float kMinObjectScale = 1e-6f;

// The weight of a new sample: cutoff 1 at 30 Hz gives tau of about 0.159 and a weight of 1 / (1 +
// 4.77), about 0.17. A higher cutoff brings it nearer 1.
double alpha_for(double cutoff, double frequency) {
  const double tau = 1.0 / (2 * std::numbers::pi * cutoff);
  return 1.0 / (1.0 + tau * frequency);
}

}  // namespace

double OneEuroFilter::apply(std::int64_t timestamp_us, double value, double value_scale) {
  if (last_time_ >= timestamp_us) return value;  // time must advance
  // A gap of 33,333 µs gives about 30 Hz; the first sample has no gap, so the options' frequency
  // stands.
  if (last_time_ != 0 && timestamp_us != 0) frequency_ = 1e6 / (timestamp_us - last_time_);
  last_time_ = timestamp_us;

  const double derivative = last_raw_ ? (value - *last_raw_) * value_scale * frequency_ : 0.0;
  const double smoothed_derivative =
      last_derivative_ ? *last_derivative_ + alpha_for(options_.derivative_cutoff, frequency_) *
                                                 (derivative - *last_derivative_)
                       : derivative;
  last_derivative_ = smoothed_derivative;
  // Fast movement raises the cutoff and so cuts the lag; near rest min_cutoff rules and jitter is
  // damped.
  const double cutoff = options_.min_cutoff + options_.beta * std::fabs(smoothed_derivative);
  last_value_ =
      last_raw_ ? last_value_ + alpha_for(cutoff, frequency_) * (value - last_value_) : value;
  last_raw_ = value;
  return last_value_;
}

void LandmarkSmoother::reset() {
  filters_.clear();
  visibility_.clear();
}

void LandmarkSmoother::apply(std::span<NormalizedLandmark> landmarks, std::int64_t timestamp_ms,
                             int width, int height, std::optional<float> object_scale) {
  if (landmarks.empty()) {
    reset();
    return;
  }
  if (smooth_visibility_) {
    const bool first = visibility_.size() != landmarks.size();
    visibility_.resize(landmarks.size());
    for (std::size_t i = 0; i < landmarks.size(); ++i) {
      if (!landmarks[i].visibility) continue;
      visibility_[i] =
          first ? *landmarks[i].visibility
                : visibility_[i] + kVisibilityAlpha * (*landmarks[i].visibility - visibility_[i]);
      landmarks[i].visibility = visibility_[i];
    }
  }
  if (!object_scale) {
    float min_x = landmarks[0].x, max_x = min_x, min_y = landmarks[0].y, max_y = min_y;
    for (const auto& landmark : landmarks) {
      min_x = std::min(min_x, landmark.x);
      max_x = std::max(max_x, landmark.x);
      min_y = std::min(min_y, landmark.y);
      max_y = std::max(max_y, landmark.y);
    }
    // Extents of 0.2 by 0.5 in a 640 × 480 image give (128 + 240) / 2 = 184 pixels.
    object_scale = ((max_x - min_x) * width + (max_y - min_y) * height) / 2;
  }
  // Dividing by a vanishing size would blow up the speeds, so the coordinates stay raw and the
  // filters keep their state.
  if (*object_scale < kMinObjectScale) return;
  if (filters_.size() != 3 * landmarks.size())
    filters_.assign(3 * landmarks.size(), OneEuroFilter(options_));
  const double value_scale = 1.0 / *object_scale;
  const std::int64_t timestamp_us = timestamp_ms * 1000;
  for (std::size_t i = 0; i < landmarks.size(); ++i) {
    auto& landmark = landmarks[i];
    landmark.x = static_cast<float>(
        filters_[3 * i].apply(timestamp_us, landmark.x * width, value_scale) / width);
    landmark.y = static_cast<float>(
        filters_[3 * i + 1].apply(timestamp_us, landmark.y * height, value_scale) / height);
    landmark.z = static_cast<float>(
        filters_[3 * i + 2].apply(timestamp_us, landmark.z * width, value_scale) / width);
  }
}

}  // namespace quiltra::tracking::mediapipe_tasks
