/*
 * Measures how far a recording folder has come by looking at the files on disk, and turns the
 * result into JSON with a fixed key order. compute_recording_status fills the stages one after
 * another from small helpers that list, pick or stat files; these use the error_code overloads, so
 * an entry that cannot be read counts as absent instead of throwing. For the Blender inputs the
 * detector is chosen first, from the files present, and each of its names is then looked up with a
 * fallback to an older name. raise_if_not_blender_ready goes through the same lookup, so report
 * and check agree on an unchanged folder. Nothing is cached between calls.
 */
#include "processing/recording_status/recording_status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "camera/recorders/recording_info.h"
#include "runtime/errors.h"
#include "runtime/system/default_paths.h"

namespace quiltra::processing {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// False for folders and also when the status cannot be read, since the error_code overload does
// not throw; symbolic links are followed.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Unlike is_file this is also true for a folder, so a folder bearing an expected name counts as
// present.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string utc_iso_seconds(fs::file_time_type time) {
  // The file clock may have another epoch than the system clock, so the time is converted before
  // it becomes a time_t.
  const auto system_time = std::chrono::file_clock::to_sys(time);
  // Rounds down to the whole second: 14:05:09.700 becomes 14:05:09, and a time before 1970 moves
  // to the earlier second rather than towards zero.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(system_time));
  std::tm utc{};
  // gmtime_r fills the local struct, so concurrent calls share no static buffer. Its year counts
  // from 1900 and its month from 0, hence the + 1900 and + 1 below.
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// A missing file still gets its name and path, with size and time left empty. `display_name` lets
// a file found under an older name be reported under the current one.
FileStatus file_status(const fs::path& path, std::optional<std::string> display_name = {}) {
  FileStatus status{.name = display_name ? *display_name : path.filename().string(),
                    .path = path.string()};
  if (!path_exists(path)) return status;
  status.exists = true;
  std::error_code size_error, time_error;
  const auto size = fs::file_size(path, size_error);
  const auto time = fs::last_write_time(path, time_error);
  // Size and time are set together or not at all: if either cannot be read, for instance because
  // the file has just vanished, the entry says only that it exists.
  if (size_error || time_error) return status;
  status.size_bytes = static_cast<std::int64_t>(size);
  status.modified_timestamp = utc_iso_seconds(time);
  return status;
}

// The folder's regular files, sorted by full path; empty for a folder that cannot be listed.
std::vector<fs::path> sorted_regular_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  // A folder that cannot be opened gives the end iterator at once; an error midway ends the loop
  // and keeps the files gathered so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (is_file(it->path())) files.push_back(it->path());
  }
  // Directory iteration has no defined order, so sorting is what makes "the first match"
  // repeatable for the calibration and blend lookups.
  std::ranges::sort(files);
  return files;
}

std::vector<fs::path> video_files(const fs::path& folder) {
  std::vector<fs::path> videos;
  for (const fs::path& file : sorted_regular_files(folder)) {
    // The suffix is lowered with its dot, so "b.MP4" is looked up as ".mp4"; entries in
    // VIDEO_EXTENSIONS must be lower case to match.
    if (std::ranges::find(camera::VIDEO_EXTENSIONS, lower(file.extension().string())) !=
        camera::VIDEO_EXTENSIONS.end()) {
      videos.push_back(file);
    }
  }
  return videos;
}

std::optional<fs::path> find_blend_file(const fs::path& folder) {
  // stem() drops the last dotted part of the folder name: for "walk.trial" the preferred file is
  // "walk.blend", which wins over "a.blend" although that sorts first.
  const fs::path named = folder / (folder.filename().stem().string() + ".blend");
  if (is_file(named)) return named;
  for (const fs::path& file : sorted_regular_files(folder)) {
    if (lower(file.extension().string()) == ".blend") return file;
  }
  return std::nullopt;
}

// The current name's path, else its older name's when that exists, else the current one's.
fs::path input_file_path(const fs::path& output_data, const std::string& name) {
  const fs::path current = output_data / name;
  if (path_exists(current)) return current;
  for (const auto& [current_name, older_name] : LEGACY_BLENDER_INPUT_FILENAMES()) {
    if (current_name == name && path_exists(output_data / older_name)) {
      return output_data / older_name;
    }
  }
  // With neither name on disk the current path is returned, so a missing file is reported under
  // the name it should have now.
  return current;
}

fs::path output_data_folder(const fs::path& recording_folder_path) {
  return recording_folder_path / runtime::OUTPUT_DATA_FOLDER_NAME;
}

