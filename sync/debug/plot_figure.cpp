/*
 * Draws line plots into an 8-bit BGR image with OpenCV calls alone. render_figure first gathers
 * the data ranges, then gives each panel an equal horizontal slot, pads its ranges, draws its
 * lines and lastly adds the frame, ticks and labels. Lines and ticks use the same value-to-pixel
 * formula, so a change to one must be made to the other. save_png is a separate step that writes
 * the finished image.
 */
#include "sync/debug/plot_figure.h"

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/errors.h"

namespace quiltra::sync {
namespace {

// The usual ten-colour cycle of plotting tools, in BGR.
const cv::Scalar kColours[] = {{180, 119, 31}, {14, 127, 255}, {44, 160, 44},   {40, 39, 214},
                               {189, 103, 148}, {75, 86, 140}, {194, 119, 227}, {127, 127, 127},
                               {34, 189, 188},  {207, 190, 23}};
const cv::Scalar kBlack(0, 0, 0);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kTickScale = 0.33;
constexpr double kLabelScale = 0.4;
constexpr double kTitleScale = 0.45;

// Starts inside out (lo = +inf, hi = -inf), so the first finite value sets both ends. NaN and
// infinite values are ignored.
struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // An empty range has infinite ends, which add(double) drops, so merging one changes nothing.
  void add(const Range& other) {
    add(other.lo);
    add(other.hi);
  }
  // A range that can be drawn: finite, not empty, with a 5 % margin.
  Range padded() const {
    // Later code divides by the width of the range and takes its logarithm, so it must not be
    // zero. A constant series at 3 becomes 2.5 to 3.5 and, with the margin, 2.45 to 3.55.
    Range r = *this;
    if (!std::isfinite(r.lo)) r = {0.0, 1.0};
    if (r.hi - r.lo <= 0) {
      r.lo -= 0.5;
      r.hi += 0.5;
    }
    double margin = (r.hi - r.lo) * 0.05;
    return {r.lo - margin, r.hi + margin};
  }
};

Range x_range(const PlotPanel& panel) {
  Range r;
  for (const auto& line : panel.lines) {
    for (double v : line.x) r.add(v);
  }
  return r;
}

Range y_range(const PlotPanel& panel) {
  Range r;
  for (const auto& line : panel.lines) {
    for (double v : line.y) r.add(v);
  }
  return r;
}

std::vector<double> nice_ticks(const Range& range) {
  double span = range.hi - range.lo;
  double raw = span / 5.0;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * magnitude >= raw) {
      step = m * magnitude;
      break;
    }
  }
  std::vector<double> ticks;
  // Repeated adding gathers rounding errors; the small tolerance keeps a last tick that lands just
  // above hi.
  for (double t = std::ceil(range.lo / step) * step; t <= range.hi + step * 1e-9; t += step) {
    // Rounding can leave -0 or a tiny remainder where zero is meant, which would show in the
    // label.
    ticks.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
  }
  return ticks;
}

std::string tick_text(double value) { return fmt::format("{:.6g}", value); }

void put_centred(cv::Mat& image, const std::string& text, cv::Point centre, double scale,
                 int thickness = 1) {
  int baseline = 0;
  cv::Size size = cv::getTextSize(text, kFont, scale, thickness, &baseline);
  // putText takes the left end of the baseline, not the centre, hence the shift by half the text
  // size.
  cv::putText(image, text, {centre.x - size.width / 2, centre.y + size.height / 2}, kFont, scale,
              kBlack, thickness, cv::LINE_AA);
}

void put_vertical(cv::Mat& image, const std::string& text, cv::Point centre, double scale) {
  int baseline = 0;
  cv::Size size = cv::getTextSize(text, kFont, scale, 1, &baseline);
  // putText writes horizontally only, so the text goes onto a white strip that is then turned to
  // read upwards.
  cv::Mat strip(size.height + baseline + 4, size.width + 4, CV_8UC3, cv::Scalar::all(255));
  cv::putText(strip, text, {2, size.height + 2}, kFont, scale, kBlack, 1, cv::LINE_AA);
  cv::Mat rotated;
  cv::rotate(strip, rotated, cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::Rect where(centre.x - rotated.cols / 2, centre.y - rotated.rows / 2, rotated.cols,
                 rotated.rows);
  where &= cv::Rect(0, 0, image.cols, image.rows);
  // Source and target need equal sizes: copyTo would otherwise allocate a new matrix and leave the
  // image untouched.
  rotated(cv::Rect(0, 0, where.width, where.height)).copyTo(image(where));
}

// Pixel polyline of one line; long lines become their per-column minimum/maximum envelope.
std::vector<cv::Point> to_pixels(const PlotLine& line, const Range& xr, const Range& yr,
                                 const cv::Rect& box) {
  auto px = [&](double x) {
    // lo falls on the first column and hi on the last, hence width - 1. In a box 555 wide the
    // middle of the range lands on column 277.
    return box.x + static_cast<int>(std::lround((x - xr.lo) / (xr.hi - xr.lo) * (box.width - 1)));
  };
  auto py = [&](double y) {
    // Image rows count downwards, so larger values are subtracted from the bottom row.
    return box.y + box.height - 1 -
           static_cast<int>(std::lround((y - yr.lo) / (yr.hi - yr.lo) * (box.height - 1)));
  };
  const std::size_t n = std::min(line.x.size(), line.y.size());
  std::vector<cv::Point> points;
  // Up to two points per column are drawn as they are, 1110 for a box 555 wide; beyond that the
  // envelope needs fewer points.
  if (n <= static_cast<std::size_t>(box.width) * 2) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isfinite(line.x[i]) && std::isfinite(line.y[i])) {
        // Non-finite points are left out without a gap: the polyline joins their neighbours
        // directly.
        points.emplace_back(px(line.x[i]), py(line.y[i]));
      }
    }
    return points;
  }
  // The smallest int means that no column is open yet, so the first flush adds nothing.
  int column = std::numeric_limits<int>::min();
  double lo = 0, hi = 0;
  auto flush = [&] {
    if (column != std::numeric_limits<int>::min()) {
      points.emplace_back(column, py(lo));
      points.emplace_back(column, py(hi));
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(line.x[i]) || !std::isfinite(line.y[i])) continue;
    int c = px(line.x[i]);
    // Relies on x not going back: a column that is entered again gives a second pair of points.
    if (c != column) {
      flush();
      column = c;
      lo = hi = line.y[i];
    } else {
      lo = std::min(lo, line.y[i]);
      hi = std::max(hi, line.y[i]);
    }
  }
  // The loop closes a column only when the next one starts, so the last is still open here.
  flush();
  return points;
}

}  // namespace

