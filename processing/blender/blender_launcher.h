#pragma once
// Turning a processed recording into a saved Blender scene: Blender runs as a separate program in
// the background with the add-on's run script (never through a shell), and the export counts as
// done only when this run has written a non-empty `.blend` file. Also finding a Blender program and
// installing the add-on into a user's Blender. Blocks the calling thread until Blender exits; no
// time limit (long recordings take minutes).

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quiltra::processing {

inline constexpr std::string_view QUILTRA_BLENDER_ADDON_PACKAGE_NAME = "quiltra_blender_addon";

// The folder that holds the add-on package, found as the data folder is (beside the program, else
// in the source tree).
std::filesystem::path blender_addon_containing_folder();
// The file of the add-on that defines wexo_run_as_main_function.
std::filesystem::path quiltra_blender_addon_main_file_path();
// The run script Blender executes with --python.
std::filesystem::path RUN_BLENDER_EXPORT_SCRIPT_PATH();
// The add-on install script Blender executes with --python.
std::filesystem::path INSTALL_ADDON_SCRIPT_PATH();

// RuntimeError "Blender executable not found at: {path}" unless the path is an existing
// executable regular file whose name begins with "blender" (any case).
void check_blender_executable(const std::filesystem::path& blender_exe_path);

// The scene path used when none is given: "{folder}/{folder name without its last suffix}.blend".
std::filesystem::path default_blend_file_path(const std::filesystem::path& recording_folder_path);

// `detector`: the detector whose result files the recording holds; only "mediapipe" is exported
// (ValueError otherwise, Blender not started). Missing input files: FileNotFoundError naming them.
// No usable executable: RuntimeError "Blender executable not found at: ...". Blender's exit code
// is logged, not judged: after it exits the `.blend` file must exist, be newer than the start of
// this run (an older one is left in place and counts as not found) and not be empty, else
// FileNotFoundError / RuntimeError. `blender_export_config` is a BlenderExportConfig's plain form.
// A failure to open the written scene is only a warning. A stop requested through `stop` ends
// Blender at once: RuntimeError "Blender export stopped". `placed_recording_folder`: where the
// files of an export from a staged copy of the recording (`recording_folder_path`) are placed
// afterwards; the scene and the saved data then name that folder.
void export_to_blender(
    const std::filesystem::path& recording_folder_path, std::string_view detector,
    const std::optional<std::filesystem::path>& blend_file_path = std::nullopt,
    const std::optional<std::filesystem::path>& blender_exe_path = std::nullopt,
    bool open_file_on_completion = true,
    const std::optional<nlohmann::ordered_json>& blender_export_config = std::nullopt,
    std::stop_token stop = {},
    const std::optional<std::filesystem::path>& placed_recording_folder = std::nullopt);

// Where get_best_guess_of_blender_path looks: the operating system's name ("Windows", "Darwin",
// "Linux", as Python's platform.system() gives it), a folder under which absolute paths are looked
// up (empty: the real root) and the user's home folder.
struct BlenderSearchPlatform {
  std::string system;
  std::filesystem::path root;
  std::filesystem::path home;

  static BlenderSearchPlatform current();
};

// Windows: "blender.exe" below "{A..Z}:/Program Files/Blender Foundation", then below
// "~/Blender Foundation"; macOS: /Applications/Blender.app; Linux: the first "blender" in
// /usr/bin, /usr/sbin, /usr/local/bin, /usr/local/sbin, /bin, /sbin, /snap/bin. nullopt when none.
std::optional<std::string> get_best_guess_of_blender_path(
    const BlenderSearchPlatform& platform = BlenderSearchPlatform::current());

// Installs the add-on whose main file is given into the user's Blender (installed, not enabled).
// RuntimeError naming Blender's exit code and the end of its output when Blender fails (a missing
// add-on folder among others); the executable is checked as check_blender_executable does.
void install_quiltra_blender_addon(const std::filesystem::path& blender_exe_path,
                                   const std::filesystem::path& wex_addon_main_file_path);

}  // namespace quiltra::processing