// The expected number of videos is not known, so any video makes the stage complete: two videos
// read 2 of 2. `total_when_empty` decides whether none reads 0 of 0 or 0 of 1.
StageStatus video_stage(std::string_view name, const std::vector<fs::path>& videos,
                        int total_when_empty) {
  StageStatus stage{
      .name = std::string(name),
      .complete = !videos.empty(),
      .present_count = static_cast<int>(videos.size()),
      .total_count = videos.empty() ? total_when_empty : static_cast<int>(videos.size())};
  for (const fs::path& video : videos) stage.files.push_back(file_status(video));
  return stage;
}

// Without a file the stage reads 0 of 1 and its file list stays empty.
StageStatus single_file_stage(std::string_view name, const std::optional<fs::path>& file) {
  StageStatus stage{.name = std::string(name),
                    .complete = file.has_value(),
                    .present_count = file ? 1 : 0,
                    .total_count = 1};
  if (file) stage.files.push_back(file_status(*file));
  return stage;
}

// An empty optional becomes JSON null, which keeps its key in the output.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The order matters: detect_blender_input_detector probes the first entry, the body file. The
// number of entries must equal the total_count of 6 set in compute_recording_status, or that stage
// can never be complete.
std::vector<std::string> BLENDER_INPUT_FILES_BY_DETECTOR(std::string_view detector) {
  return {fmt::format("{}_body_3d_xyz.npy", detector),
          fmt::format("{}_right_hand_3d_xyz.npy", detector),
          fmt::format("{}_left_hand_3d_xyz.npy", detector),
          fmt::format("{}_face_3d_xyz.npy", detector),
          fmt::format("{}_body_total_body_center_of_mass.npy", detector),
          fmt::format("{}_body_segment_center_of_mass.npy", detector)};
}

const std::vector<std::pair<std::string, std::string>>& LEGACY_BLENDER_INPUT_FILENAMES() {
  // Pairs are current name, then older name. The list is built on the first call and lives until
  // the program ends, so the returned reference stays valid.
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"mediapipe_right_hand_3d_xyz.npy", "mediapipe_right_hand_right_hand.npy"},
      {"mediapipe_left_hand_3d_xyz.npy", "mediapipe_left_hand_left_hand.npy"},
      {"rtmpose_right_hand_3d_xyz.npy", "rtmpose_right_hand_right_hand.npy"},
      {"rtmpose_left_hand_3d_xyz.npy", "rtmpose_left_hand_left_hand.npy"}};
  return names;
}

nlohmann::ordered_json FileStatus::to_json() const {
  return {{"name", name},
          {"path", optional_json(path)},
          {"exists", exists},
          {"size_bytes", optional_json(size_bytes)},
          {"modified_timestamp", optional_json(modified_timestamp)}};
}

nlohmann::ordered_json StageStatus::to_json() const {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  nlohmann::ordered_json file_list = nlohmann::ordered_json::array();
  for (const FileStatus& file : files) file_list.push_back(file.to_json());
  return {{"name", name},
          {"complete", complete},
          {"present_count", present_count},
          {"total_count", total_count},
          {"files", std::move(file_list)}};
}

nlohmann::ordered_json RecordingStatus::to_json() const {
  nlohmann::ordered_json stage_list = nlohmann::ordered_json::array();
  for (const StageStatus& stage : stages) stage_list.push_back(stage.to_json());
  return {{"has_blend_file", has_blend_file},
          {"blend_file_path", optional_json(blend_file_path)},
          {"has_annotated_videos", has_annotated_videos},
          {"annotated_videos_path", optional_json(annotated_videos_path)},
          {"blender_export_ready", blender_export_ready},
          {"missing_blender_inputs", missing_blender_inputs},
          {"stages", std::move(stage_list)},
          {"synchronized_video_count", synchronized_video_count},
          {"annotated_video_count", annotated_video_count},
          {"calibration_toml_path", optional_json(calibration_toml_path)},
          {"has_calibration_toml", has_calibration_toml}};
}

std::string detect_blender_input_detector(const fs::path& output_data_folder) {
  // The list order sets the priority: with both body files present, rtmpose wins. Only the body
  // file is probed, so mediapipe files without it still lead to the default.
  for (std::string_view detector : BLENDER_INPUT_DETECTORS) {
    if (path_exists(output_data_folder / BLENDER_INPUT_FILES_BY_DETECTOR(detector).front())) {
      return std::string(detector);
    }
  }
  return std::string(DEFAULT_BLENDER_INPUT_DETECTOR);
}

