/*
 * Trims the trail after each new frame and computes the truncated colours and sizes that its
 * fading needs.
 */
#include "tracking/annotation/marker_trail.h"

#include <algorithm>

namespace quiltra::tracking {

void MarkerTrail::push(Keypoints keypoints) {
  entries_.push_back(std::move(keypoints));
  // The test for at least 1 precedes the conversion to size_t, where a negative count would become
  // huge.
  const std::size_t keep = show_tracks_ && *show_tracks_ >= 1 ? *show_tracks_ : 1;
  while (entries_.size() > keep) entries_.pop_front();
}

BgrColor scaled_color(const BgrColor& color, double scale) {
  return {static_cast<int>(color[0] * scale), static_cast<int>(color[1] * scale),
          static_cast<int>(color[2] * scale)};
}

int scaled_size(int value, double scale) { return std::max(1, static_cast<int>(value * scale)); }

int label_offset(const cv::Mat& image) { return std::max(1, static_cast<int>(image.rows * 0.01)); }

}  // namespace quiltra::tracking
