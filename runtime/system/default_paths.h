#pragma once
// Where user data lives, and the time-stamped names of log files and recordings. Every function
// reads the environment anew and returns text paths; nothing is created except the log folder.

#include <chrono>
#include <string>
#include <string_view>

namespace quiltra::runtime {

inline constexpr std::string_view DEFAULT_QUILTRA_BASE_FOLDER_NAME = "quiltra_data";
inline constexpr std::string_view QUILTRA_BASE_FOLDER_ENV_VAR = "QUILTRA_BASE_FOLDER";
inline constexpr std::string_view RECORDINGS_FOLDER_NAME = "recordings";
inline constexpr std::string_view LOGS_INFO_AND_SETTINGS_FOLDER_NAME = "logs_info_and_settings";
inline constexpr std::string_view LOG_FILE_FOLDER_NAME = "logs";
inline constexpr std::string_view SYNCHRONIZED_VIDEOS_FOLDER_NAME = "synchronized_videos";
inline constexpr std::string_view ANNOTATED_VIDEOS_FOLDER_NAME = "annotated_videos";
inline constexpr std::string_view OUTPUT_DATA_FOLDER_NAME = "output_data";
inline constexpr std::string_view QUILTRA_TEST_DATA_FOLDER_NAME = "quiltra_test_data";

// A path as the system prints it: doubled separators, "." parts and a trailing separator dropped,
// ".." parts kept ("/data//qtr/./x/" -> "/data/qtr/x", "a/../b" stays).
std::string normalized_path_text(std::string_view path);

// The user's home folder ($HOME, else the password database).
std::string os_independent_home_dir();

// $QUILTRA_BASE_FOLDER (normalised) when set and not empty, else ~/quiltra_data.
std::string get_default_quiltra_base_folder_path();

// The base folder joined with "recordings".
std::string get_default_quiltra_recordings_path();

// The recordings folder joined with "quiltra_test_data", fixed for the life of the process at
// program start (the example and default recording folder of requests and task settings).
const std::string& quiltra_test_data_path();

// Creates base/logs_info_and_settings/logs (with missing parents; a failure is an OSError) and
// returns it joined with create_log_file_name(). Called once per server start.
std::string get_log_file_path();

// "log_" + get_iso6201_time_string() + ".log".
std::string create_log_file_name();

// The local UTC offset in whole hours truncated toward zero, signed: "+1", "-5", "+0"
// (UTC+5:45 -> "+5", UTC-3:30 -> "-3"). Daylight saving is included.
std::string get_gmt_offset_string();
std::string get_gmt_offset_string(std::chrono::system_clock::time_point when);

enum class Timespec { hours, minutes, seconds, milliseconds, microseconds };

// Local time in ISO 8601 form to the given precision (fractions truncated), then "_gmt" and the
// offset. In file-name form ':' becomes '_' and '.' becomes "ms":
// 2026-12-13T16_32_02ms123_gmt+1 (milliseconds), 2026-12-13T16:32:02.123_gmt+1 otherwise.
std::string get_iso6201_time_string(Timespec timespec = Timespec::milliseconds,
                                    bool make_filename_friendly = true);
std::string get_iso6201_time_string(Timespec timespec, bool make_filename_friendly,
                                    std::chrono::system_clock::time_point when);

// The time to the second in file-name form, then "_" and the tag when it is not empty:
// 2026-12-13T16_32_02_gmt+1, 2026-12-13T16_32_02_gmt+1_imported.
std::string default_recording_name(std::string_view string_tag = "");
std::string default_recording_name(std::string_view string_tag,
                                   std::chrono::system_clock::time_point when);

}  // namespace quiltra::runtime
