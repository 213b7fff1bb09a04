#pragma once
// Video work done by the ffmpeg and ffprobe programs: probing, cutting, audio extraction,
// re-encoding to a common frame rate and sample rate, and muxing a sound file onto a video.
// Every run looks the program up on PATH first (FileNotFoundError when missing, nothing started),
// passes an argument vector, and is killed at its time limit (BackendSubprocessError, timed out).

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/backends/video_backend.h"

namespace quiltra::sync {

inline constexpr std::string_view FFMPEG_EXECUTABLE = "ffmpeg";
inline constexpr std::string_view FFPROBE_EXECUTABLE = "ffprobe";
inline constexpr double SEEK_EPSILON_SECONDS = 0.0001;
// A cut re-encodes everything up to its end, so its limit grows with the source's length:
// the base limit plus this many seconds per second of video.
inline constexpr double TRIM_TIMEOUT_SECONDS_PER_VIDEO_SECOND = 10.0;

class FfmpegBackend : public VideoBackend {
 public:
  explicit FfmpegBackend(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  VideoInfo probe(const fs::path& filepath) override;
  // `start_seconds` counts from the first video frame; the seek lands in file time, past any
  // earlier start of the sound.
  fs::path trim(const fs::path& filepath, double start_seconds, std::int64_t frame_count,
                const fs::path& output_path) override;

 private:
  std::stop_token stop_;
};

// Full path of the program on PATH, or FileNotFoundError
// "ffmpeg not found, please install ffmpeg and add it to your PATH".
fs::path check_for_ffmpeg();
fs::path check_for_ffprobe();

// A value printed by ffprobe: a decimal number or "a/b"; VideoProbeError otherwise.
double parse_ffprobe_value(std::string_view output, const fs::path& filepath);

double probe_duration_seconds(const fs::path& filepath, std::stop_token stop = {});
double probe_fps(const fs::path& filepath, std::stop_token stop = {});
int extract_audio_sample_rate(const fs::path& filepath, std::stop_token stop = {});
fs::path extract_audio(const fs::path& filepath, const fs::path& output_path,
                       std::stop_token stop = {});
fs::path normalize_framerate_and_sample_rate(const fs::path& filepath, const fs::path& output_path,
                                             double desired_fps, int desired_sample_rate,
                                             std::stop_token stop = {});
fs::path attach_audio(const fs::path& video_path, const fs::path& audio_path,
                      const fs::path& output_path, std::stop_token stop = {});

// Where the streams of a file start, from its first time stamp (ffprobe's start times, the
// format's subtracted), and the video frame count when the container states one.
struct StreamTiming {
  double video_start_seconds = 0.0;
  std::optional<double> audio_start_seconds;
  std::optional<std::int64_t> stated_frame_count;
};
StreamTiming probe_stream_timing(const fs::path& filepath, std::stop_token stop = {});
// The video frames of a file, counted by reading its packets (exact for every container).
std::int64_t count_video_frames(const fs::path& filepath, std::stop_token stop = {});

// Duration, frame rate and stream starts (what FfmpegBackend::probe returns), and the timing read.
struct ProbedVideo {
  VideoInfo info;
  StreamTiming timing;
};
ProbedVideo probe_video_streams(const fs::path& filepath, std::stop_token stop = {});

// Time limit of a cut of a source lasting `duration_seconds`.
double trim_time_limit_seconds(double duration_seconds);

}  // namespace quiltra::sync
