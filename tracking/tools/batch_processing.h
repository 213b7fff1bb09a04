#pragma once
// Developer tools that run a tracker over recorded videos and save one keypoint array per video
// (DataStore "npy" or "json"), optionally with an annotated copy of each video (FourCC "mp4v").
// The tracker stays open; the caller keeps it.

#include <cstdint>
#include <filesystem>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/annotation/annotator.h"
#include "tracking/data_primitives/ordered_map.h"
#include "tracking/io/data_store.h"
#include "tracking/tracker/tracker.h"

namespace quiltra::tracking {

// The rate a video is timed by: the one it reports, or 30.0 when it reports none (0).
double video_frame_rate(const cv::VideoCapture& capture);
// The time of a frame in whole milliseconds: trunc(frame_number / fps * 1000).
std::int64_t video_timestamp_ms(std::int64_t frame_number, double fps);

// File types found by process_folder (compared with the lower-cased extension).
inline const std::vector<std::string> VIDEO_EXTENSIONS{".avi", ".m4v", ".mkv", ".mov", ".mp4"};

// One video frame by frame. Writes output_dir / (stem + "." + fmt). RuntimeError "Could not open
// video: {path}"; ValueError when an annotated video is asked for without an annotator.
DataStore process_video(
    Tracker& tracker, Annotator* annotator, const std::filesystem::path& input_path,
    const std::filesystem::path& output_dir,
    const std::optional<std::filesystem::path>& annotated_video_path = std::nullopt,
    std::string_view fmt = "npy", bool show_progress = true);

// Synchronised camera videos, one batched tracker call per frame, up to the shortest video.
// Camera id = file stem. Writes output_dir / (camera id + "." + fmt) and, when asked,
// annotated_video_dir / (camera id + "_annotated.mp4"). With `profile` the section timings are
// printed to standard output.
OrderedMap<DataStore> process_video_list(
    Tracker& tracker, Annotator* annotator, const std::vector<std::filesystem::path>& video_paths,
    const std::filesystem::path& output_dir,
    const std::optional<std::filesystem::path>& annotated_video_dir = std::nullopt,
    std::string_view fmt = "npy", bool show_progress = true, bool profile = false,
    std::string_view progress_label = "videos");

// process_video_list over the videos directly inside `video_dir`, sorted by path.
// FileNotFoundError "No video files found in {video_dir}".
OrderedMap<DataStore> process_folder(
    Tracker& tracker, Annotator* annotator, const std::filesystem::path& video_dir,
    const std::filesystem::path& output_dir,
    const std::optional<std::filesystem::path>& annotated_video_dir = std::nullopt,
    std::string_view fmt = "npy", bool show_progress = true, bool profile = false);

}  // namespace quiltra::tracking
