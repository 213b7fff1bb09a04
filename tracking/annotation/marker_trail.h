#pragma once
// The fading trail of the marker annotators: the keypoints of the most recent frames, oldest first.
// The entry of age a (0 = newest) out of n is drawn at scale 1 − a/n: colours and sizes shrink
// toward the oldest, which is drawn last and so lies on top.

#include <deque>
#include <optional>

#include "tracking/annotation/annotator.h"
#include "tracking/data_primitives/keypoints.h"

namespace quiltra::tracking {

class MarkerTrail {
 public:
  // `show_tracks`: frames kept; none or below 1 keeps the current frame only.
  explicit MarkerTrail(std::optional<int> show_tracks) : show_tracks_(show_tracks) {}

  void push(Keypoints keypoints);
  int size() const { return static_cast<int>(entries_.size()); }
  const Keypoints& at_age(int age) const { return entries_[entries_.size() - 1 - age]; }
  double scale_at_age(int age) const { return 1.0 - static_cast<double>(age) / size(); }

 private:
  std::optional<int> show_tracks_;
  std::deque<Keypoints> entries_;
};

// Each channel times `scale`, truncated.
BgrColor scaled_color(const BgrColor& color, double scale);
// max(1, value × scale truncated).
int scaled_size(int value, double scale);
// The offset of labels from their point: 1 % of the image height, at least 1 pixel.
int label_offset(const cv::Mat& image);

}  // namespace quiltra::tracking
