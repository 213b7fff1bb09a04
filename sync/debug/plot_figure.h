#pragma once
// A small line-plot renderer on OpenCV images: one figure of panels stacked vertically, each with a
// title, axis labels, ticks and semi-transparent lines. Enough for the debug plots of a run.

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quiltra::sync {

struct PlotLine {
  std::vector<double> x;
  std::vector<double> y;
  double opacity = 1.0;
};

struct PlotPanel {
  std::string title;
  std::string x_label;  // empty: no label
  std::string y_label;
  std::vector<PlotLine> lines;
};

struct FigureLayout {
  cv::Size size{640, 480};  // 6.4 x 4.8 inches at 100 dots per inch
  bool share_x = false;
  bool share_y = false;
};

// Panels from top to bottom under the figure title. Lines with more points than a panel has pixel
// columns are drawn as their per-column envelope.
cv::Mat render_figure(const std::string& title, const std::vector<PlotPanel>& panels,
                      const FigureLayout& layout = {});

// Writes the image as PNG; OSError when it cannot be written.
void save_png(const cv::Mat& image, const std::filesystem::path& path);

}  // namespace quiltra::sync
