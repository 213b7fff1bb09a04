#pragma once
// Samples a rotated region of an RGB image into a network's input tensor as MediaPipe's CPU
// image-to-tensor step does: the region's corners onto the tensor's, bilinear, then the 0..255
// values mapped linearly onto the network's range. Buffers are allocated once.

#include <opencv2/core.hpp>
#include <span>

#include "tracking/detectors/mediapipe/tasks/landmark_geometry.h"

namespace quiltra::tracking::mediapipe_tasks {

enum class Border { ZERO, REPLICATE };

struct ValueRange {
  float min = 0.0f;
  float max = 1.0f;
};

// The whole image padded to a square around its centre (letterboxing for square inputs).
NormRect letterboxed_image_rect(int image_width, int image_height);

class RoiSampler {
 public:
  RoiSampler(int width, int height);

  // `tensor`: height × width × 3 values.
  void sample(const cv::Mat& rgb, const NormRect& rect, Border border, ValueRange range,
              std::span<float> tensor);

 private:
  int width_;
  int height_;
  cv::Mat crop_;
};

}  // namespace quiltra::tracking::mediapipe_tasks
