#include "server/api/playback/recording_structure.h"

#include <nlohmann/json.hpp>

namespace quiltra::server {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json FilePresence::to_json() const {
  return {{"path", path},
          {"exists", exists},
          {"size_bytes", size_bytes ? Json(*size_bytes) : Json(nullptr)}};
}

Json RecordingLayoutValidation::to_json() const {
  return {{"full_path", full_path},
          {"is_legacy_layout", is_legacy_layout},
          {"videos_synchronized", videos_synchronized.to_json()},
          {"videos_annotated", videos_annotated.to_json()},
          {"output_dir", output_dir.to_json()},
          {"calibration_toml", calibration_toml.to_json()},
          {"recording_info", recording_info.to_json()},
          {"data_parquet", data_parquet.to_json()},
          {"blend", blend.to_json()},
          {"synchronized_videos_dir", synchronized_videos_dir.to_json()},
          {"annotated_videos_dir", annotated_videos_dir.to_json()},
          {"output_data_dir", output_data_dir.to_json()},
          {"camera_calibration_toml", camera_calibration_toml.to_json()},
          {"legacy_parquet_in_output_data", legacy_parquet_in_output_data.to_json()}};
}

FilePresence RecordingStructure::_presence(const fs::path& path) {
  const fs::file_status status = fs::status(path);  // throws when the status cannot be read
  FilePresence presence{path.string(), fs::exists(status), std::nullopt};
  if (fs::is_regular_file(status))
    presence.size_bytes = static_cast<std::int64_t>(fs::file_size(path));
  return presence;
}

RecordingLayoutValidation RecordingStructure::validate_layout() const {
  const fs::path root = full_path();
  RecordingLayoutValidation report;
  report.full_path = root.string();
  report.synchronized_videos_dir = _presence(root / "synchronized_videos");
  report.annotated_videos_dir = _presence(root / "annotated_videos");
  report.output_data_dir = _presence(root / "output_data");
  report.camera_calibration_toml = _presence(root / (recording_name_ + "_camera_calibration.toml"));
  report.legacy_parquet_in_output_data =
      _presence(root / "output_data" / "quiltra_data_by_frame.parquet");
  report.is_legacy_layout = report.synchronized_videos_dir.exists ||
                            report.annotated_videos_dir.exists || report.output_data_dir.exists ||
                            report.camera_calibration_toml.exists ||
                            report.legacy_parquet_in_output_data.exists;

  const FilePresence newer_synchronized = _presence(videos_synchronized_dir());
  report.videos_synchronized =
      newer_synchronized.exists ? newer_synchronized : report.synchronized_videos_dir;
  const FilePresence newer_annotated = _presence(videos_annotated_dir());
  report.videos_annotated = newer_annotated.exists ? newer_annotated : report.annotated_videos_dir;

  report.output_dir = _presence(output_dir());
  report.calibration_toml = _presence(calibration_toml_path());
  report.recording_info = _presence(recording_info_path());
  report.data_parquet = _presence(data_parquet_path());
  report.blend = _presence(blend_path());
  return report;
}

Json RecordingStructure::to_json() const {
  return {{"base_directory", base_directory_.string()},
          {"recording_name", recording_name_},
          {"full_path", full_path().string()},
          {"videos_synchronized_dir", videos_synchronized_dir().string()},
          {"videos_annotated_dir", videos_annotated_dir().string()},
          {"output_dir", output_dir().string()},
          {"logs_dir", logs_dir().string()},
          {"calibration_toml_path", calibration_toml_path().string()},
          {"recording_info_path", recording_info_path().string()},
          {"data_parquet_path", data_parquet_path().string()},
          {"blend_path", blend_path().string()}};
}

}  // namespace quiltra::server
