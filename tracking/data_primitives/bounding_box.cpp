/*
 * Builds, scales, clips and crops pixel rectangles. Derived boxes are made through the
 * constructor, so its ordering check covers them as well.
 */
#include "tracking/data_primitives/bounding_box.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::tracking {

using runtime::py_float_repr;

BoundingBox::BoundingBox(double x1, double y1, double x2, double y2, double confidence)
    : x1(x1), y1(y1), x2(x2), y2(y2), confidence(confidence) {
  // NaN makes both comparisons false and passes here; edge_index rejects it when cropping.
  if (x2 < x1 || y2 < y1) {
    throw ValueError(fmt::format("Invalid BoundingBox: (x1={}, y1={}) must be <= (x2={}, y2={})",
                                 py_float_repr(x1), py_float_repr(y1), py_float_repr(x2),
                                 py_float_repr(y2)));
  }
}

BoundingBox BoundingBox::scaled(double factor) const {
  const auto [cx, cy] = center();
  // A negative factor swaps the edges, so the constructor throws.
  return from_center_size(cx, cy, width() * factor, height() * factor, confidence);
}

BoundingBox BoundingBox::clipped(int image_height, int image_width) const {
  const double w = image_width;
  const double h = image_height;
  // Clamping keeps the order of the edges; a box wholly outside collapses onto the border.
  return BoundingBox(std::clamp(x1, 0.0, w), std::clamp(y1, 0.0, h), std::clamp(x2, 0.0, w),
                     std::clamp(y2, 0.0, h), confidence);
}

namespace {

// Pixel index of an edge: the fraction dropped, never below 0 nor beyond `limit`.
int edge_index(double value, int limit) {
  if (!std::isfinite(value)) {
    throw ValueError(fmt::format("cannot convert float {} to integer", py_float_repr(value)));
  }
  // Limits the value while it is still a double, because casting one beyond int's range is
  // undefined. With limit 100, 50.9 gives 50 and 1e12 gives 100.
  const double truncated = std::max(0.0, std::trunc(value));
  return static_cast<int>(std::min(truncated, static_cast<double>(limit)));
}

}  // namespace

cv::Mat BoundingBox::to_crop(const cv::Mat& image) const {
  const int row_begin = edge_index(y1, image.rows);
  // The fields are public and may change after construction; max turns inverted edges into an
  // empty crop.
  const int row_end = std::max(row_begin, edge_index(y2, image.rows));
  const int col_begin = edge_index(x1, image.cols);
  const int col_end = std::max(col_begin, edge_index(x2, image.cols));
  if (row_end == row_begin || col_end == col_begin) return cv::Mat();
  // Ranges exclude their end: y from 20.2 to 60.0 gives rows 20 to 59.
  return image(cv::Range(row_begin, row_end), cv::Range(col_begin, col_end));
}

BoundingBox BoundingBox::full_image(int image_height, int image_width) {
  return BoundingBox(0.0, 0.0, image_width, image_height, 1.0);
}

BoundingBox BoundingBox::from_center_size(double cx, double cy, double width, double height,
                                          double confidence) {
  return BoundingBox(cx - width / 2.0, cy - height / 2.0, cx + width / 2.0, cy + height / 2.0,
                     confidence);
}

}  // namespace quiltra::tracking
