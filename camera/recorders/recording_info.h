#pragma once
// The description of one take: its name, folder, id, microphone and start time, and every path
// inside its folder. Path operations create the folder they lead into (with missing parents).

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "camera/recorders/full_timestamp.h"
#include "camera/types/camera_config.h"

namespace quiltra::camera {

inline constexpr std::string_view SYNCHRONIZED_VIDEOS_FOLDER_NAME = "synchronized_videos";
inline constexpr std::string_view TIMESTAMPS_FOLDER_NAME = "synchronized_videos/timestamps";
inline constexpr std::string_view CAMERA_TIMESTAMPS_FOLDER_NAME =
    "synchronized_videos/timestamps/camera_timestamps";
inline constexpr std::string_view DEFAULT_TAMSELCAM_BASE_FOLDER_NAME = "tamselcam_data";

// Suffixes of video files (compared after lower-casing).
inline const std::vector<std::string> VIDEO_EXTENSIONS{".avi", ".mkv", ".mov", ".mp4", ".webm"};
// Whether the file's suffix, in lower case, is one of VIDEO_EXTENSIONS.
bool has_video_extension(const std::filesystem::path& path);

// ~/tamselcam_data: the camera routes' default base folder (the server's own is the runtime's).
std::string get_default_tamselcam_base_folder_path();
// base / "recordings" / a new default recording name with the tag (nothing created). Recording
// names follow runtime::default_recording_name.
std::string get_default_recording_folder_path(std::string_view tag = "");

// A random (version 4) UUID in its 36-character text form.
std::string new_uuid4();

class RecordingInfo {
 public:
  // The name becomes a folder and a file-name prefix: ValueError for an empty name, a name with
  // a path separator or NUL, "." or "..".
  static RecordingInfo create(
      std::string recording_name, std::string recording_directory,
      std::optional<std::string> recording_uuid = std::nullopt, int mic_device_index = -1,
      std::optional<FullTimestamp> recording_start_timestamp = std::nullopt);

  // A take nobody named: the default recording folder path with the tag "temp", split into its
  // name (ending in "_temp") and its parent folder.
  static RecordingInfo create_temp();

  const std::string& recording_name() const { return recording_name_; }
  const std::string& recording_directory() const { return recording_directory_; }
  const std::string& recording_uuid() const { return recording_uuid_; }
  int mic_device_index() const { return mic_device_index_; }
  const FullTimestamp& recording_start_timestamp() const { return recording_start_timestamp_; }

  // The same take for one camera group among several that record into one folder: the take-level
  // files (description, multi-frame table, statistics, audio) carry the group id after the
  // recording name, "<name>.group-<group_id>_info.json", so the groups never write the same file.
  // Camera videos and tables are named by camera and need no tag. The tag is no part of the
  // description's JSON or of its equality.
  RecordingInfo with_group_file_tag(std::string group_id) const;
  const std::string& group_file_tag() const { return group_file_tag_; }

  std::string full_recording_path() const;
  std::string videos_folder() const;
  std::string timestamps_folder() const;
  std::string camera_timestamps_folder() const;
  std::string timestamp_file_path() const;
  std::string timestamp_stats_json_file_path() const;
  std::string timestamp_stats_text_file_path() const;
  std::string recording_info_path() const;
  std::string camera_timestamps_file_path_from_camera_id(std::string_view camera_id) const;
  std::string audio_file_path() const;
  std::string audio_timestamps_path() const;

  // The camera's video: an existing file of the camera's stem when there is one, else
  // "<stem>.<extension>" with the given extension or the writer FourCC's.
  std::string video_file_path_from_camera_config(
      const CameraConfig& config, std::optional<std::string> extension = std::nullopt) const;
  // Existing files "<stem>.*" of the camera in the videos folder, sorted by name (nothing created).
  std::vector<std::filesystem::path> existing_video_files(const CameraConfig& config) const;

  // Writes "<recording_name>_info.json" with the group's settings (rotations by name), at `path`
  // when one is given (a staged file), else in the take's folder.
  void save_to_file(const CameraConfigs& camera_configs,
                    const std::filesystem::path& path = {}) const;
  nlohmann::ordered_json info_file_json(const CameraConfigs& camera_configs) const;

  std::string to_string() const;
  bool operator==(const RecordingInfo& other) const;

  friend void to_json(nlohmann::ordered_json& json, const RecordingInfo& info);
  friend void from_json(const nlohmann::ordered_json& json, RecordingInfo& info);

 private:
  std::string recording_name_;
  std::string recording_directory_;
  std::string recording_uuid_;
  int mic_device_index_ = -1;
  FullTimestamp recording_start_timestamp_;
  std::string group_file_tag_;

  // The recording name, followed by ".group-<id>" when the take-level files carry a group tag.
  std::string take_file_stem() const;
};

struct ParsedVideoFilename {
  std::string recording_name;
  std::string camera_id;
  int camera_index = -1;  // -1: unknown
  std::string extension;  // without the dot; may be empty

  static ParsedVideoFilename from_camera_config(std::string recording_name,
                                                const CameraConfig& config,
                                                std::string_view extension);
  // Canonical "<recording_name>.id-<camera_id>.idx-<camera_index>.<ext>" or a best guess; never
  // fails.
  static ParsedVideoFilename from_path(const std::filesystem::path& video_path);
  // The parts of a canonical stem "<recording_name>.id-<camera_id>.idx-<camera_index>"; none for
  // any other stem. Guesses nothing and logs nothing.
  static std::optional<ParsedVideoFilename> from_canonical_stem(std::string_view stem,
                                                                std::string extension = {});

  std::string stem() const;
  std::string filename() const;
};

// (camera id, camera index, "cam-prefix" | "trailing-int" | "opaque") guessed from a file stem.
std::tuple<std::optional<std::string>, std::optional<int>, std::string> try_extract_camera_info(
    std::string_view stem);

}  // namespace quiltra::camera