std::vector<std::string> missing_blender_input_files(const fs::path& recording_folder_path,
                                                     std::string_view /*detector*/) {
  const fs::path output_data = output_data_folder(recording_folder_path);
  std::vector<std::string> missing;
  for (const std::string& name :
       BLENDER_INPUT_FILES_BY_DETECTOR(detect_blender_input_detector(output_data))) {
    if (!path_exists(input_file_path(output_data, name))) missing.push_back(name);
  }
  return missing;
}

void raise_if_not_blender_ready(const fs::path& recording_folder_path, std::string_view detector) {
  const auto missing = missing_blender_input_files(recording_folder_path, detector);
  if (missing.empty()) return;
  throw FileNotFoundError(
      fmt::format("Missing {} required Blender input file(s) in {}: {}", missing.size(),
                  output_data_folder(recording_folder_path).string(), fmt::join(missing, ", ")));
}

std::optional<fs::path> _find_calibration_toml(const fs::path& recording_folder_path) {
  // A path that exists but is not a folder ends here too, with the same message.
  if (!fs::is_directory(recording_folder_path)) {
    throw FileNotFoundError(
        fmt::format("No such file or directory: '{}'", recording_folder_path.string()));
  }
  for (const fs::path& file : sorted_regular_files(recording_folder_path)) {
    if (lower(file.extension().string()) == ".toml" &&
        lower(file.filename().string()).find("calibration") != std::string::npos) {
      return file;
    }
  }
  return std::nullopt;
}

RecordingStatus compute_recording_status(const fs::path& recording_folder_path) {
  RecordingStatus status;
  std::error_code error;
  // Leaves `stages` empty, so callers must check before indexing. It also keeps a missing folder
  // from reaching _find_calibration_toml, which throws for one.
  if (!fs::is_directory(recording_folder_path, error)) return status;

  auto synchronized = video_files(recording_folder_path / runtime::SYNCHRONIZED_VIDEOS_FOLDER_NAME);
  // Covers both a missing synchronized folder and one without videos; top-level videos are never
  // mixed with synchronized ones.
  if (synchronized.empty()) synchronized = video_files(recording_folder_path);
  status.stages.push_back(video_stage(STAGE_SYNCHRONIZED_VIDEOS, synchronized, 0));
  status.synchronized_video_count = static_cast<int>(synchronized.size());

  const auto calibration = _find_calibration_toml(recording_folder_path);
  status.stages.push_back(single_file_stage(STAGE_CALIBRATION, calibration));
  status.has_calibration_toml = calibration.has_value();
  if (calibration) status.calibration_toml_path = calibration->string();

  const fs::path output_data = output_data_folder(recording_folder_path);
  StageStatus inputs{.name = std::string(STAGE_BLENDER_INPUT_DATA), .total_count = 6};
  for (const std::string& name :
       BLENDER_INPUT_FILES_BY_DETECTOR(detect_blender_input_detector(output_data))) {
    // The entry keeps the current name while its path may point to the older file that was found.
    FileStatus file = file_status(input_file_path(output_data, name), name);
    if (file.exists) {
      ++inputs.present_count;
    } else {
      status.missing_blender_inputs.push_back(name);
    }
    inputs.files.push_back(std::move(file));
  }
  // Each name either raises present_count or joins the missing list, so `complete` and
  // blender_export_ready agree as long as the list has six names.
  inputs.complete = inputs.present_count == inputs.total_count;
  status.blender_export_ready = status.missing_blender_inputs.empty();
  status.stages.push_back(std::move(inputs));

  const fs::path annotated_folder = recording_folder_path / runtime::ANNOTATED_VIDEOS_FOLDER_NAME;
  const auto annotated = video_files(annotated_folder);
  status.stages.push_back(video_stage(STAGE_ANNOTATED_VIDEOS, annotated, 1));
  status.annotated_video_count = static_cast<int>(annotated.size());
  status.has_annotated_videos = !annotated.empty();
  // An annotated folder without videos leaves the path null, just like a missing folder.
  if (!annotated.empty()) status.annotated_videos_path = annotated_folder.string();

  const auto blend = find_blend_file(recording_folder_path);
  status.stages.push_back(single_file_stage(STAGE_BLENDER_SCENE, blend));
  status.has_blend_file = blend.has_value();
  if (blend) status.blend_file_path = blend->string();
  return status;
}

}  // namespace quiltra::processing