cv::Mat render_figure(const std::string& title, const std::vector<PlotPanel>& panels,
                      const FigureLayout& layout) {
  cv::Mat image(layout.size, CV_8UC3, cv::Scalar::all(255));
  put_centred(image, title, {image.cols / 2, 14}, kTitleScale + 0.05);
  if (panels.empty()) return image;

  Range shared_x, shared_y;
  for (const auto& panel : panels) {
    shared_x.add(x_range(panel));
    shared_y.add(y_range(panel));
  }
  const int left = 70, right = 15, top = 30, bottom = 12;
  // Two panels in 480 rows get (480 - 30 - 12) / 2 = 219 rows each. The plot box keeps 177 of
  // them, or 161 with an x label.
  const int slot = (image.rows - top - bottom) / static_cast<int>(panels.size());
  for (std::size_t p = 0; p < panels.size(); ++p) {
    const PlotPanel& panel = panels[p];
    const bool bottom_panel = p + 1 == panels.size();
    const bool label_x = !panel.x_label.empty();
    const int slot_top = top + static_cast<int>(p) * slot;
    const int box_top = slot_top + 20;
    const int box_bottom = slot_top + slot - (label_x ? 38 : 22);
    cv::Rect box(left, box_top, image.cols - left - right, std::max(10, box_bottom - box_top));

    Range xr = (layout.share_x ? shared_x : x_range(panel)).padded();
    Range yr = (layout.share_y ? shared_y : y_range(panel)).padded();

    put_centred(image, panel.title, {box.x + box.width / 2, slot_top + 9}, kTitleScale);
    // A view on the image, not a copy: blending into it changes the figure itself.
    cv::Mat plot_area = image(box);
    for (std::size_t l = 0; l < panel.lines.size(); ++l) {
      auto points = to_pixels(panel.lines[l], xr, yr, cv::Rect(0, 0, box.width, box.height));
      if (points.empty()) continue;
      // Drawing on a copy and blending it back makes the line translucent while pixels it does not
      // touch keep their value.
      cv::Mat layer = plot_area.clone();
      cv::polylines(layer, points, false, kColours[l % std::size(kColours)], 1, cv::LINE_AA);
      const double a = std::clamp(panel.lines[l].opacity, 0.0, 1.0);
      cv::addWeighted(layer, a, plot_area, 1.0 - a, 0.0, plot_area);
    }
    // Drawn after the lines so that they cannot cover the frame.
    cv::rectangle(image, box, kBlack, 1);

    // With a shared x axis the numbers appear under the bottom panel and under panels with their
    // own x label; the tick marks are drawn regardless.
    const bool show_x_ticks = !layout.share_x || bottom_panel || label_x;
    for (double t : nice_ticks(xr)) {
      int x = box.x + static_cast<int>(std::lround((t - xr.lo) / (xr.hi - xr.lo) * (box.width - 1)));
      cv::line(image, {x, box.y + box.height}, {x, box.y + box.height + 3}, kBlack);
      if (show_x_ticks) put_centred(image, tick_text(t), {x, box.y + box.height + 11}, kTickScale);
    }
    for (double t : nice_ticks(yr)) {
      int y = box.y + box.height - 1 -
              static_cast<int>(std::lround((t - yr.lo) / (yr.hi - yr.lo) * (box.height - 1)));
      cv::line(image, {box.x - 3, y}, {box.x, y}, kBlack);
      std::string text = tick_text(t);
      int baseline = 0;
      cv::Size size = cv::getTextSize(text, kFont, kTickScale, 1, &baseline);
      cv::putText(image, text, {box.x - 6 - size.width, y + size.height / 2}, kFont, kTickScale,
                  kBlack, 1, cv::LINE_AA);
    }
    if (label_x) put_centred(image, panel.x_label, {box.x + box.width / 2, box.y + box.height + 27}, kLabelScale);
    if (!panel.y_label.empty()) put_vertical(image, panel.y_label, {14, box.y + box.height / 2}, kLabelScale);
  }
  return image;
}

void save_png(const cv::Mat& image, const std::filesystem::path& path) {
  // imwrite chooses the format from the file extension, so the path has to end in .png.
  if (!cv::imwrite(path.string(), image)) {
    throw OSError(fmt::format("Cannot write image {}", path.string()));
  }
}

}  // namespace quiltra::sync
