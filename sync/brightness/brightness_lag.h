#pragma once
// Start offsets from the first sudden brightness change (a flash, a light switched on or off) that
// every camera saw: the video in which it came earliest is cut by 0.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "sync/models.h"
#include "sync/pipeline/pipeline_stage.h"

namespace quiltra::sync {

struct BrightnessEvent {
  std::int64_t frame_index = 0;
  double lag_seconds = 0.0;  // frame_index / fps: time of the change from the video's start
};

// Mean 8-bit grey level of every frame, up to the container's frame count; stops early at the
// first frame that cannot be read. RuntimeError "Failed to open video file: {path}" when FFmpeg
// cannot open the file.
std::vector<double> compute_brightness_series(const VideoInfo& video);

// First frame whose metric (first difference times second difference) reaches the threshold;
// else the frame of the largest second difference when it is positive; else nothing.
std::optional<BrightnessEvent> find_first_brightness_change(
    std::span<const double> series, double fps, double brightness_ratio_threshold = 1000.0);

// Writes the series as a one-dimensional float64 .npy file; returns the path.
std::filesystem::path save_brightness_series(std::span<const double> series,
                                             const std::filesystem::path& output_path);

class BrightnessLagStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context,
                      const ProgressCallback& progress_callback) const override;
};

}  // namespace quiltra::sync
