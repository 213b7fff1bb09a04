/*
 * Runs the default calibration end to end on synthetic board detections made from a known camera
 * rig, then compares the solved cameras, the log lines and the written corner file with that
 * truth. The fixture gives its tests an empty folder plus video metadata and a recording that
 * point into it, so whatever a run writes can be looked up there. Its tests cover a board that
 * first lies still, one that keeps moving, and input that is refused. The last test needs no files
 * and checks how the aggregator orders its rows.
 */
#include "processing/tasks/calibration/anipose_calibration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "processing/testing/python_oracle.h"
#include "processing/testing/solver_checks.h"
#include "processing/testing/synthetic_board.h"
#include "skeleton/test_support.h"

namespace quiltra::processing {
namespace {

using test_rig::kBoard;

const auto message_of = skeleton::testing::message_of<std::exception>;

class AniposeCalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    root_ =
        std::filesystem::temp_directory_path() / ("quiltra_anipose_" + std::to_string(::getpid()));
    // Leftovers of an aborted run with the same process id must go first: one test asserts that no
    // corner file exists, and an old one would fail it.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Videos named as the recorder names them, so ids and indices come from the file names.
  VideoMetadataById metadata_for(const std::vector<CameraModel>& cameras) const {
    VideoMetadataById metadata;
    for (const auto& camera : cameras) {
      // The 1280 × 720 size has to equal that of the synthetic rig, because the solver starts from
      // this metadata and the first test compares the image sizes.
      metadata.append_new(camera.id, VideoMetadata::create(root_ / "take" / "synchronized_videos" /
                                                               fmt::format("take.id-{}.idx-{}.mp4",
                                                                           camera.id, camera.index),
                                                           1280, 720, 30.0, 100, "mp4v"));
    }
    return metadata;
  }
  camera::RecordingInfo recording() const {
    // Named "take" under `root_`, so the recording's output is expected in
    // `root_`/take/output_data, where the tests look for the corner file.
    return camera::RecordingInfo::create("take", root_.string());
  }

  std::filesystem::path root_;
};

TEST_F(AniposeCalibrationTest, RecoversTheRigAndPutsTheGroundOnTheStillBoard) {
  const auto truth = test_rig::solvable_rig(4);
  // The board lies still on a tilted floor below the rig for 20 frames, then is waved around.
  const Transform floor = build_transformation_matrix({0.05, -0.1, 0.7}, {-150, 80, 750});
  const auto detections =
      test_rig::synthetic_detections(truth, kBoard, 120, 0.5, 0.15, 31, floor, 20);
  auto frames = test_rig::synthetic_charuco_observations(truth, kBoard, detections);
  // A camera without a result in two frames loses neither the calibration nor the ground plane.
  frames[60].erase("cam_3");
  // Frames 60 and 119 come after the 20 still ones, so the ground plane keeps all four cameras;
  // 119 is also the last frame, which covers a gap at the very end.
  frames[119].erase("cam_3");
  const skeleton::testing::LogCapture logs;
  const auto [result, ground_plane] =
      run_anipose_calibration(frames, kBoard, metadata_for(truth), recording(), true, true, 7);
  EXPECT_TRUE(logs.contains(
      "WARNING Camera cam_3 has no tracking result in 2 of 120 frames; taken as unseen"));

  EXPECT_LT(result.reprojection_error_px, 1.0);
  EXPECT_EQ(result.final_cost, result.reprojection_error_px);
  // 120 frames × 4 cameras = 480: the two erased results still count, as views in which nothing
  // was seen.
  EXPECT_EQ(result.n_observations_used, 480);
  EXPECT_EQ(result.n_observations_rejected, 0);
  EXPECT_GT(result.time_seconds, 0.0);
  EXPECT_FALSE(result.groundplane_aligned);
  EXPECT_EQ(result.board, kBoard);
  ASSERT_EQ(result.cameras.size(), 4u);
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(result.cameras[c].id, truth[c].id);
    EXPECT_EQ(result.cameras[c].index, truth[c].index);
    EXPECT_EQ(result.cameras[c].image_size, truth[c].image_size);
  }
  test_rig::expect_rig_matches(result.cameras, truth, 5.0, 0.5, 0.01);

