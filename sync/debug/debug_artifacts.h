#pragma once
// The debug artefacts of a run: "synchronization_debug.toml", "debug_plot.png" and, for the
// brightness method, one saved brightness series per video.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync/models.h"
#include "sync/pipeline/pipeline_stage.h"

namespace quiltra::sync {

// Top-level fps and frame count (when known), then the tables raw_video_information,
// synchronized_video_information and lag_results keyed by video name; null fields left out.
fs::path save_debug_toml(const fs::path& output_path, std::span<const VideoInfo> videos_before,
                         std::span<const VideoInfo> videos_after, std::span<const LagResult> lags,
                         std::optional<double> synchronized_fps = std::nullopt,
                         std::optional<std::int64_t> synchronized_frame_count = std::nullopt);

fs::path plot_audio_waveforms(std::span<const fs::path> raw_audio_paths,
                              std::span<const fs::path> trimmed_audio_paths,
                              const fs::path& output_path);

using SeriesByVideo = std::vector<std::pair<std::string, std::vector<double>>>;
using FpsByVideo = std::map<std::string, double>;

fs::path plot_brightness_series(const SeriesByVideo& before_series, const FpsByVideo& before_fps,
                                const SeriesByVideo& after_series, const FpsByVideo& after_fps,
                                const fs::path& output_path);

class DebugArtifactsStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context,
                      const ProgressCallback& progress_callback) const override;
};

}  // namespace quiltra::sync
