/*
 * Reduces each video to a series of mean grey levels, finds the frame where brightness jumps, and
 * turns the times of those frames into start offsets. The stage handles the videos in order, and
 * one without a change ends the run with an exception before any lag is stored.
 */
#include "sync/brightness/brightness_lag.h"

#include <fmt/format.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "camera/types/video_file.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/npy.h"
#include "sync/errors.h"

namespace quiltra::sync {
namespace {

auto& brightness_lag_logger = runtime::get_logger("sync.core.brightness.brightness_lag");

}  // namespace

std::vector<double> compute_brightness_series(const VideoInfo& video) {
  cv::VideoCapture capture = camera::open_video_file_or_throw(video.filepath);
  // A count of 0 or less skips the loop, and the empty series then counts as having no brightness
  // change.
  const auto n = static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_COUNT));
  // Grown frame by frame: a damaged header may state any count.
  std::vector<double> series;
  cv::Mat frame, grey;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!capture.read(frame) || frame.empty()) break;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    series.push_back(cv::mean(grey)[0]);
  }
  capture.release();
  return series;
}

std::optional<BrightnessEvent> find_first_brightness_change(std::span<const double> series,
                                                            double fps,
                                                            double brightness_ratio_threshold) {
  if (series.empty()) return std::nullopt;
  const std::size_t n = series.size();
  // Index 0 has no predecessor and keeps 0 in both, so frame 0 can match only a threshold of 0 or
  // less.
  std::vector<double> first(n, 0.0), second(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    first[i] = series[i] - series[i - 1];
    second[i] = first[i] - first[i - 1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The product is positive when a change speeds up in either direction: a jump from 40 to 240
    // gives 200 * 200 = 40000, a drop from 200 to 20 gives -180 * -180 = 32400.
    if (first[i] * second[i] >= brightness_ratio_threshold) {
      brightness_lag_logger.info("First brightness change detected at frame {}", i);
      return BrightnessEvent{static_cast<std::int64_t>(i), static_cast<double>(i) / fps};
    }
  }
  const auto j =
      static_cast<std::size_t>(std::max_element(second.begin(), second.end()) - second.begin());
  // A constant series has only zeros here and yields no event; among equal maxima the earliest
  // frame is taken.
  if (second[j] <= 0) {
    brightness_lag_logger.info("No brightness change detected in video");
    return std::nullopt;
  }
  brightness_lag_logger.info(
      "No brightness change exceeded threshold, defaulting to fastest detected change at frame {}",
      j);
  return BrightnessEvent{static_cast<std::int64_t>(j), static_cast<double>(j) / fps};
}

fs::path save_brightness_series(std::span<const double> series, const fs::path& output_path) {
  const std::int64_t shape[] = {static_cast<std::int64_t>(series.size())};
  runtime::save_npy(output_path, series, shape);
  return output_path;
}

PipelineContext BrightnessLagStage::run(PipelineContext context, const ProgressCallback&) const {
  const double threshold = context.request.brightness_ratio_threshold;
  context.pre_trim_videos = context.videos;
  std::vector<double> raw_lags;
  for (const auto& video : context.videos) {
    if (context.stop.stop_requested()) throw TamselSyncError("Synchronization stopped");
    auto event =
        find_first_brightness_change(compute_brightness_series(video), video.fps, threshold);
    if (!event) {
      throw TamselSyncError(
          fmt::format("No brightness change detected for video {}", video.video_name));
    }
    raw_lags.push_back(event->lag_seconds);
  }
  // Reached when the context holds no videos; the minimum below needs at least one element.
  if (raw_lags.empty()) {
    throw TamselSyncError(fmt::format("No brightness series to compare: no videos found in {}",
                                      context.request.raw_video_folder_path.string()));
  }
  const double earliest = *std::min_element(raw_lags.begin(), raw_lags.end());
  context.lags.clear();
  for (std::size_t i = 0; i < raw_lags.size(); ++i) {
    // Each video added exactly one raw lag or threw, so index i means the same video in both
    // lists. Raw lags of 1.2, 2.0 and 1.5 s become 0, 0.8 and 0.3.
    context.lags.push_back({context.videos[i].video_name, raw_lags[i] - earliest, std::nullopt});
  }
  return context;
}

}  // namespace quiltra::sync
