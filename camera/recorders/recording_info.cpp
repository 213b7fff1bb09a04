/*
 * Keeps the identity of a take (name, directory, UUID, start time) and derives from it the place
 * of every file the take holds. The getters that return a path also create the folder it lies in,
 * so asking for one changes the disk; existing_video_files() only looks. ParsedVideoFilename
 * builds the video names and reads them back, falling back on guesses for names of another form.
 * The JSON functions store the identity, and info_file_json() adds the camera settings to it for
 * the description file.
 */
#include "camera/recorders/recording_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::camera {

namespace fs = std::filesystem;

namespace {

auto& recording_info_logger = runtime::get_logger("camera.core.recorders.recording_info");

// Creates the folder with its parents and hands back its path. A folder that already exists is
// fine; a failure throws std::filesystem::filesystem_error.
std::string created(const fs::path& folder) {
  fs::create_directories(folder);
  return folder.string();
}

// ".mp4" and "mp4" both give "mp4", so callers may pass an extension in either form, and an empty
// one stays empty.
std::string strip_leading_dots(std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return std::string(extension);
}

// The name is joined to the directory as exactly one folder. A separator or ".." would put the
// take somewhere else, and a NUL character would cut the path short in system calls.
void check_recording_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    throw ValueError(
        fmt::format("Invalid recording name '{}': it must be a single folder name (no path "
                    "separators, not '.' or '..').",
                    name));
  }
}

