/*
 * Builds paths and names as text from the process environment and the clock. The path functions
 * chain from the home folder to the base folder, then to recordings and test data or to the logs,
 * adding fixed names on the way. The time functions chain too: local_time splits a time point into
 * calendar fields and offset, get_iso6201_time_string formats them, and log and recording names
 * wrap that text. Overloads without a time point pass on the current time. The test data path is
 * the one result that is kept between calls.
 */
#include "runtime/system/default_paths.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

std::string env_text(std::string_view name) {
  // getenv needs a terminated string, which a string_view doesn't promise, hence the copy. An
  // unset variable and an empty one look the same to callers.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

std::string join(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

std::tm local_time(std::chrono::system_clock::time_point when) {
  ::tzset();  // the zone follows TZ as it is now, not as it was at the first call
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

std::string offset_text(const std::tm& local) {
  // The offset is in seconds east of UTC: 20700 (UTC+5:45) gives +5 and -12600 (UTC-3:30) gives
  // -3.
  return fmt::format("{:+d}", local.tm_gmtoff / 3600);  // integer division truncates toward zero
}

// Fixed when the program starts, like the environment it is computed from. Without a home folder
// the first call reports the failure instead of the program ending before main.
[[maybe_unused]] const bool pinned_test_data_path = [] {
  try {
    quiltra_test_data_path();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}();

}  // namespace

std::string normalized_path_text(std::string_view path) {
  std::string prefix;
  std::size_t start = 0;
  if (path.starts_with("//") && !path.starts_with("///")) {
    prefix = "//";  // POSIX leaves the meaning of exactly two leading separators open
  } else if (path.starts_with('/')) {
    prefix = "/";
  }
  std::vector<std::string_view> parts;
  // The bound includes path.size(), so a trailing slash yields one last empty part, dropped like
  // those between doubled slashes. "/data//qtr/./x/" splits into "", data, "", qtr, ".", x and "",
  // of which data, qtr and x stay.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Nothing is left of "" or "./", so both become ".", while "/" keeps its prefix and stays "/".
  return out.empty() ? "." : out;
}

std::string os_independent_home_dir() {
  std::string home = env_text("HOME");
  if (!home.empty()) return home;
  // getpwuid_r puts the entry's strings in this buffer, so pw_dir has to be copied into the
  // returned string before the buffer goes.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_dir;
  }
  throw RuntimeError("Could not determine home directory.");
}

std::string get_default_quiltra_base_folder_path() {
  const std::string override_path = env_text(QUILTRA_BASE_FOLDER_ENV_VAR);
  if (!override_path.empty()) return normalized_path_text(override_path);
  return join(os_independent_home_dir(), DEFAULT_QUILTRA_BASE_FOLDER_NAME);
}

std::string get_default_quiltra_recordings_path() {
  return join(get_default_quiltra_base_folder_path(), RECORDINGS_FOLDER_NAME);
}

const std::string& quiltra_test_data_path() {
  // If the initialiser throws, the static stays unset and the next call tries again; once set,
  // later changes to the environment no longer reach it.
  static const std::string path =
      join(get_default_quiltra_recordings_path(), QUILTRA_TEST_DATA_FOLDER_NAME);
  return path;
}

std::string get_log_file_path() {
  const std::filesystem::path folder =
      std::filesystem::path(get_default_quiltra_base_folder_path()) /
      LOGS_INFO_AND_SETTINGS_FOLDER_NAME / LOG_FILE_FOLDER_NAME;
  std::error_code error;
  // A folder that already exists is no error here, so repeated starts pass. The log file itself
  // isn't created.
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw OSError(
        fmt::format("Could not create the log folder {}: {}", folder.string(), error.message()));
  }
  return (folder / create_log_file_name()).string();
}

std::string create_log_file_name() { return "log_" + get_iso6201_time_string() + ".log"; }

std::string get_gmt_offset_string() {
  return get_gmt_offset_string(std::chrono::system_clock::now());
}

std::string get_gmt_offset_string(std::chrono::system_clock::time_point when) {
  return offset_text(local_time(when));
}

std::string get_iso6201_time_string(Timespec timespec, bool make_filename_friendly) {
  return get_iso6201_time_string(timespec, make_filename_friendly,
                                 std::chrono::system_clock::now());
}

std::string get_iso6201_time_string(Timespec timespec, bool make_filename_friendly,
                                    std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const std::tm local = local_time(when);
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count() % 1000000;
  const long fraction_us = static_cast<long>(micros < 0 ? micros + 1000000 : micros);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour);
  if (timespec != Timespec::hours) text += fmt::format(":{:02d}", local.tm_min);
  // This comparison relies on Timespec being declared from coarse to fine: seconds and both finer
  // values add the seconds, while a fraction is added only for its own value.
  if (timespec >= Timespec::seconds) text += fmt::format(":{:02d}", local.tm_sec);
  if (timespec == Timespec::milliseconds) text += fmt::format(".{:03d}", fraction_us / 1000);
  if (timespec == Timespec::microseconds) text += fmt::format(".{:06d}", fraction_us);
  text += "_gmt" + offset_text(local);
  if (make_filename_friendly) {
    std::string friendly;
    // The sign of the offset passes unchanged: 2026-01-02T14:35:07.004_gmt+5 becomes
    // 2026-01-02T14_35_07ms004_gmt+5.
    for (const char c : text) {
      if (c == ':') {
        friendly += '_';
      } else if (c == '.') {
        friendly += "ms";
      } else {
        friendly += c;
      }
    }
    text = std::move(friendly);
  }
  return text;
}

std::string default_recording_name(std::string_view string_tag) {
  return default_recording_name(string_tag, std::chrono::system_clock::now());
}

std::string default_recording_name(std::string_view string_tag,
                                   std::chrono::system_clock::time_point when) {
  // Precision stops at the second, so two calls within the same second and with the same tag give
  // the same name.
  std::string name = get_iso6201_time_string(Timespec::seconds, true, when);
  if (!string_tag.empty()) name += "_" + std::string(string_tag);
  return name;
}

}  // namespace quiltra::runtime
