#pragma once
// The newer layout of a recording folder ("videos/synchronized", "output", "<name>_data.parquet",
// ...) named in one place, and a read-only report of which of its paths, and which markers of the
// layout the system writes today ("synchronized_videos", "output_data", ...), are on disk.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quiltra::server {

struct FilePresence {
  std::string path;
  bool exists = false;
  std::optional<std::int64_t> size_bytes;  // existing plain files only

  nlohmann::ordered_json to_json() const;
};

struct RecordingLayoutValidation {
  std::string full_path;
  bool is_legacy_layout = false;  // a marker of the current layout exists
  FilePresence videos_synchronized;
  FilePresence videos_annotated;
  FilePresence output_dir;
  FilePresence calibration_toml;
  FilePresence recording_info;
  FilePresence data_parquet;
  FilePresence blend;
  FilePresence synchronized_videos_dir;
  FilePresence annotated_videos_dir;
  FilePresence output_data_dir;
  FilePresence camera_calibration_toml;
  FilePresence legacy_parquet_in_output_data;

  nlohmann::ordered_json to_json() const;
};

class RecordingStructure {
 public:
  RecordingStructure(std::filesystem::path base_directory, std::string recording_name)
      : base_directory_(std::move(base_directory)), recording_name_(std::move(recording_name)) {}

  const std::filesystem::path& base_directory() const { return base_directory_; }
  const std::string& recording_name() const { return recording_name_; }

  std::filesystem::path full_path() const { return base_directory_ / recording_name_; }
  std::filesystem::path videos_synchronized_dir() const {
    return full_path() / "videos" / "synchronized";
  }
  std::filesystem::path videos_annotated_dir() const {
    return full_path() / "videos" / "annotated";
  }
  std::filesystem::path output_dir() const { return full_path() / "output"; }
  std::filesystem::path logs_dir() const { return full_path() / "logs"; }
  std::filesystem::path calibration_toml_path() const {
    return full_path() / (recording_name_ + "_calibration.toml");
  }
  std::filesystem::path recording_info_path() const {
    return full_path() / (recording_name_ + "_recording_info.json");
  }
  std::filesystem::path data_parquet_path() const {
    return full_path() / (recording_name_ + "_data.parquet");
  }
  std::filesystem::path blend_path() const { return full_path() / (recording_name_ + ".blend"); }

  // The layout on disk now. Creates nothing; missing paths are reported, not raised. A path whose
  // status cannot be read (no permission) raises std::filesystem::filesystem_error.
  RecordingLayoutValidation validate_layout() const;

  static FilePresence _presence(const std::filesystem::path& path);

  // The two fields and every derived path.
  nlohmann::ordered_json to_json() const;

 private:
  std::filesystem::path base_directory_;
  std::string recording_name_;
};

}  // namespace quiltra::server
