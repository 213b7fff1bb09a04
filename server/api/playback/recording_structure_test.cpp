// The layout report over folders made on disk: the current system's folders, both layouts at
// once, an empty folder, a scene file or folder of the scene's name, and capture's info file.

#include "server/api/playback/recording_structure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
constexpr const char* NAME = "2024-06-01T09_00_00_gmt+2";

void write_file(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << std::string(bytes, 'x');
}

struct LayoutCase {
  std::string label;
  std::function<void(const fs::path& root)> make;
  std::function<void(const RecordingLayoutValidation&, const fs::path& root)> check;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.label; }

class RecordingLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RecordingLayoutTest, ReportsTheFolderAsItIsOnDisk) {
  const fs::path base =
      fs::temp_directory_path() / ("layout_test_" + std::to_string(::getpid()) + GetParam().label);
  const fs::path root = base / NAME;
  fs::create_directories(root);
  GetParam().make(root);
  const RecordingLayoutValidation report = RecordingStructure(base, NAME).validate_layout();
  EXPECT_EQ(report.full_path, root.string());
  GetParam().check(report, root);
  auto json = report.to_json();
  ASSERT_EQ(json.size(), 14u);
  EXPECT_EQ(json.begin().key(), "full_path");
  EXPECT_EQ((--json.end()).key(), "legacy_parquet_in_output_data");
  fs::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingLayoutTest,
    ::testing::Values(
        LayoutCase{"CurrentSystem",
                   [](const fs::path& root) {
                     fs::create_directories(root / "synchronized_videos");
                     fs::create_directories(root / "output_data");
                     write_file(root / (std::string(NAME) + "_camera_calibration.toml"), 10);
                   },
                   [](const RecordingLayoutValidation& r, const fs::path& root) {
                     EXPECT_TRUE(r.is_legacy_layout);
                     EXPECT_EQ(r.videos_synchronized.path, (root / "synchronized_videos").string());
                     EXPECT_TRUE(r.videos_synchronized.exists);
                     EXPECT_FALSE(r.videos_synchronized.size_bytes);
                     EXPECT_FALSE(r.calibration_toml.exists);
                     EXPECT_FALSE(r.recording_info.exists);
                     EXPECT_FALSE(r.data_parquet.exists);
                     EXPECT_TRUE(r.camera_calibration_toml.exists);
                     EXPECT_EQ(r.camera_calibration_toml.size_bytes, 10);
                     EXPECT_TRUE(r.output_data_dir.exists);
                     EXPECT_FALSE(r.output_dir.exists);
                   }},
        LayoutCase{"BothLayouts",
                   [](const fs::path& root) {
                     fs::create_directories(root / "videos" / "synchronized");
                     fs::create_directories(root / "synchronized_videos");
                   },
                   [](const RecordingLayoutValidation& r, const fs::path& root) {
                     EXPECT_TRUE(r.is_legacy_layout);
                     EXPECT_EQ(r.videos_synchronized.path,
                               (root / "videos" / "synchronized").string());
                     EXPECT_TRUE(r.videos_synchronized.exists);
                     EXPECT_EQ(r.videos_annotated.path, (root / "annotated_videos").string());
                     EXPECT_FALSE(r.videos_annotated.exists);
                   }},
        LayoutCase{"Empty", [](const fs::path&) {},
                   [](const RecordingLayoutValidation& r, const fs::path& root) {
                     EXPECT_FALSE(r.is_legacy_layout);
                     EXPECT_EQ(r.videos_synchronized.path, (root / "synchronized_videos").string());
                     for (const FilePresence* p :
                          {&r.videos_synchronized, &r.videos_annotated, &r.output_dir,
                           &r.calibration_toml, &r.recording_info, &r.data_parquet, &r.blend,
                           &r.synchronized_videos_dir, &r.annotated_videos_dir, &r.output_data_dir,
                           &r.camera_calibration_toml, &r.legacy_parquet_in_output_data}) {
                       EXPECT_FALSE(p->exists) << p->path;
                       EXPECT_FALSE(p->size_bytes) << p->path;
                     }
                   }},
        LayoutCase{
            "BlendFile",
            [](const fs::path& root) { write_file(root / (std::string(NAME) + ".blend"), 42); },
            [](const RecordingLayoutValidation& r, const fs::path& root) {
              EXPECT_EQ(r.blend.path, (root / (std::string(NAME) + ".blend")).string());
              EXPECT_TRUE(r.blend.exists);
              EXPECT_EQ(r.blend.size_bytes, 42);
              EXPECT_FALSE(r.is_legacy_layout);
            }},
        LayoutCase{"BlendFolder",
                   [](const fs::path& root) {
                     fs::create_directories(root / (std::string(NAME) + ".blend"));
                   },
                   [](const RecordingLayoutValidation& r, const fs::path&) {
                     EXPECT_TRUE(r.blend.exists);
                     EXPECT_FALSE(r.blend.size_bytes);
                   }},
        LayoutCase{
            "OnlyTheRecordingInfoNameCounts",
            [](const fs::path& root) { write_file(root / (std::string(NAME) + "_info.json"), 5); },
            [](const RecordingLayoutValidation& r, const fs::path& root) {
              EXPECT_FALSE(r.recording_info.exists);
              EXPECT_EQ(r.recording_info.path,
                        (root / (std::string(NAME) + "_recording_info.json")).string());
              write_file(root / (std::string(NAME) + "_recording_info.json"), 7);
              EXPECT_EQ(RecordingStructure(root.parent_path(), NAME)
                            .validate_layout()
                            .recording_info.size_bytes,
                        7);
            }}),
    [](const auto& info) { return info.param.label; });

TEST(RecordingStructureTest, DerivedPathsFollowTheFields) {
  RecordingStructure structure("rel/base", "take");
  auto json = structure.to_json();
  EXPECT_EQ(json["full_path"], "rel/base/take");
  EXPECT_EQ(json["videos_annotated_dir"], "rel/base/take/videos/annotated");
  EXPECT_EQ(json["logs_dir"], "rel/base/take/logs");
  EXPECT_EQ(json["data_parquet_path"], "rel/base/take/take_data.parquet");
  EXPECT_EQ(structure.validate_layout().blend.path, "rel/base/take/take.blend");
}

}  // namespace
}  // namespace quiltra::server
