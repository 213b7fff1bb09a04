/*
 * Runs Blender in the background as a child process, either to export a recording to a .blend file
 * or to install the add-on, and can search the usual install places for the executable. An export
 * first checks the detector, the recording and the executable, then starts Blender with a script
 * and its arguments, logs the output and inspects the resulting file. That file decides whether
 * the export succeeded, while an installation is judged by its exit code.
 */
#include "processing/blender/blender_launcher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <system_error>
#include <vector>

#include "processing/blender/blender_export_config.h"
#include "processing/recording_status/recording_status.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/data_paths.h"
#include "runtime/system/default_paths.h"
#include "runtime/system/open_file.h"
#include "runtime/system/subprocess.h"

namespace quiltra::processing {
namespace fs = std::filesystem;
namespace {

auto& blender_launcher_logger = runtime::get_logger("processing.blender.blender_launcher");

// The end of a failed Blender run's output that a failure message carries.
constexpr std::size_t kOutputTailBytes = 2000;
// What is kept of each of Blender's outputs, at its start and at its end: a Blender (or a program
// given as one) that prints without end grows neither the server nor its log (even as one-byte
// lines, each a log record, the kept ends stay a few megabytes of log).
constexpr std::size_t BLENDER_OUTPUT_KEEP_BYTES = 16 * 1024;
// File times come from a coarse kernel clock that may trail the clock read here by a few ticks.
constexpr auto kFileClockSlack = std::chrono::milliseconds(50);

fs::path addon_file(std::string_view relative_path) {
  return runtime::shipped_file_path("blender_addon", relative_path);
}

// Logs one record per line. A last line without a newline is still logged, because the npos from
// find is clamped to the text's size, and a final newline adds no empty record: "a\n" moves start
// to 2, which ends the loop.
void log_output_lines(const std::string& text) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    blender_launcher_logger.debug("{}", std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

// Standard error is appended after standard output, so it is the part that survives the cut. Of
// 2500 bytes in total, the first 500 are dropped.
std::string output_tail(const runtime::ProgramOutput& output) {
  std::string text = output.stdout_text + output.stderr_text;
  if (text.size() > kOutputTailBytes) text.erase(0, text.size() - kOutputTailBytes);
  return text;
}

// Compares the first seven characters without regard to case, so "Blender", "blender.exe" and
// "blender-4" pass. The length test must come first, since the transform touches seven characters
// unconditionally. The lambda takes unsigned char because tolower is undefined for negative
// values.
bool starts_with_blender(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.size() < 7) return false;
  std::transform(name.begin(), name.begin() + 7, name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.starts_with("blender");
}

// `path` (absolute, as the target system writes it) looked up under the search root.
fs::path under_root(const BlenderSearchPlatform& platform, std::string_view path) {
  if (platform.root.empty()) return fs::path(path);
  // The leading slash has to go, as appending an absolute path would replace the root altogether.
  // With root /tmp/x, "/usr/bin" becomes /tmp/x/usr/bin.
  return platform.root / fs::path(path).relative_path();
}

// Tries the 26 drive letters and then the home folder, and returns from the first base that yields
// a regular file. The home folder is used as given, without the search root.
std::optional<std::string> guess_windows(const BlenderSearchPlatform& platform) {
  std::vector<fs::path> bases;
  for (char drive = 'A'; drive <= 'Z'; ++drive) {
    bases.push_back(
        under_root(platform, fmt::format("{}:/Program Files/Blender Foundation", drive)));
  }
  bases.push_back(platform.home / "Blender Foundation");
  for (const fs::path& base : bases) {
    std::error_code error;
    // The error_code overload makes a drive that is missing or cannot be read a quiet skip instead
    // of an exception.
    if (!fs::is_directory(base, error)) continue;
    std::optional<fs::path> candidate;
    try {
      for (const auto& entry : fs::recursive_directory_iterator(base)) {
        // The walk goes on after a match, so with several versions installed the last one met is
        // kept, in whatever order the directories are listed.
        if (entry.path().filename() == "blender.exe") candidate = entry.path();
      }
    } catch (const fs::filesystem_error&) {
      blender_launcher_logger.info("Unable to access: {}", base.string());
      // An exception in the middle of the walk gives up this base, along with any candidate
      // already found in it, and the search moves on to the next.
      continue;
    }
    if (candidate && fs::is_regular_file(*candidate, error)) {
      blender_launcher_logger.info("Found `blender.exe` at: {}", candidate->string());
      return candidate->string();
    }
  }
  blender_launcher_logger.warning(
      "Could not find `blender.exe` in the expected locations. Please locate it manually (or "
      "install Blender, if it isn't installed).");
  return std::nullopt;
}

// Only the application bundle is looked for; the path of the executable inside it is assumed.
// export_to_blender verifies it afterwards with check_blender_executable.
std::optional<std::string> guess_macos(const BlenderSearchPlatform& platform) {
  const fs::path app = under_root(platform, "/Applications/Blender.app");
  std::error_code error;
  if (fs::exists(app, error)) {
    const std::string executable = (app / "Contents" / "MacOS" / "Blender").string();
    blender_launcher_logger.info(
        "Mac machine detected - guessing that `blender` is installed at: {}", executable);
    return executable;
  }
  blender_launcher_logger.warning(
      "Could not find Blender executable in the applications folder. Please locate it manually "
      "(or install Blender, if it isn't installed).");
  return std::nullopt;
}

std::optional<std::string> guess_linux(const BlenderSearchPlatform& platform) {
  // The order is the preference: a Blender in /usr/bin is returned before one in /snap/bin. exists
  // follows symbolic links, so a dangling link does not count as found.
  for (std::string_view folder : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
                                  "/bin", "/sbin", "/snap/bin"}) {
    const fs::path candidate = under_root(platform, folder) / "blender";
    std::error_code error;
    if (fs::exists(candidate, error)) {
      blender_launcher_logger.info(
          "Linux machine detected - guessing that `blender` is installed at: {}",
          candidate.string());
      return candidate.string();
    }
  }
  blender_launcher_logger.info(
      "Could not find Blender executable in bin. Please locate it manually (or install Blender, "
      "if it isn't installed).");
  return std::nullopt;
}

}  // namespace

// Gives the folder that holds the add-on package, not the package itself: the first parent_path
// drops __init__.py and the second drops the package folder.
fs::path blender_addon_containing_folder() {
  return addon_file(fmt::format("{}/__init__.py", QUILTRA_BLENDER_ADDON_PACKAGE_NAME))
      .parent_path()
      .parent_path();
}

fs::path quiltra_blender_addon_main_file_path() {
  return blender_addon_containing_folder() / QUILTRA_BLENDER_ADDON_PACKAGE_NAME / "__init__.py";
}

fs::path RUN_BLENDER_EXPORT_SCRIPT_PATH() { return addon_file("run_blender_export.py"); }

fs::path INSTALL_ADDON_SCRIPT_PATH() { return addon_file("install_quiltra_blender_addon.py"); }

// All three failures give the same message, so "not found" can also mean a file that is not named
// like Blender or is not executable. The regular file test is needed because a directory can pass
// X_OK as well.
void check_blender_executable(const fs::path& blender_exe_path) {
  std::error_code error;
  if (!starts_with_blender(blender_exe_path) || !fs::is_regular_file(blender_exe_path, error) ||
      ::access(blender_exe_path.c_str(), X_OK) != 0) {
    throw RuntimeError(
        fmt::format("Blender executable not found at: {}", blender_exe_path.string()));
  }
}

// A path with a trailing slash has an empty filename, so its parent is taken as the folder:
// "/data/rec1/" and "/data/rec1" both give /data/rec1/rec1.blend.
fs::path default_blend_file_path(const fs::path& recording_folder_path) {
  const fs::path folder = recording_folder_path.filename().empty()
                              ? recording_folder_path.parent_path()
                              : recording_folder_path;
  return folder / (folder.filename().stem().string() + ".blend");
}

// Throws ValueError for an unsupported detector, RuntimeError for a bad executable, a stopped run
// or an empty file, and FileNotFoundError when this run left no file. Returning normally means
// that a non-empty file was written.
void export_to_blender(const fs::path& recording_folder_path, std::string_view detector,
                       const std::optional<fs::path>& blend_file_path,
                       const std::optional<fs::path>& blender_exe_path,
                       bool open_file_on_completion,
                       const std::optional<nlohmann::ordered_json>& blender_export_config,
                       std::stop_token stop,
                       const std::optional<fs::path>& placed_recording_folder) {
  if (detector != "mediapipe") {
    const std::string message = fmt::format(
        "Blender export skipped: recording was processed with '{}', but the quiltra_blender_addon "
        "only supports MediaPipe output so far. Re-process with MediaPipe to export to Blender.",
        detector);
    blender_launcher_logger.warning("{}", message);
    throw ValueError(message);
  }
  raise_if_not_blender_ready(recording_folder_path, detector);

  fs::path executable;
  // An explicit path is final: if it fails the check below there is no fall back to the guess.
  if (blender_exe_path) {
    executable = *blender_exe_path;
  } else if (const auto guess = get_best_guess_of_blender_path()) {
    executable = *guess;
  } else {
    throw RuntimeError("Blender executable not found at: None");
  }
  check_blender_executable(executable);

  const fs::path blend_path =
      blend_file_path ? *blend_file_path : default_blend_file_path(recording_folder_path);
  // Blender ignores what follows "--" and leaves it to the script, which gets these arguments by
  // position. The configuration travels as one JSON argument, "{}" when there is none. The
  // optional placed folder is appended last, so leaving it out shifts no other argument.
  std::vector<std::string> command = {executable.string(),
                                      "--background",
                                      "--python",
                                      RUN_BLENDER_EXPORT_SCRIPT_PATH().string(),
                                      "--",
                                      blender_addon_containing_folder().string(),
                                      recording_folder_path.string(),
                                      blend_path.string(),
                                      blender_addon_payload(blender_export_config).dump()};
  if (placed_recording_folder) command.push_back(placed_recording_folder->string());
  blender_launcher_logger.info("Starting Blender export: {}", fmt::join(command, " "));

  // Taken before Blender starts, so that a file left at the same path by an earlier run is older
  // than this and is not mistaken for the new export.
  const auto run_start = fs::file_time_type::clock::now() - kFileClockSlack;
  const runtime::ProgramOutput output = runtime::run_program(
      command, {.stop = std::move(stop), .keep_output_bytes = BLENDER_OUTPUT_KEEP_BYTES});
  log_output_lines(output.stdout_text);
  log_output_lines(output.stderr_text);
  // Comes after the logging, so a stopped run still leaves its output in the log, and before the
  // file checks, so a partly written file is not accepted as a result.
  if (output.stopped) throw RuntimeError("Blender export stopped");
  // A run without an exit code is treated as -1. A non-zero code is logged but does not end the
  // export; the checks on the file below decide.
  const int return_code = output.exit_code.value_or(-1);
  if (return_code != 0) {
    blender_launcher_logger.error("Blender subprocess exited with non-zero return code: {}",
                                  return_code);
  }

  std::error_code error;
  // The order matters: each call overwrites error, so the final test reads the outcome of
  // last_write_time.
  if (!fs::is_regular_file(blend_path, error) ||
      fs::last_write_time(blend_path, error) < run_start || error) {
    throw FileNotFoundError(
        fmt::format("Blender output file not found at: {}", blend_path.string()));
  }
  // On failure file_size returns the largest value, not 0, so error has to be tested as well.
  if (fs::file_size(blend_path, error) == 0 || error) {
    throw RuntimeError(
        fmt::format("Blender file was created but is empty at: {}", blend_path.string()));
  }
  if (open_file_on_completion) {
    // The export is already complete here, so a failure to open the file is only a warning.
    try {
      runtime::open_file(blend_path);
    } catch (const std::exception& failure) {
      blender_launcher_logger.warning("Could not open {}: {}", blend_path.string(), failure.what());
    }
  }
}

// The struct is zeroed first, so if uname fails the system name is empty and the search ends
// without a guess. The empty root means paths are looked up as they stand.
BlenderSearchPlatform BlenderSearchPlatform::current() {
  utsname name{};
  ::uname(&name);
  return {.system = name.sysname, .root = {}, .home = runtime::os_independent_home_dir()};
}

std::optional<std::string> get_best_guess_of_blender_path(const BlenderSearchPlatform& platform) {
  if (platform.system == "Windows") return guess_windows(platform);
  if (platform.system == "Darwin") return guess_macos(platform);
  if (platform.system == "Linux") return guess_linux(platform);
  blender_launcher_logger.info("Machine system not detected, please locate Blender path manually.");
  return std::nullopt;
}

// Waits for Blender to finish; no stop token is passed, so the caller cannot cancel it.
void install_quiltra_blender_addon(const fs::path& blender_exe_path,
                                   const fs::path& wex_addon_main_file_path) {
  check_blender_executable(blender_exe_path);
  // The script gets both the package folder and its bare name: for /a/pkg/__init__.py these are
  // /a/pkg and pkg.
  const fs::path addon_folder = wex_addon_main_file_path.parent_path();
  const std::vector<std::string> command = {blender_exe_path.string(),
                                            "--background",
                                            "--python",
                                            INSTALL_ADDON_SCRIPT_PATH().string(),
                                            "--",
                                            addon_folder.string(),
                                            addon_folder.filename().string()};
  blender_launcher_logger.info("Installing the Blender add-on: {}", fmt::join(command, " "));
  const runtime::ProgramOutput output = runtime::run_program(command, {.keep_output_bytes = BLENDER_OUTPUT_KEEP_BYTES});
  log_output_lines(output.stdout_text);
  log_output_lines(output.stderr_text);
  // Comparing the optional itself makes a missing exit code unequal to 0, so it counts as a
  // failure and is reported as -1.
  if (output.exit_code != 0) {
    throw RuntimeError(fmt::format("Blender add-on installation failed (exit code {}): {}",
                                   output.exit_code.value_or(-1), output_tail(output)));
  }
}

}  // namespace quiltra::processing
