/*
 * Builds the paths of calibration files and saves one calibration to three of them through a
 * writer passed in by the caller. The writer alone decides the content and the format; this code
 * fixes the names, the order and the log lines.
 */
#include "processing/tasks/calibration/calibration_copies.h"

#include <fmt/format.h>

#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& calibration_copies_logger = runtime::get_logger("processing.calibration.calibration_copies");

}  // namespace

fs::path get_calibrations_folder_path() {
  return fs::path(runtime::get_default_quiltra_base_folder_path()) / "calibrations";
}

std::string create_camera_calibration_file_name(std::string_view recording_name) {
  // A recording "take" gives "take_camera_calibration.toml". Recordings of the same name in
  // different folders therefore share one path in the calibrations folder.
  return fmt::format("{}_camera_calibration.toml", recording_name);
}

fs::path get_last_successful_calibration_toml_path() {
  return get_calibrations_folder_path() /
         fmt::format("{}.toml", LAST_SUCCESSFUL_CAMERA_CALIBRATION_STRING);
}

fs::path save_calibration_copies(const std::function<void(const fs::path&)>& save_fn,
                                 std::string_view recording_name,
                                 const fs::path& recording_folder_path) {
  const std::string file_name = create_camera_calibration_file_name(recording_name);
  const fs::path recording_toml = recording_folder_path / file_name;
  // Each copy is logged only after its write has returned, so the log shows how far a failed save
  // got.
  save_fn(recording_toml);
  calibration_copies_logger.info("Saved calibration to recording folder: {}",
                                 recording_toml.string());
  const fs::path calibration_folder_toml = get_calibrations_folder_path() / file_name;
  save_fn(calibration_folder_toml);
  calibration_copies_logger.info("Saved calibration to calibrations folder: {}",
                                 calibration_folder_toml.string());
  const fs::path last_successful = get_last_successful_calibration_toml_path();
  // This path does not depend on the recording, so each save targets the same file. An error in
  // either earlier write leaves the previous one in place.
  save_fn(last_successful);
  calibration_copies_logger.info("Saved as last successful calibration: {}",
                                 last_successful.string());
  return recording_toml;
}

}  // namespace quiltra::processing
