/*
 * Runs the whole board pipeline on synthetic detections of a board lying still, then inspects the
 * files it leaves behind. The fixture gives each test a fresh output path and three cameras, and
 * buffers_for builds the observations with one corner hidden from two cameras in one frame, so
 * that gap filling has work to do. The 7 by 5 results are read back by numpy and a Node program
 * rather than by the code that wrote them. Calibration files go into the parent of the output
 * folder, apart from the results.
 */
#include "processing/tasks/calibration/charuco_board_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/testing/python_oracle.h"
#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"
#include "runtime/errors.h"
#include "skeleton/test_support.h"
#include "source_dir.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

// The board lies still at a known place; cameras see it through the rig with a little noise.
class CharucoBoardModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. SetUp only names the output folder; the code under
    // test has to create it.
    folder_ = std::filesystem::temp_directory_path() /
              ("quiltra_board_model_" + std::to_string(::getpid())) / "output_data";
    // Removes the parent, which also holds the calibration files of some tests, in case an earlier
    // process with the same id left it.
    std::filesystem::remove_all(folder_.parent_path());
    cameras_ = test_rig::camera_ring(3, 1500.0, 1300.0);
  }
  void TearDown() override { std::filesystem::remove_all(folder_.parent_path()); }

  // Frame 10 is edited below, so frames must be above 10; the tests pass 12 to 30.
  ObservationBuffers buffers_for(const tracking::CharucoBoardDefinition& board, int frames) {
    auto detections =
        test_rig::synthetic_detections(cameras_, board, frames, 0.2, 0.0, 17, placed_, frames);
    // Corner 3 of frame 10 is seen by camera 0 only: too few cameras to triangulate it.
    for (int c = 1; c < 3; ++c) {
      auto& seen = detections[10][c];
      for (std::size_t i = 0; i < seen.ids.size(); ++i) {
        if (seen.ids[i] != 3) continue;
        // ids and pixels run in parallel, so both lose entry i; dropping one alone would shift
        // each later pixel to another corner's id.
        seen.ids.erase(seen.ids.begin() + static_cast<std::ptrdiff_t>(i));
        seen.pixels.erase(seen.pixels.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    ObservationBuffers buffers;
    for (const auto& frame : test_rig::synthetic_charuco_observations(cameras_, board, detections)) {
      // The outer loop goes frame by frame, so each camera's buffer receives its observations in
      // frame order; operator[] creates the buffer at its first observation.
      for (const auto& [camera_id, observation] : frame) buffers[camera_id].add_observation(observation);
    }
    return buffers;
  }

  std::filesystem::path folder_;
  std::vector<CameraModel> cameras_;
  const Transform placed_ = build_transformation_matrix({0.1, -0.2, 0.3}, {-100, 50, 950});
};

TEST_F(CharucoBoardModelTest, SevenByFiveBoardFromATriangulator) {
  const auto board_def = tracking::CharucoBoardDefinition(7, 5, 58.0);
  const auto board = charuco_model_from_observations(buffers_for(board_def, 30), board_def,
                                                     folder_, std::nullopt, Triangulator(cameras_));
  EXPECT_EQ(board.name(), "charuco_board_7x5");
  EXPECT_EQ(board.tracker(), "charuco_board_7x5");

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_TRUE(names.count("quiltra_data_by_frame.parquet")) << ::testing::PrintToString(names);
  for (const auto& name : names) {
    if (name != "quiltra_data_by_frame.parquet") {
      // rfind with position 0 can match just at the start, so this is a prefix test.
      EXPECT_EQ(name.rfind("charuco_board_7x5", 0), 0u) << name;
    }
  }
  const std::string array_name = "charuco_board_7x5_body_3d_xyz.npy";
  ASSERT_TRUE(names.count(array_name)) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("charuco_board_7x5_body_3d_xyz.csv")) << ::testing::PrintToString(names);

  // numpy: every frame and corner filled; the corner seen once in frame 10 holds its place.
  const Eigen::Vector4d corner_3 = placed_ * Eigen::Vector4d(3 * 58.0, 0, 0, 1);
  // Corner 3 lies 3 * 58 = 174 along the board's x axis. Frame 10 cannot triangulate it from one
  // camera, so a position within 1.0 of the true one shows that the gap was filled from other
  // frames, where the still board has the same place.
  const auto out = test_rig::run_python(fmt::format(R"(
import numpy as np
a = np.load("{}")
print(a.shape, a.dtype, int(np.isnan(a).sum()), float(np.linalg.norm(a[10, 3] - [{}, {}, {}])) < 1.0)
)",
                                                    (folder_ / array_name).string(), corner_3[0],
                                                    corner_3[1], corner_3[2]));
  // 7 by 5 squares give 6 * 4 = 24 corners.
  EXPECT_EQ(out, "(30, 24, 3) float64 0 True\n");

  // hyparquet reads the per-frame table: one row per frame and corner of each trajectory.
  const fs::path source(QUILTRA_SOURCE_DIR);
  const auto parquet = skeleton::testing::run_json_program(
      {"node", (source / "runtime/utilities/parquet/testdata/read_with_hyparquet.mjs").string(),
       (source / "third_party/node/node_modules").string(),
       (folder_ / "quiltra_data_by_frame.parquet").string()});
  ASSERT_TRUE(parquet.is_object());
  EXPECT_GT(parquet["num_rows"].get<int>(), 0);
  // The table may hold several trajectories, so the row count is checked as a multiple of 30 * 24
  // = 720.
  EXPECT_EQ(parquet["num_rows"].get<int>() % (30 * 24), 0);
}

