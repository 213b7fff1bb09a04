#pragma once
// Where calibration files live and the three copies every successful calibration is saved as.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quiltra::processing {

inline constexpr std::string_view LAST_SUCCESSFUL_CAMERA_CALIBRATION_STRING =
    "last_successful_camera_calibration";

// <base folder>/calibrations (not created here).
std::filesystem::path get_calibrations_folder_path();
// "{recording_name}_camera_calibration.toml".
std::string create_camera_calibration_file_name(std::string_view recording_name);
// <calibrations folder>/last_successful_camera_calibration.toml.
std::filesystem::path get_last_successful_calibration_toml_path();

// Writes the calibration with `save_fn` into the recording folder, the calibrations folder and the
// last-successful path, in that order (the last one is what live pipelines poll). Returns the
// recording folder's copy. A failing write propagates; earlier copies stay.
std::filesystem::path save_calibration_copies(
    const std::function<void(const std::filesystem::path&)>& save_fn,
    std::string_view recording_name, const std::filesystem::path& recording_folder_path);


}  // namespace quiltra::processing
