/*
 * Checks path and time text against fixed expectations by controlling the inputs. The time tests
 * set TZ and pass explicit time points, so results don't depend on the machine's zone or clock;
 * where the current time is used, a pattern is matched instead. The path tests point HOME or the
 * base folder variable into a temporary folder that the fixture creates and removes. The last test
 * puts a probe file beside the test program to check the search order for shipped files.
 */
#include "runtime/system/default_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "runtime/errors.h"
#include "runtime/system/data_paths.h"
#include "testing/scoped_env.h"
#include "source_dir.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using test_helpers::ScopedEnv;

// One instant, the zone to show it in, and the expected text in both forms. POSIX TZ strings count
// hours west of UTC, so IST-5:30 lies east and gives gmt+5.
struct ZoneCase {
  const char* tz;
  sys_time<milliseconds> when;
  const char* friendly_ms;
  const char* plain_seconds;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the parameter
// in its messages.
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.tz << " " << c.friendly_ms; }

// Both instants are UTC: 09:05:07.004 reads 10:05:07 in CET and 05:35:07 at UTC-3:30.
constexpr auto kWinter = sys_days{2026y / 1 / 2} + 9h + 5min + 7s + 4ms;
constexpr auto kSummer = sys_days{2026y / 7 / 1} + 12h + 999ms;

class TimeStrings : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TimeStrings, LocalTimeWithWholeHourOffset) {
  const ZoneCase& c = GetParam();
  const ScopedEnv tz("TZ", c.tz);
  EXPECT_EQ(get_iso6201_time_string(Timespec::milliseconds, true, c.when), c.friendly_ms);
  EXPECT_EQ(get_iso6201_time_string(Timespec::seconds, false, c.when), c.plain_seconds);
}