// Serves both the pattern below and the conversion in try_extract_camera_info(), so a word added
// here is matched and valued alike. The words must be lower case, as matches are lowered before
// they are compared.
constexpr std::pair<std::string_view, int> NUMBER_WORDS[] = {
    {"zero", 0},     {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
    {"five", 5},     {"six", 6},      {"seven", 7},      {"eight", 8},     {"nine", 9},
    {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
    {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
    {"twenty", 20},
};

// Matches "cam" or "camera", at most one separator, then digits or a number word, in any case:
// "cam12", "Camera-two". The pattern is built on the first call and shared afterwards.
const std::regex& camera_prefix_pattern() {
  static const std::regex pattern = [] {
    std::vector<std::string_view> words;
    for (const auto& [word, value] : NUMBER_WORDS) words.push_back(word);
    // Longest words first, because the regex takes the first alternative that fits: with "six"
    // before "sixteen", "cam_sixteen" would be read as 6.
    std::stable_sort(words.begin(), words.end(),
                     [](auto a, auto b) { return a.size() > b.size(); });
    std::string alternatives = "\\d+";
    for (const auto word : words) alternatives += "|" + std::string(word);
    return std::regex("(?:camera|cam)[_. \\-]?(" + alternatives + ")", std::regex::icase);
  }();
  return pattern;
}

// False for an empty text, on which std::stoi would throw. The characters go in as unsigned char
// because std::isdigit is undefined for negative values.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string get_default_tamselcam_base_folder_path() {
  return (fs::path(runtime::os_independent_home_dir()) / DEFAULT_TAMSELCAM_BASE_FOLDER_NAME)
      .string();
}

std::string get_default_recording_folder_path(std::string_view tag) {
  return (fs::path(get_default_tamselcam_base_folder_path()) / runtime::RECORDINGS_FOLDER_NAME /
          runtime::default_recording_name(tag))
      .string();
}

// Splits the default path into the name and the directory that create() takes. No folder is made
// until one of the path getters is called.
RecordingInfo RecordingInfo::create_temp() {
  const fs::path path = get_default_recording_folder_path("temp");
  return create(path.filename().string(), path.parent_path().string());
}

std::string new_uuid4() {
  // One generator per thread, seeded on first use, so concurrent calls need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Draws int because the standard does not allow the distribution for character types.
  std::uniform_int_distribution<int> byte(0, 255);
  unsigned char bytes[16];
  for (auto& b : bytes) b = static_cast<unsigned char>(byte(generator));
  // These two bytes carry the fixed bits of a version 4 UUID: the high half of byte 6 becomes 4
  // (0xAB turns into 0x4B) and the top two bits of byte 8 become 10 (0xFF turns into 0xBF).
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 group the 32 hex digits as 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// The name is checked before anything is stored, so a RecordingInfo made here has a usable folder
// name. A UUID or start time that is not given is made now, which is why a copy of a take's info
// has to pass both on.
RecordingInfo RecordingInfo::create(std::string recording_name, std::string recording_directory,
                                    std::optional<std::string> recording_uuid, int mic_device_index,
                                    std::optional<FullTimestamp> recording_start_timestamp) {
  check_recording_name(recording_name);
  RecordingInfo info;
  info.recording_name_ = std::move(recording_name);
  info.recording_directory_ = std::move(recording_directory);
  info.recording_uuid_ = recording_uuid.value_or(new_uuid4());
  info.mic_device_index_ = mic_device_index;
  info.recording_start_timestamp_ =
      recording_start_timestamp ? std::move(*recording_start_timestamp) : FullTimestamp::now();
  return info;
}

// Works on a copy, so the info it is called on keeps its own tag.
RecordingInfo RecordingInfo::with_group_file_tag(std::string group_id) const {
  RecordingInfo tagged = *this;
  tagged.group_file_tag_ = std::move(group_id);
  return tagged;
}

// Compares in lower case and with the dot, so "clip.MP4" is looked up as ".mp4".
bool has_video_extension(const fs::path& path) {
  std::string suffix = path.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), suffix) !=
         VIDEO_EXTENSIONS.end();
}

// With the tag "7" the stem of "take" is "take.group-7". It names the files that exist once per
// take; videos and camera tables use the recording name alone.
std::string RecordingInfo::take_file_stem() const {
  return group_file_tag_.empty() ? recording_name_ : recording_name_ + ".group-" + group_file_tag_;
}

std::string RecordingInfo::full_recording_path() const {
  return created(fs::path(recording_directory_ + "/" + recording_name_));
}
std::string RecordingInfo::videos_folder() const {
  return created(fs::path(full_recording_path()) / SYNCHRONIZED_VIDEOS_FOLDER_NAME);
}
std::string RecordingInfo::timestamps_folder() const {
  return created(fs::path(full_recording_path()) / TIMESTAMPS_FOLDER_NAME);
}
std::string RecordingInfo::camera_timestamps_folder() const {
  return created(fs::path(full_recording_path()) / CAMERA_TIMESTAMPS_FOLDER_NAME);
}
std::string RecordingInfo::timestamp_file_path() const {
  // The folder is created, the file is not: for "take" this is "take_timestamps.csv" in the
  // timestamps folder.
  return timestamps_folder() + "/" + take_file_stem() + "_timestamps.csv";
}
std::string RecordingInfo::timestamp_stats_json_file_path() const {
  return timestamps_folder() + "/" + take_file_stem() + "_stats.json";
}
std::string RecordingInfo::timestamp_stats_text_file_path() const {
  return timestamps_folder() + "/" + take_file_stem() + "_stats.txt";
}
std::string RecordingInfo::recording_info_path() const {
  return (fs::path(full_recording_path()) / (take_file_stem() + "_info.json")).string();
}
std::string RecordingInfo::camera_timestamps_file_path_from_camera_id(
    std::string_view camera_id) const {
  // For camera "cam_a" of "take" the file is "take.cameracam_a.timestamps.csv".
  return (fs::path(camera_timestamps_folder()) /
          fmt::format("{}.camera{}.timestamps.csv", recording_name_, camera_id))
      .string();
}
std::string RecordingInfo::audio_file_path() const {
  return (fs::path(videos_folder()) / (take_file_stem() + ".audio.wav")).string();
}
std::string RecordingInfo::audio_timestamps_path() const {
  return (fs::path(videos_folder()) / (take_file_stem() + ".audio_timestamps.json")).string();
}

std::vector<fs::path> RecordingInfo::existing_video_files(const CameraConfig& config) const {
  // The closing dot belongs to the prefix: without it the search for index 1 would also find the
  // files of index 10.
  const std::string prefix =
      ParsedVideoFilename::from_camera_config(recording_name_, config, "").stem() + ".";
  // Put together by hand and not through videos_folder(), which would create the folder during a
  // mere search.
  const fs::path folder =
      fs::path(recording_directory_ + "/" + recording_name_) / SYNCHRONIZED_VIDEOS_FOLDER_NAME;
  std::vector<fs::path> found;
  std::error_code error;
  // With the error code, a folder that does not exist gives an empty loop and not an exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  // A directory is listed in no particular order; sorting makes the caller's choice of the first
  // file repeatable.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return found;
}

std::string RecordingInfo::video_file_path_from_camera_config(
    const CameraConfig& config, std::optional<std::string> extension) const {
  // A missing and an empty extension both mean the one from the camera's settings.
  const bool extension_given = extension && !extension->empty();
  const std::string ext =
      strip_leading_dots(extension_given ? *extension : config.video_file_extension());
  const ParsedVideoFilename parsed =
      ParsedVideoFilename::from_camera_config(recording_name_, config, ext);
  const std::string folder = videos_folder();
  const auto existing = existing_video_files(config);
  // A file already there wins over the extension asked for, so a video written by a fallback codec
  // is still found. With an .avi and an .mp4 present the .avi is returned, being first by name.
  if (!existing.empty()) {
    if (extension_given && !existing.back().string().ends_with("." + ext)) {
      recording_info_logger.warning(
          "Existing video file [{}] has different extension than expected [{}]",
          existing.back().string(), ext);
    }
    return existing.front().string();
  }
  return (fs::path(folder) / parsed.filename()).string();
}

nlohmann::ordered_json RecordingInfo::info_file_json(const CameraConfigs& camera_configs) const {
  // Starts from to_json() and adds the settings last; ordered_json keeps that order in the file.
  nlohmann::ordered_json json = *this;
  nlohmann::ordered_json configs = nlohmann::ordered_json::object();
  for (const auto& [camera_id, config] : camera_configs) {
    nlohmann::ordered_json entry = config;
    // The settings hold the rotation as a number, and the file shows its name, such as
    // "NO_ROTATION".
    entry["rotation"] = rotation_int_to_name(entry["rotation"].get<int>());
    configs[camera_id] = std::move(entry);
  }
  json["camera_configs"] = std::move(configs);
  return json;
}

void RecordingInfo::save_to_file(const CameraConfigs& camera_configs,
                                 const fs::path& destination) const {
  // Without a destination the take's own path is used, which creates its folder. The folder of a
  // given destination must exist, as a stream creates none.
  const std::string path = destination.empty() ? recording_info_path() : destination.string();
  recording_info_logger.debug("Saving recording info to [{}]", path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << runtime::py_json_dumps(info_file_json(camera_configs), 4);
  out.close();  // a full disk shows when the buffer is written
  // A stream that failed to open stays failed through the writing and closing, so this one test
  // covers that case too.
  if (!out) throw OSError(fmt::format("Failed to write {}", path));
}

std::string RecordingInfo::to_string() const {
  return fmt::format("RecordingInfo(name={},\n directory={},\n uuid={})", recording_name_,
                     recording_directory_, recording_uuid_);
}

bool RecordingInfo::operator==(const RecordingInfo& other) const {
  // Compares only what to_json() writes. The group tag is not part of it, so two infos that differ
  // in the tag alone are equal.
  return nlohmann::ordered_json(*this) == nlohmann::ordered_json(other);
}

void to_json(nlohmann::ordered_json& json, const RecordingInfo& info) {
  json = nlohmann::ordered_json{
      {"recording_name", info.recording_name_},
      {"recording_directory", info.recording_directory_},
      {"recording_uuid", info.recording_uuid_},
      {"mic_device_index", info.mic_device_index_},
      {"recording_start_timestamp", info.recording_start_timestamp_},
  };
}

void from_json(const nlohmann::ordered_json& json, RecordingInfo& info) {
  // Goes through create(), so a name read from a file is checked like any other. A missing
  // microphone index becomes -1, while the other keys are required and throw when absent. The
  // group tag comes back empty.
  info = RecordingInfo::create(json.at("recording_name").get<std::string>(),
                               json.at("recording_directory").get<std::string>(),
                               json.at("recording_uuid").get<std::string>(),
                               json.value("mic_device_index", -1),
                               json.at("recording_start_timestamp").get<FullTimestamp>());
}

ParsedVideoFilename ParsedVideoFilename::from_camera_config(std::string recording_name,
                                                            const CameraConfig& config,
                                                            std::string_view extension) {
  return ParsedVideoFilename{std::move(recording_name), config.camera_id, config.camera_index,
                             strip_leading_dots(extension)};
}

// For example "take.id-cam_a.idx-0", the form that from_canonical_stem() takes apart again.
std::string ParsedVideoFilename::stem() const {
  return fmt::format("{}.id-{}.idx-{}", recording_name, camera_id, camera_index);
}

std::string ParsedVideoFilename::filename() const { return stem() + "." + extension; }

std::optional<ParsedVideoFilename> ParsedVideoFilename::from_canonical_stem(std::string_view stem,
                                                                            std::string extension) {
  // The first group is greedy, so a recording name may hold dots, and even an earlier ".id-…" part
  // stays in it. A camera id with a dot does not match.
  static const std::regex canonical(R"(^(.+)\.id-([^.]+)\.idx-(\d+)$)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(stem.begin(), stem.end(), match, canonical)) return std::nullopt;
  try {
    return ParsedVideoFilename{match[1], match[2], std::stoi(match[3]), std::move(extension)};
  } catch (const std::out_of_range&) {
    return std::nullopt;  // an index too large for an int
  }
}

// Tries the canonical form first and otherwise guesses with a warning. "monday/front_cam2.mp4"
// gives the camera id "cam2", index 2 and the recording name "monday", taken from the folder.
ParsedVideoFilename ParsedVideoFilename::from_path(const fs::path& video_path) {
  const std::string stem = video_path.stem().string();
  const std::string extension = strip_leading_dots(video_path.extension().string());
  if (auto canonical = from_canonical_stem(stem, extension)) return std::move(*canonical);
  auto [camera_id, camera_index, label] = try_extract_camera_info(stem);
  ParsedVideoFilename parsed;
  parsed.camera_id = camera_id.value_or(stem);
  // Catches names that are all digits but too long for the one or two digits searched for before:
  // "007" keeps the id "007" and gets index 7. The limit of nine digits keeps std::stoi within an
  // int.
  if (!camera_index && all_digits(parsed.camera_id) && parsed.camera_id.size() <= 9 &&
      std::stoi(parsed.camera_id) <= 20) {
    camera_index = std::stoi(parsed.camera_id);
    label = "trailing-int";
  }
  // -1 stands for an index that could not be found.
  parsed.camera_index = camera_index.value_or(-1);
  const std::string parent = video_path.parent_path().filename().string();
  parsed.recording_name = parent.empty() ? stem : parent;
  parsed.extension = extension;
  recording_info_logger.warning(
      "Filename '{}' does not match canonical TamselCam pattern "
      "'<recording_name>.id-<camera_id>.idx-<camera_index>.<ext>'. Best-guess ({}): "
      "camera_id='{}', camera_index={}",
      video_path.filename().string(), label, parsed.camera_id, parsed.camera_index);
  return parsed;
}

// Tries the clearest sign first: a number after "cam" or "camera", then a short number standing
// alone, then nothing. The last value returned names the rule that applied and is used in the log.
std::tuple<std::optional<std::string>, std::optional<int>, std::string> try_extract_camera_info(
    std::string_view stem_view) {
  const std::string stem(stem_view);
  std::smatch match;
  if (std::regex_search(stem, match, camera_prefix_pattern())) {
    const std::string number = match[1];
    int value = 0;
    if (all_digits(number)) {
      // Nine digits always fit an int; a longer number is set to the largest value and not
      // converted, which would throw.
      value = number.size() > 9 ? INT32_MAX : std::stoi(number);
    } else {
      std::string lower = number;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      for (const auto& [word, word_value] : NUMBER_WORDS) {
        if (word == lower) value = word_value;
      }
    }
    // The id is the matched text as written, so "Camera-Two" gives that id with the value 2.
    return {match[0].str(), value, "cam-prefix"};
  }
  // One or two digits between separators or the ends of the name: "clip_07" gives the id "7" and
  // the value 7, while "clip_2024" does not match.
  static const std::regex trailing(R"((?:^|[_. \-])(\d{1,2})(?=[_. \-]|$))");
  if (std::regex_search(stem, match, trailing)) {
    const int value = std::stoi(match[1]);
    // Only the first such number is considered. In "clip_45_3" that is 45, which is above 20, so
    // the name counts as opaque.
    if (value <= 20) return {std::to_string(value), value, "trailing-int"};
  }
  return {std::nullopt, std::nullopt, "opaque"};
}

}  // namespace quiltra::camera
