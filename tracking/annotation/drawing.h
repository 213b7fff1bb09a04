#pragma once
// Small drawing helpers shared by the annotators.

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tracking/annotation/annotator.h"

namespace quiltra::tracking {

// The whole pixel a position falls in, truncated toward zero; nothing for NaN or infinite values.
// Far-away positions are pulled in to a range OpenCV clips safely.
std::optional<cv::Point> pixel(double x, double y);

// A closed polyline through the points in order.
void draw_closed_outline(cv::Mat& canvas, const std::vector<cv::Point>& points, const cv::Scalar& color,
                         int thickness);

// Text drawn twice at one origin, anti-aliased: in black with `thickness` + 2, then in `color`.
void draw_doubled_text(cv::Mat& canvas, const std::string& text, cv::Point origin, int font,
                       double scale, const BgrColor& color, int thickness);

}  // namespace quiltra::tracking
