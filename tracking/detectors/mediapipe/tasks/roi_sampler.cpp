/*
 * Turns a rotated region of an RGB image into float network input: one affine warp into a reused
 * 8-bit crop, then a linear rescale into the caller's tensor. Because `sample` overwrites that
 * shared crop, one sampler must not serve two threads at once.
 */
#include "tracking/detectors/mediapipe/tasks/roi_sampler.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace quiltra::tracking::mediapipe_tasks {

// For 640 × 480 the side is 640, giving width 1 and height 1.333, so the region overhangs the
// image above and below.
NormRect letterboxed_image_rect(int image_width, int image_height) {
  const float side = static_cast<float>(std::max(image_width, image_height));
  return {0.5f, 0.5f, side / image_width, side / image_height, 0.0f};
}

RoiSampler::RoiSampler(int width, int height)
    : width_(width), height_(height), crop_(height, width, CV_8UC3) {}

void RoiSampler::sample(const cv::Mat& rgb, const NormRect& rect, Border border, ValueRange range,
                        std::span<float> tensor) {
  // Tensor pixel (u, v) reads the image at centre + R · ((u / W − ½) · w, (v / H − ½) · h).
  const double w = static_cast<double>(rect.width) * rgb.cols;
  const double h = static_cast<double>(rect.height) * rgb.rows;
  const double cx = static_cast<double>(rect.x_center) * rgb.cols;
  const double cy = static_cast<double>(rect.y_center) * rgb.rows;
  const double c = std::cos(rect.rotation);
  const double s = std::sin(rect.rotation);
  const cv::Matx23d to_image(c * w / width_, -s * h / height_, cx - c * w / 2 + s * h / 2,
                             s * w / width_, c * h / height_, cy - s * w / 2 - c * h / 2);
  // The matrix already maps tensor to image, so WARP_INVERSE_MAP stops OpenCV inverting it.
  cv::warpAffine(rgb, crop_, to_image, crop_.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 border == Border::ZERO ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE,
                 cv::Scalar::all(0));
  // Wraps the caller's memory; size and type match, so convertTo writes there without
  // reallocating.
  cv::Mat values(height_, width_, CV_32FC3, tensor.data());
  const double scale = (range.max - range.min) / 255.0;
  crop_.convertTo(values, CV_32FC3, scale, range.min);
}

}  // namespace quiltra::tracking::mediapipe_tasks