// The CET rule is tried in winter and in summer, where 12:00 UTC becomes 14:00. The last case goes
// back over midnight: 02:00 less 3:30 is 22:30 of the day before, so the date must change too.
INSTANTIATE_TEST_SUITE_P(
    Zones, TimeStrings,
    ::testing::Values(
        ZoneCase{"UTC0", kWinter, "2026-01-02T09_05_07ms004_gmt+0", "2026-01-02T09:05:07_gmt+0"},
        ZoneCase{"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "2026-01-02T10_05_07ms004_gmt+1",
                 "2026-01-02T10:05:07_gmt+1"},
        ZoneCase{"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "2026-07-01T14_00_00ms999_gmt+2",
                 "2026-07-01T14:00:00_gmt+2"},
        ZoneCase{"EST5", kWinter, "2026-01-02T04_05_07ms004_gmt-5", "2026-01-02T04:05:07_gmt-5"},
        ZoneCase{"IST-5:30", kWinter, "2026-01-02T14_35_07ms004_gmt+5",
                 "2026-01-02T14:35:07_gmt+5"},
        ZoneCase{"NPT-5:45", kWinter, "2026-01-02T14_50_07ms004_gmt+5",
                 "2026-01-02T14:50:07_gmt+5"},
        ZoneCase{"NST3:30", kWinter, "2026-01-02T05_35_07ms004_gmt-3", "2026-01-02T05:35:07_gmt-3"},
        ZoneCase{"NST3:30", sys_days{2026y / 1 / 2} + 2h, "2026-01-01T22_30_00ms000_gmt-3",
                 "2026-01-01T22:30:00_gmt-3"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(TimeStrings, OtherPrecisionsAndRecordingNames) {
  const ScopedEnv tz("TZ", "IST-5:30");
  // 4 ms plus 321 us must print as .004321, with the leading zeros kept.
  const auto when = kWinter + 321us;
  EXPECT_EQ(get_iso6201_time_string(Timespec::microseconds, false, when),
            "2026-01-02T14:35:07.004321_gmt+5");
  EXPECT_EQ(get_iso6201_time_string(Timespec::minutes, true, when), "2026-01-02T14_35_gmt+5");
  EXPECT_EQ(get_iso6201_time_string(Timespec::hours, true, when), "2026-01-02T14_gmt+5");
  EXPECT_EQ(get_gmt_offset_string(when), "+5");
  EXPECT_EQ(default_recording_name("", when), "2026-01-02T14_35_07_gmt+5");
  EXPECT_EQ(default_recording_name("imported", when), "2026-01-02T14_35_07_gmt+5_imported");
  // This overload takes the current time, so only the shape and the offset can be checked.
  EXPECT_TRUE(std::regex_match(default_recording_name(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d_gmt\+5)")));
}

class BaseFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("quiltra_paths_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(BaseFolder, OverrideIsNormalisedAndAnEmptyOneIgnored) {
  // A known HOME makes the result predictable for the two cases that fall back to the default
  // folder.
  const ScopedEnv home("HOME", dir_.string());
  const struct {
    std::optional<std::string> value;
    std::string base;
  } cases[] = {
      {"/data/qtr/", "/data/qtr"},
      {"/data//qtr/./x///", "/data/qtr/x"},
      {"rel/../x/.", "rel/../x"},
      {"./", "."},
      {"", (dir_ / "quiltra_data").string()},
      {std::nullopt, (dir_ / "quiltra_data").string()},
  };
  for (const auto& c : cases) {
    const ScopedEnv base("QUILTRA_BASE_FOLDER", c.value);
    EXPECT_EQ(get_default_quiltra_base_folder_path(), c.base) << c.value.value_or("(unset)");
    EXPECT_EQ(get_default_quiltra_recordings_path(), c.base + "/recordings");
  }
  // The folders before this ending depend on the environment at the time the path was first
  // computed, so only the ending is checked. The override set below must leave the path unchanged.
  const std::string pinned = quiltra_test_data_path();
  EXPECT_TRUE(pinned.ends_with("/recordings/quiltra_test_data")) << pinned;
  const ScopedEnv base("QUILTRA_BASE_FOLDER", "/elsewhere");
  EXPECT_EQ(quiltra_test_data_path(), pinned);
}

TEST_F(BaseFolder, LogFileIsNamedByTheTimeInTheCreatedLogFolder) {
  const ScopedEnv base("QUILTRA_BASE_FOLDER", (dir_ / "base").string() + "/");
  const ScopedEnv tz("TZ", "NST3:30");
  const fs::path log_file = get_log_file_path();
  EXPECT_EQ(log_file.parent_path(), dir_ / "base" / "logs_info_and_settings" / "logs");
  EXPECT_TRUE(fs::is_directory(log_file.parent_path()));
  EXPECT_FALSE(fs::exists(log_file));
  EXPECT_TRUE(
      std::regex_match(log_file.filename().string(),
                       std::regex(R"(log_\d{4}-\d\d-\d\dT\d\d_\d\d_\d\dms\d{3}_gmt-3\.log)")))
      << log_file;

  // A regular file in place of the base folder makes creating the folders below it fail, which
  // must surface as an OSError.
  std::ofstream(dir_ / "a_file") << "x";
  const ScopedEnv blocked("QUILTRA_BASE_FOLDER", (dir_ / "a_file").string());
  EXPECT_THROW(get_log_file_path(), OSError);
}

TEST(DataPaths, PrefersAFileBesideTheProgram) {
  EXPECT_EQ(data_file_path("no/such/file.json"),
            fs::path(QUILTRA_SOURCE_DIR) / "data" / "no/such/file.json");
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "data" /
                          ("probe_" + std::to_string(::getpid()) + ".txt");
  // The result is true only if a folder was created, so the clean-up below leaves alone a data
  // folder that was there before.
  const bool made_folder = fs::create_directories(beside.parent_path());
  std::ofstream(beside) << "x";
  EXPECT_EQ(data_file_path(beside.filename().string()), beside);
  fs::remove(beside);
  if (made_folder) fs::remove(beside.parent_path());
  EXPECT_EQ(quiltra_favicon_ico_path().filename(), "quiltra-favicon.ico");
}

}  // namespace
}  // namespace quiltra::runtime