  // The world is the floor board: every camera where the truth puts it relative to the board
  // (within what the board's pose, fitted over the still frames, leaves uncertain).
  ASSERT_TRUE(ground_plane);
  EXPECT_EQ(ground_plane->method, "charuco");
  const Eigen::Matrix3d floor_rotation = floor.topLeftCorner<3, 3>();
  const Eigen::Vector3d floor_origin = floor.col(3).head<3>();
  for (std::size_t c = 0; c < 4; ++c) {
    // `floor` maps board to world as x = R·b + t, so the inverse b = Rᵀ·(x − t) gives the true
    // camera position in board coordinates; a camera at the floor origin would come out as (0, 0,
    // 0).
    const Eigen::Vector3d in_board =
        floor_rotation.transpose() * (truth[c].extrinsics.world_position() - floor_origin);
    EXPECT_LT((result.cameras[c].extrinsics.world_position() - in_board).norm(), 15.0)
        << "camera " << c;
    // The cameras must end up on the positive z side of the board; a ground plane with its normal
    // flipped would put them below zero.
    EXPECT_GT(result.cameras[c].extrinsics.world_position().z(), 0.0);
  }

  // numpy reads the board's corners: every frame, no gap, the still board on z = 0.
  const auto npy = root_ / "take" / "output_data" / "charuco_3d_xyz.npy";
  ASSERT_TRUE(std::filesystem::exists(npy));
  // The script prints two lines: shape, type and NaN count, then the mean |z| over the 20 still
  // frames and the distance of corner 0's median position from the origin.
  const auto out = test_rig::run_python(fmt::format(R"(
import numpy as np
a = np.load("{}")
still = a[:20]
print(a.shape, a.dtype, int(np.isnan(a).sum()))
print(round(float(np.abs(still[:, :, 2]).mean()), 1), round(float(np.linalg.norm(np.median(still[:, 0], axis=0))), 1))
)",
                                                    npy.string()));
  std::istringstream lines(out);
  std::string shape_line;
  std::string still_line;
  std::getline(lines, shape_line);
  std::getline(lines, still_line);
  EXPECT_EQ(shape_line, "(120, 24, 3) float64 0");
  // If the second line is missing, the extraction leaves both values at 99.0, so the limits below
  // fail instead of passing on a default of zero.
  double mean_abs_z = 99.0;
  double origin_distance = 99.0;
  std::istringstream(still_line) >> mean_abs_z >> origin_distance;
  EXPECT_LT(mean_abs_z, 1.0);
  EXPECT_LT(origin_distance, 2.0);
}

TEST_F(AniposeCalibrationTest, BoardNeverStillLeavesCameraZeroAtTheOrigin) {
  const auto truth = test_rig::solvable_rig(4);
  // No resting pose and no count of still frames are passed here, unlike in the test above, so the
  // ground-plane step finds no frames to use.
  const auto detections = test_rig::synthetic_detections(truth, kBoard, 100, 0.5, 0.1, 5);
  const auto frames = test_rig::synthetic_charuco_observations(truth, kBoard, detections);
  const skeleton::testing::LogCapture logs;
  const auto [result, ground_plane] =
      run_anipose_calibration(frames, kBoard, metadata_for(truth), recording(), true, true, 3);
  EXPECT_TRUE(logs.contains("INFO Calibration random seed: 3"));
  EXPECT_FALSE(ground_plane);
  // The same seed gives the same calibration.
  const auto again =
      run_anipose_calibration(frames, kBoard, metadata_for(truth), recording(), true, true, 3);
  // Compared exactly and not within a tolerance: with an equal seed and equal input, every random
  // draw and so every solved number has to repeat.
  for (std::size_t c = 0; c < truth.size(); ++c) {
    EXPECT_EQ(again.first.cameras[c].intrinsics.to_param_array(),
              result.cameras[c].intrinsics.to_param_array());
    EXPECT_EQ(again.first.cameras[c].extrinsics.translation,
              result.cameras[c].extrinsics.translation);
  }
  const std::string reason =
      "No contiguous run of frames stayed below 2.0 mm/frame — check that the board is held still.";
  // The same reason must appear in two warnings; when the first is missing, all captured lines are
  // printed to show what was logged instead.
  EXPECT_TRUE(logs.contains("WARNING Failed to set groundplane: " + reason))
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains(
      "WARNING Ground-plane alignment skipped — reverting to original calibration: " + reason));
  EXPECT_FALSE(std::filesystem::exists(root_ / "take" / "output_data" / "charuco_3d_xyz.npy"));
  // With the alignment given up, the cameras stay in the solver's own frame, where camera 0 is
  // pinned to zero rotation and zero translation.
  EXPECT_TRUE(result.cameras[0].extrinsics.rodrigues_vector().isZero(1e-9));
  EXPECT_TRUE(result.cameras[0].extrinsics.translation_vector().isZero(1e-9));
  EXPECT_EQ(result.n_observations_used, 400);
  test_rig::expect_rig_matches(result.cameras, truth, 5.0, 0.5, 0.01);
}

