#pragma once
// Records, enumerations, names and constants shared by every stage of a synchronisation run.
// Records travel as JSON with the field names below, paths as text and absent values as null.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::sync {

namespace fs = std::filesystem;

inline constexpr std::string_view SYNCHRONIZED_VIDEOS_FOLDER_NAME = "synchronized_videos";
inline constexpr std::string_view AUDIO_FILES_FOLDER_NAME = "audio_files";
inline constexpr std::string_view TRIMMED_AUDIO_FOLDER_NAME = "trimmed_audio";
inline constexpr std::string_view NORMALIZED_VIDEOS_FOLDER_NAME = "normalized_videos";
inline constexpr std::string_view DEBUG_TOML_NAME = "synchronization_debug.toml";
inline constexpr std::string_view DEBUG_PLOT_NAME = "debug_plot.png";
inline constexpr std::string_view SYNCED_VIDEO_PRECURSOR = "synced_";
inline constexpr std::string_view RAW_VIDEO_PREFIX = "raw_";
inline constexpr std::string_view BRIGHTNESS_SUFFIX = "_brightness";
inline constexpr int STANDARD_AUDIO_SAMPLE_RATE = 44100;
inline constexpr double FFMPEG_SUBPROCESS_TIMEOUT_SECONDS = 30;
inline constexpr double FFMPEG_ENCODE_SUBPROCESS_TIMEOUT_SECONDS = 1800;
// Of each output of ffmpeg and ffprobe only the first and the last this many bytes are kept: a
// video that makes them print without end cannot grow the server. Their answers are far smaller.
inline constexpr std::size_t FFMPEG_OUTPUT_KEEP_BYTES = 1024 * 1024;

// Accepted video extensions, in discovery order.
inline constexpr std::string_view VIDEO_EXTENSIONS[] = {"mp4", "mkv", "avi", "mpeg", "mov"};

enum class SyncMethod { AUDIO, BRIGHTNESS };
enum class VideoBackendKind { FFMPEG, PIPED_DECODER };

std::string_view to_string(SyncMethod method);               // "audio cross-correlation", ...
std::string_view to_string(VideoBackendKind kind);           // "ffmpeg", "piped_decoder"
SyncMethod sync_method_from_string(std::string_view value);  // ValueError when unknown
VideoBackendKind video_backend_kind_from_string(std::string_view value);  // ValueError when unknown

struct VideoInfo {
  fs::path filepath;
  std::string video_name;  // file stem; every per-video map is keyed by it
  double duration_seconds = 0.0;
  double fps = 0.0;
  std::optional<std::int64_t> frame_count;  // container metadata, read through OpenCV
  // Seconds from the file's first time stamp to the first frame of its video stream and to the
  // first sample of its audio stream (none without sound). A stream may start late (phone and
  // encoder output, AAC priming in Matroska); lags are counted in video frames from the first
  // frame, so these tie the frames and the sound to one time line. Not part of the JSON form.
  double video_start_seconds = 0.0;
  std::optional<double> audio_start_seconds;
};

struct LagResult {
  std::string video_name;
  // Seconds cut from the front of the video stream (counted from its first frame); the smallest
  // of a run is 0.
  double lag_seconds = 0.0;
  std::optional<double> confidence;  // audio method only
};

struct SyncRequest {
  fs::path raw_video_folder_path;
  std::optional<fs::path> synchronized_video_folder_path;
  SyncMethod method = SyncMethod::AUDIO;
  VideoBackendKind video_handler = VideoBackendKind::PIPED_DECODER;
  double brightness_ratio_threshold = 1000.0;
  bool create_debug_artifacts = true;
};

struct SyncResult {
  fs::path synchronized_video_folder_path;
  std::vector<VideoInfo> videos_before;
  std::vector<VideoInfo> videos_after;
  std::vector<LagResult> lags;
  std::vector<fs::path> debug_artifact_paths;
  double elapsed_seconds = 0.0;
  std::optional<std::int64_t> synchronized_frame_count;
};

// Called by the trim stage once per trimmed video with (source video name, 1.0).
using ProgressCallback = std::function<void(const std::string& video_name, double fraction)>;

// Mutable state handed from stage to stage of one run.
struct PipelineContext {
  SyncRequest request;
  std::optional<fs::path> synchronized_folder_path;
  std::vector<fs::path> discovered_paths;
  std::vector<VideoInfo> videos;
  std::vector<VideoInfo> videos_before;
  std::vector<VideoInfo> pre_trim_videos;
  std::optional<fs::path> normalized_folder_path;
  std::vector<LagResult> lags;
  std::optional<fs::path> audio_folder_path;
  // Insertion-ordered map video name -> mono samples, kept from lag detection to audio trimming.
  std::optional<std::vector<std::pair<std::string, std::vector<float>>>> audio_signals;
  std::optional<int> audio_sample_rate;
  std::optional<double> synchronized_fps;
  std::optional<std::int64_t> synchronized_frame_count;
  std::vector<fs::path> debug_artifact_paths;
  // Requesting a stop ends every child program of the run and fails the current stage.
  std::stop_token stop;
};

// "synced_" + name without one leading "raw_" + ".mp4".
std::string synced_video_filename(std::string_view video_name);

using ordered_json = nlohmann::ordered_json;
void to_json(ordered_json& j, const VideoInfo& v);
void from_json(const ordered_json& j, VideoInfo& v);
void to_json(ordered_json& j, const LagResult& v);
void from_json(const ordered_json& j, LagResult& v);
void to_json(ordered_json& j, const SyncRequest& v);
void from_json(const ordered_json& j, SyncRequest& v);
void to_json(ordered_json& j, const SyncResult& v);
void from_json(const ordered_json& j, SyncResult& v);

}  // namespace quiltra::sync