TEST_F(CharucoBoardModelTest, FiveByThreeBoardFromTheCalibrationFile) {
  const auto board_def = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto calibration = folder_.parent_path() / "take_camera_calibration.toml";
  // The calibration file is written before the call under test, so its folder has to exist
  // already.
  std::filesystem::create_directories(folder_.parent_path());
  CalibrationResult{.cameras = cameras_, .board = board_def}.dump_anipose_toml(calibration);
  const auto board =
      charuco_model_from_observations(buffers_for(board_def, 20), board_def, folder_, calibration);
  EXPECT_EQ(board.name(), "charuco_board_5x3");
  EXPECT_TRUE(std::filesystem::exists(folder_ / "charuco_board_5x3_body_3d_xyz.npy"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "quiltra_data_by_frame.parquet"));
}

TEST_F(CharucoBoardModelTest, OtherBoardSizesFailAfterTriangulation) {
  const auto calibration = folder_.parent_path() / "take_camera_calibration.toml";
  std::filesystem::create_directories(folder_.parent_path());
  CalibrationResult{.cameras = cameras_, .board = tracking::CharucoBoardDefinition(6, 4, 58.0)}
      .dump_anipose_toml(calibration);
  const auto board_def = tracking::CharucoBoardDefinition(6, 4, 58.0);
  // Has to exist before the call so that it captures what is logged during it.
  const skeleton::testing::LogCapture logs;
  try {
    charuco_model_from_observations(buffers_for(board_def, 20), board_def, folder_, calibration);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported board definition: x: 6, y: 4");
  }
  // 6 by 4 squares give 5 * 3 = 15 corners. The triangulation message below shows that the size is
  // refused only after that step has begun.
  EXPECT_TRUE(logs.contains("INFO Processing camera ID: cam_0 with 2D data shape: (20, 15, 3)"));
  EXPECT_TRUE(logs.contains("INFO Triangulating 3 cameras, 20 frames, use_outlier_rejection=True"));
}

TEST_F(CharucoBoardModelTest, RefusesBadArguments) {
  const auto board_def = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto message = skeleton::testing::message_of<std::exception>;
  // The path is not opened here, since the conflict between the two arguments is refused first.
  EXPECT_EQ(message([&] {
              charuco_model_from_observations({}, board_def, folder_, "calibration.toml",
                                              Triangulator(cameras_));
            }),
            "Provide either triangulator or calibration_toml_path, not both.");
  EXPECT_EQ(message([&] { charuco_model_from_observations({}, board_def, folder_); }),
            "Must provide either triangulator or calibration_toml_path.");
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_EQ(message([&] {
              charuco_model_from_observations({}, board_def, folder_, std::nullopt,
                                              Triangulator(cameras_));
            }),
            "No observation buffers provided to process.");
  // These arguments pass the first checks, so the folder is made before the empty buffers are
  // refused.
  EXPECT_TRUE(std::filesystem::exists(folder_));

  auto buffers = buffers_for(board_def, 12);
  tracking::Observation body;
  body.stages.append_new("body", tracking::StageObservation{.name = "body"});
  // One body observation after 12 ChArUco ones is enough to have the whole call refused.
  buffers["cam_2"].add_observation(body);
  try {
    charuco_model_from_observations(buffers, board_def, folder_, std::nullopt,
                                    Triangulator(cameras_));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Buffer for camera ID cam_2 contains non-charuco observations.");
  }
}

}  // namespace
}  // namespace quiltra::processing