TEST_F(AniposeCalibrationTest, RefusesUnusableInput) {
  const auto truth = test_rig::solvable_rig(2);
  const auto metadata = metadata_for(truth);
  EXPECT_EQ(message_of([&] { run_anipose_calibration({}, kBoard, metadata, recording()); }),
            "No charuco observations were provided for calibration");

  const auto detections = test_rig::synthetic_detections(truth, kBoard, 3, 0.0, 0.0, 1);
  auto frames = test_rig::synthetic_charuco_observations(truth, kBoard, detections);
  auto renamed = frames;
  renamed[0].erase("cam_1");
  // The result moves from cam_1 to cam_9, so the frame still has two cameras; a check of the count
  // alone would let it through, only comparing the ids finds it.
  renamed[0].append_new("cam_9", frames[0].at("cam_1"));
  EXPECT_EQ(message_of([&] { run_anipose_calibration(renamed, kBoard, metadata, recording()); }),
            "charuco_observations_by_camera and anipose_camera_ordering must have the same "
            "camera ids");

  // The ground-plane step's own checks on the buffers.
  EXPECT_EQ(message_of([&] {
              set_charuco_board_as_groundplane(ObservationBuffers{}, truth, kBoard, root_);
            }),
            "No observation buffers provided to process.");
  ObservationBuffers buffers;
  // cam_0 gets a valid board result so that the error has to name cam_1, the buffer that really
  // holds something else.
  buffers["cam_0"].add_observation(frames[0].at("cam_0"));
  tracking::Observation body;
  body.stages.append_new("body", tracking::StageObservation{.name = "body"});
  buffers["cam_1"].add_observation(body);
  // Caught by type here because the error must be a TypeError and not just carry the right text;
  // any other exception leaves the test body and fails it.
  try {
    set_charuco_board_as_groundplane(buffers, truth, kBoard, root_);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Buffer for camera ID cam_1 contains non-charuco observations.");
  }
}

TEST(CharucoObservationAggregator, RowsFollowTheSolverOrderNotTheMapOrder) {
  const auto cameras = test_rig::solvable_rig(2);
  const auto detections = test_rig::synthetic_detections(cameras, kBoard, 2, 0.0, 0.2, 9);
  auto frames = test_rig::synthetic_charuco_observations(cameras, kBoard, detections);
  // The second frame lists its cameras the other way round; camera 1 saw nothing in it.
  CharucoObservations swapped;
  swapped.append_new("cam_1", tracking::Observation{.frame_number = 1});
  swapped.append_new("cam_0", frames[1].at("cam_0"));
  // The solver order is the reverse of the first frame's order, so rows that followed the map
  // would land under the wrong camera.
  auto aggregator =
      CharucoObservationAggregator::from_charuco_observation_payload(frames[0], {"cam_1", "cam_0"});
  aggregator.add_observations(swapped);
  const auto rows = aggregator.to_anipose_rows(0, kBoard);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 1u);  // cam_1: the stage-less result gives no row
  ASSERT_EQ(rows[1].size(), 2u);  // cam_0
  EXPECT_EQ(rows[1][1].frame_number, 1);
  // detections[1][0] is frame 1 of camera 0, which shows that the row was matched by camera id
  // although cam_0 came second in the swapped frame.
  EXPECT_EQ(rows[1][1].ids, detections[1][0].ids);
  // `filled` has one entry for each corner of the board, not just for the detected ones.
  EXPECT_EQ(static_cast<int>(rows[1][1].filled.size()), kBoard.n_corners());

  CharucoObservations stranger;
  stranger.append_new("cam_7", tracking::Observation{});
  // An id outside the solver order has no row to go to, so it must be refused and not dropped
  // silently.
  EXPECT_THROW(aggregator.add_observations(stranger), LookupError);
}

}  // namespace
}  // namespace quiltra::processing
