#pragma once
// A pixel-space rectangle: x along image columns, y along rows, origin at the top-left corner.

#include <opencv2/core.hpp>

#include <array>

namespace quiltra::tracking {

struct BoundingBox {
  // Throws ValueError when x2 < x1 or y2 < y1; a zero-width or zero-height box is valid.
  BoundingBox(double x1, double y1, double x2, double y2, double confidence = 1.0);

  double x1;
  double y1;
  double x2;
  double y2;
  double confidence;

  double width() const { return x2 - x1; }
  double height() const { return y2 - y1; }
  std::array<double, 2> center() const { return {(x1 + x2) / 2.0, (y1 + y2) / 2.0}; }
  double area() const { return width() * height(); }

  // Same centre, width and height multiplied by `factor`; confidence kept.
  BoundingBox scaled(double factor) const;
  // Each coordinate clamped on its own: x into [0, image_width], y into [0, image_height].
  BoundingBox clipped(int image_height, int image_width) const;
  // The sub-image between the truncated edges, sharing the image's pixels; empty when the
  // truncated edges coincide or the box lies outside the image.
  cv::Mat to_crop(const cv::Mat& image) const;

  static BoundingBox full_image(int image_height, int image_width);
  static BoundingBox from_center_size(double cx, double cy, double width, double height,
                                      double confidence = 1.0);

  bool operator==(const BoundingBox&) const = default;
};

}  // namespace quiltra::tracking
