#pragma once
// How far a recording folder has come, read from the disk alone: synchronized videos, the
// calibration file, the arrays the Blender add-on reads, annotated videos and the Blender scene.
// Also the Blender add-on's input files per detector and the check the Blender export runs before
// it starts Blender. Only reads the file system; keeps no state.

#include <array>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiltra::processing {

inline constexpr std::string_view STAGE_SYNCHRONIZED_VIDEOS = "Synchronized videos";
inline constexpr std::string_view STAGE_CALIBRATION = "Calibration";
inline constexpr std::string_view STAGE_BLENDER_INPUT_DATA = "Blender input data (.npy)";
inline constexpr std::string_view STAGE_ANNOTATED_VIDEOS = "Annotated videos";
inline constexpr std::string_view STAGE_BLENDER_SCENE = "Blender scene";

// Detector names in the order they are detected.
inline constexpr std::array<std::string_view, 2> BLENDER_INPUT_DETECTORS = {"rtmpose", "mediapipe"};
inline constexpr std::string_view DEFAULT_BLENDER_INPUT_DETECTOR = "mediapipe";

// The six arrays the add-on reads for a detector, in order: "{detector}_body_3d_xyz.npy", the
// right hand, the left hand, the face, the total-body and the segment centres of mass.
std::vector<std::string> BLENDER_INPUT_FILES_BY_DETECTOR(std::string_view detector);
// Older names accepted in place of a current one (the hands' "_{side}_hand.npy" names).
const std::vector<std::pair<std::string, std::string>>& LEGACY_BLENDER_INPUT_FILENAMES();

struct FileStatus {
  std::string name;
  std::optional<std::string> path;
  bool exists = false;
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::string> modified_timestamp{};  // UTC, "2025-01-31T14:05:09+00:00"

  nlohmann::ordered_json to_json() const;
};

struct StageStatus {
  std::string name;
  bool complete = false;
  int present_count = 0;
  int total_count = 0;
  std::vector<FileStatus> files{};

  nlohmann::ordered_json to_json() const;
};

struct RecordingStatus {
  bool has_blend_file = false;
  std::optional<std::string> blend_file_path;
  bool has_annotated_videos = false;
  std::optional<std::string> annotated_videos_path;
  bool blender_export_ready = false;
  std::vector<std::string> missing_blender_inputs;
  std::vector<StageStatus> stages;
  int synchronized_video_count = 0;
  int annotated_video_count = 0;
  std::optional<std::string> calibration_toml_path;
  bool has_calibration_toml = false;

  nlohmann::ordered_json to_json() const;
};

// The five stages of a recording folder; the default report for a path that is not a folder.
RecordingStatus compute_recording_status(const std::filesystem::path& recording_folder_path);

// The first detector whose "{detector}_body_3d_xyz.npy" is in `output_data_folder`, else
// DEFAULT_BLENDER_INPUT_DETECTOR.
std::string detect_blender_input_detector(const std::filesystem::path& output_data_folder);

// Names of the detected detector's six files found neither under their current nor their older
// name in the recording's "output_data", in list order. `detector` is not consulted: the files
// decide.
std::vector<std::string> missing_blender_input_files(
    const std::filesystem::path& recording_folder_path, std::string_view detector);

// FileNotFoundError "Missing {n} required Blender input file(s) in {output_data}: a, b" when any is
// missing.
void raise_if_not_blender_ready(const std::filesystem::path& recording_folder_path,
                                std::string_view detector);

// The recording folder's calibration file: among its regular files with a ".toml" suffix (any
// case) whose name contains "calibration" (any case), the first by sorted name; nullopt when none.
// FileNotFoundError for a folder that does not exist.
std::optional<std::filesystem::path> _find_calibration_toml(
    const std::filesystem::path& recording_folder_path);

}  // namespace quiltra::processing
