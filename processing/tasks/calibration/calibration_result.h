#pragma once
// The outcome of a calibration run and its persistent form, the camera calibration file: a TOML
// document with one table per camera (anipose layout: name, size, matrix, distortions, rotation,
// translation; plus id, index, world_orientation, world_position) and a `metadata` table.
//
// Files are written to a temporary file beside the target and renamed into place, so a reader
// never sees a half-written calibration.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

class Triangulator;

// ValueError for a camera id the calibration file cannot hold: "metadata" names the file's own
// metadata table, so such a camera would vanish from it.
void require_storable_camera_id(std::string_view camera_id);

struct CalibrationResult {
  std::vector<CameraModel> cameras{};  // solver order = file table order; ids must be unique
  tracking::CharucoBoardDefinition board;
  double reprojection_error_px = 0.0;
  double initial_cost = 0.0;
  double final_cost = 0.0;
  int n_iterations = 0;
  double time_seconds = 0.0;
  int n_observations_used = 0;
  int n_observations_rejected = 0;
  bool groundplane_aligned = false;

  // Refuses two cameras with the same id and an id the file cannot store (ValueError).
  void validate() const;

  std::vector<std::string> camera_ids() const;
  // Exact id; else KeyError "Camera '{id}' not found. Available: [...]".
  const CameraModel& get_camera(std::string_view camera_id) const;
  Triangulator get_triangulator() const;
  Triangulator get_triangulator_for_cameras(std::span<const std::string> camera_ids) const;

  // Writes the calibration file. `metadata` (a JSON object or null) comes first in the metadata
  // table; null values are left out; the writer's own keys replace caller keys of the same name.
  void dump_anipose_toml(const std::filesystem::path& path,
                         const nlohmann::ordered_json& metadata = nullptr) const;
  // Reads a calibration file, anipose-style files without the additions included. Cameras come in
  // ascending order of their table keys.
  static CalibrationResult load_anipose_toml(const std::filesystem::path& path);
};

}  // namespace quiltra::processing
