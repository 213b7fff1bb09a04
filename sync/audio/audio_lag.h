#pragma once
// Start offsets from the videos' sound tracks: every track is cross-correlated with the track of
// the longest video; the video that started last is cut by 0.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sync/models.h"
#include "sync/pipeline/pipeline_stage.h"

namespace quiltra::sync {

using AudioSignals = std::vector<std::pair<std::string, std::vector<float>>>;

// Longest video; among equally long ones the first name.
std::string get_reference_video_name(std::span<const VideoInfo> videos);

struct CrossCorrelation {
  std::int64_t lag_samples;  // > 0: the other track started that many samples after the reference
  double confidence;         // peak over the mean magnitude of the whole correlation
};

// Full linear cross-correlation c[k] = sum_n reference[n + k] * other[n] through FFT (double
// precision); the first k of the largest c. ValueError for an empty signal.
CrossCorrelation cross_correlate(std::span<const float> reference, std::span<const float> other);

// Seconds from a video's first sound sample to its first frame (negative when the sound starts
// later; 0 without sound).
double picture_delay_seconds(const VideoInfo& video);

// One LagResult per entry of `audio_signals`, in its order. The sound tracks give when each
// recording's sound started; each video's picture delay turns that into when its first frame was
// taken, so every lag counts from that video's first frame.
std::vector<LagResult> find_cross_correlation_lags(const AudioSignals& audio_signals,
                                                   std::span<const VideoInfo> videos,
                                                   int sample_rate);

// Cuts every track at its offset (seconds into the track, in samples truncated toward zero) to at
// most `synced_length_seconds` and writes "<video name>.wav" (mono 24-bit PCM) into
// `output_folder`. A negative offset (sound that started after the first kept frame) is filled
// with silence in front. Returns name -> path.
std::vector<std::pair<std::string, std::filesystem::path>> trim_audio_in_memory(
    const AudioSignals& audio_signals, int sample_rate,
    const std::map<std::string, double>& lags_by_video, double synced_length_seconds,
    const std::filesystem::path& output_folder);

class AudioLagStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context,
                      const ProgressCallback& progress_callback) const override;
};

}  // namespace quiltra::sync
