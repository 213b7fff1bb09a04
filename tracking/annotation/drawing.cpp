/*
 * Turns floating-point positions into pixels OpenCV can take and wraps its outline and text calls
 * for the annotators.
 */
#include "tracking/annotation/drawing.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace quiltra::tracking {

namespace {

constexpr double kFarthest = 1 << 24;

// Clamping comes before the cast because converting a double outside int's range is undefined. For
// example, 1e12 becomes 16777216 and -3.7 becomes -3. NaN must be ruled out by the caller, as
// pixel does.
int truncate(double value) { return static_cast<int>(std::clamp(value, -kFarthest, kFarthest)); }

}  // namespace

std::optional<cv::Point> pixel(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return cv::Point(truncate(x), truncate(y));
}

void draw_closed_outline(cv::Mat& canvas, const std::vector<cv::Point>& points, const cv::Scalar& color,
                         int thickness) {
  const cv::Point* polygon = points.data();
  const int count = static_cast<int>(points.size());
  cv::polylines(canvas, &polygon, &count, 1, true, color, thickness);
}

void draw_doubled_text(cv::Mat& canvas, const std::string& text, cv::Point origin, int font,
                       double scale, const BgrColor& color, int thickness) {
  // The wider black pass goes first, so it remains as a rim around the coloured text.
  cv::putText(canvas, text, origin, font, scale, cv::Scalar(0, 0, 0), thickness + 2, cv::LINE_AA);
  cv::putText(canvas, text, origin, font, scale, to_scalar(color), thickness, cv::LINE_AA);
}

}  // namespace quiltra::tracking
