/*
 * Runs the calibration solver on synthetic rigs whose true cameras are known, so results can be
 * compared with ground truth instead of with stored numbers. Records are projected from the true
 * cameras and passed through the whole run, or straight to bundle adjustment, first intrinsics,
 * pinning or the ground-plane step. The small helpers turn a list of true cameras into the id,
 * size and index inputs of the whole run, and the fixture supplies bundle adjustment with true
 * cameras, records and board poses. Failure tests damage copies of good records and compare the
 * exception text.
 */
#include "processing/tasks/calibration/ceres_calibration.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <functional>
#include <random>
#include <set>

#include "processing/tasks/calibration/camera_id_resolution.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/board_take.h"
#include "processing/testing/rig_accuracy.h"
#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"
#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

using test_rig::kBoard;

// Tests take this as their base and then change only the settings they are about, so everything
// else stays at the solver's defaults.
CeresCalibrationSolverConfig quiet_config() {
  CeresCalibrationSolverConfig config;
  config.verbose = false;
  return config;
}

// Returns the exception's text so that a test can compare the whole message. A call that returns
// normally yields "no error", which makes the comparison fail with a readable difference;
// something thrown that does not derive from std::exception passes through.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

ImageSizes sizes_of(const std::vector<CameraModel>& cameras) {
  ImageSizes sizes;
  for (const auto& camera : cameras) sizes[camera.id] = camera.image_size;
  return sizes;
}

CameraIndices indices_of(const std::vector<CameraModel>& cameras) {
  CameraIndices indices;
  for (const auto& camera : cameras) indices[camera.id] = camera.index;
  return indices;
}

// Keeps the order of the cameras. That matters because the first id becomes the reference camera
// of the run.
std::vector<std::string> ids_of(const std::vector<CameraModel>& cameras) {
  std::vector<std::string> ids;
  for (const auto& camera : cameras) ids.push_back(camera.id);
  return ids;
}

// `n_frames` records of every camera watching the board lie still at `board_to_world`, numbered
// from `first_frame`, with 0.3 px noise.
std::vector<CharucoCornersObservation> still_board_records(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    const Transform& board_to_world, int first_frame, int n_frames) {
  // One row per corner id in board coordinates; only x and y are read, and z is set to 0 because
  // the board is flat.
  const auto object = get_object_points(board);
  std::vector<double> world;
  for (int k = 0; k < board.n_corners(); ++k) {
    // The trailing 1 makes the point homogeneous, so the transform's translation applies to it as
    // well as its rotation.
    const Eigen::Vector4d p =
        board_to_world * Eigen::Vector4d((*object)(k, 0), (*object)(k, 1), 0, 1);
    world.insert(world.end(), {p[0], p[1], p[2]});
  }
  // All corners of camera 0 come first, then all of camera 1, with x and y interleaved.
  const auto pixels = Triangulator(cameras).project(world);
  // The fixed seed gives the same noise on every run, while the one generator carried through the
  // loops gives each frame and corner its own draw.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<CharucoCornersObservation> records;
  // Frames are the outer loop and cameras the inner one, so the first records are cameras 0, 1, 2
  // and so on of the first frame, and corners[k] has id k. The ground-plane test indexes the
  // records by this layout.
  for (int f = first_frame; f < first_frame + n_frames; ++f) {
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      CharucoCornersObservation record{cameras[c].id, f, {}};
      for (int k = 0; k < board.n_corners(); ++k) {
        // With 24 corners, camera 1's corner 2 starts at (1 * 24 + 2) * 2 = 52.
        const double* p = &pixels[(c * board.n_corners() + k) * 2];
        record.corners.push_back({k, {p[0] + noise(rng), p[1] + noise(rng)}});
      }
      records.push_back(std::move(record));
    }
  }
  return records;
}

// The board lying flat below the rig's target, its +z towards the cameras.
Transform floor_board() {
  // The second triple is the translation, in millimetres: where the board's own origin lies in the
  // rig's world.
  return build_transformation_matrix({0.0, 0.0, 0.4}, {-150.0, -100.0, 900.0});
}

TEST(CeresCalibration, RecoversAKnownRigAndAlignsToTheStillBoard) {
  // A board of 100 mm squares moved through the rig's view, then laid still on the floor.
  const tracking::CharucoBoardDefinition board(7, 5, 100.0);
  const auto truth = test_rig::camera_ring(4, 1500.0, 1300.0);
  const auto rows = test_rig::synthetic_rows(truth, board, 80, 0.5, 0.15, 31);
  auto records = test_rig::synthetic_records(truth, rows);
  // The moving part uses 80 frames, so the still frames are numbered 80 to 94. Overlapping numbers
  // would give one frame two different board poses, although the solver keeps a single pose per
  // frame.
  const auto still = still_board_records(truth, board, floor_board(), 80, 15);
  records.insert(records.end(), still.begin(), still.end());
  // One camera's views of a board leave its principal point and distortion loosely determined;
  // solving them with all cameras together pins them down.
  auto config = quiet_config();
  config.intrinsics_mode = {.optimize_focal_length = true,
                            .optimize_principal_point = true,
                            .optimize_k1 = true,
                            .optimize_k2 = true,
                            .optimize_tangential = true};

  const auto [result, ground_plane] = run_ceres_calibration(
      board, records, sizes_of(truth), indices_of(truth), ids_of(truth), config, true);

  EXPECT_LT(result.reprojection_error_px, 1.0);
  EXPECT_GT(result.n_observations_used, 0);
  EXPECT_LT(result.final_cost, result.initial_cost);
  // The result is expressed in the board's world and the truth in the rig's, so this comparison
  // has to be independent of the choice of world. The absolute placement is checked separately
  // below.
  const auto accuracy = test_rig::rig_accuracy(result.cameras, truth);
  EXPECT_LT(accuracy.focal_fraction, 0.01);
  EXPECT_LT(accuracy.position_mm, 5.0);
  EXPECT_LT(accuracy.rotation_deg, 0.5);
  for (std::size_t c = 0; c < truth.size(); ++c) {
    EXPECT_EQ(result.cameras[c].id, truth[c].id);
    EXPECT_EQ(result.cameras[c].index, truth[c].index);
    EXPECT_EQ(result.cameras[c].image_size, truth[c].image_size);
  }

  // The world is now the board: each camera sits where the truth puts it relative to the board.
  ASSERT_TRUE(ground_plane.has_value());
  EXPECT_EQ(ground_plane->method, "charuco");
  // floor_board() maps board to world; its inverse carries the true camera positions into the
  // board's coordinates, where the aligned result should place them.
  const Transform world_to_board = floor_board().inverse();
  for (std::size_t c = 0; c < truth.size(); ++c) {
    const Eigen::Vector3d expected =
        (world_to_board * truth[c].extrinsics.world_position().homogeneous()).head<3>();
    EXPECT_LT((result.cameras[c].extrinsics.world_position() - expected).norm(), 10.0)
        << "camera " << c;
    // A board normal estimated with the wrong sign would put the cameras below the board, at
    // negative z.
    EXPECT_GT(result.cameras[c].extrinsics.world_position().z(), 0.0);
  }
}

// Alignment is requested, but the board moves throughout, so the ground-plane step has nothing to
// use. The run must still succeed and stay in the world of the first camera, which has identity
// rotation and zero translation.
TEST(CeresCalibration, PinsTheFirstCameraAndKeepsItWhenTheBoardNeverLiesStill) {
  const auto truth = test_rig::camera_ring(3, 1500.0, 1300.0);
  const auto rows = test_rig::synthetic_rows(truth, kBoard, 40, 0.3, 0.1, 8);
  const auto records = test_rig::synthetic_records(truth, rows);
  auto config = quiet_config();
  config.outlier_rejection_iterations = 2;
  const auto [result, ground_plane] = run_ceres_calibration(
      kBoard, records, sizes_of(truth), indices_of(truth), ids_of(truth), config, true);
  EXPECT_FALSE(ground_plane.has_value());
  EXPECT_FALSE(result.groundplane_aligned);
  EXPECT_TRUE(result.cameras[0].extrinsics.rotation_matrix().isIdentity(1e-9));
  EXPECT_TRUE(result.cameras[0].extrinsics.translation_vector().isZero(1e-9));
  EXPECT_LT(result.reprojection_error_px, 1.0);
}

// Bundle adjustment alone, from the true poses with disturbed intrinsics.
struct BundleAdjustmentFixture : ::testing::Test {
  std::vector<CameraModel> truth = test_rig::camera_ring(3, 1500.0, 1300.0);
  // Built from `truth`, so it must stay declared after it: members are initialised in declaration
  // order.
  std::vector<CharucoCornersObservation> records =
      test_rig::synthetic_records(truth, test_rig::synthetic_rows(truth, kBoard, 30, 0.3, 0.1, 4));

  // Board poses come from PnP on the records seen through the true cameras. They are therefore
  // good estimates of the true poses, not exact copies.
  std::map<int, BoardPose> true_board_poses() const {
    ObservationsByCamera by_camera;
    tracking::OrderedMap<CameraIntrinsics> intrinsics;
    tracking::OrderedMap<CameraExtrinsics> extrinsics;
    for (const auto& camera : truth) {
      intrinsics[camera.id] = camera.intrinsics;
      extrinsics[camera.id] = camera.extrinsics;
      // Creates an entry even for a camera without records, so that the keys match the other two
      // maps and follow the rig's order.
      by_camera[camera.id];
    }
    // Several cameras report the same frame; the set keeps each frame number once and in ascending
    // order.
    std::set<int> frames;
    for (const auto& record : records) {
      by_camera[record.camera_name].push_back(record);
      frames.insert(record.frame_index);
    }
    const std::vector<int> frame_list(frames.begin(), frames.end());
    return initialize_board_poses(kBoard, by_camera, intrinsics, extrinsics, frame_list);
  }

  // Poses stay true and only the focal lengths are wrong, in opposite directions: a true 1000 px
  // becomes fx = 1030 and fy = 980. A single common scale cannot repair both.
  std::vector<CameraModel> disturbed() const {
    auto cameras = truth;
    for (auto& camera : cameras) {
      camera.intrinsics.fx *= 1.03;
      camera.intrinsics.fy *= 0.98;
    }
    return cameras;
  }
};

TEST_F(BundleAdjustmentFixture, DefaultModeChangesOnlyTheFocalLengths) {
  const auto start = disturbed();
  const auto result =
      run_ceres_bundle_adjustment(start, kBoard, records, true_board_poses(), quiet_config());
  // The start is 2 to 3 percent off, so a bound of half a percent is met only if the solve really
  // corrected the focal lengths.
  EXPECT_LT(test_rig::rig_accuracy(result.cameras, truth).focal_fraction, 0.005);
  for (std::size_t c = 0; c < start.size(); ++c) {
    const auto before = start[c].intrinsics.to_param_array();
    const auto after = result.cameras[c].intrinsics.to_param_array();
    // Entries 0 and 1 are the focal lengths and are skipped. The others are compared exactly,
    // since a parameter held constant must come back unchanged to the last bit.
    for (int i = 2; i < 8; ++i) EXPECT_EQ(after[i], before[i]) << "parameter " << i;
  }
  EXPECT_LT(result.reprojection_error_px, 1.0);
  // Both counters count corners, not records, and together they must account for each corner that
  // entered the solve. Records with fewer than 4 corners are dropped beforehand and appear in
  // neither: records of 24, 4 and 3 corners add up to 28.
  EXPECT_EQ(result.n_observations_used + result.n_observations_rejected, [&] {
    int corners = 0;
    for (const auto& r : records) corners += r.n_corners() >= 4 ? r.n_corners() : 0;
    return corners;
  }());
}

TEST_F(BundleAdjustmentFixture, FixedIntrinsicsRefineOnlyPoses) {
  auto config = quiet_config();
  config.intrinsics_mode.optimize_focal_length = false;
  config.outlier_rejection_iterations = 1;
  auto start = truth;
  // Displaces the second camera by 20 mm. It has to return to within 3 mm of the truth, and the
  // coordinates can be compared directly because the first camera is held fixed and so keeps the
  // world in place.
  start[1].extrinsics.translation[0] += 20.0;
  const auto result =
      run_ceres_bundle_adjustment(start, kBoard, records, true_board_poses(), config);
  for (std::size_t c = 0; c < start.size(); ++c) {
    EXPECT_EQ(result.cameras[c].intrinsics.to_param_array(), start[c].intrinsics.to_param_array());
  }
  EXPECT_NEAR(result.cameras[1].extrinsics.translation[0], truth[1].extrinsics.translation[0], 3.0);
  // The pinned first camera did not move.
  EXPECT_EQ(result.cameras[0].extrinsics.translation, start[0].extrinsics.translation);
}

TEST_F(BundleAdjustmentFixture, GrossOutliersAreRejectedBetweenRounds) {
  auto spoiled = records;
  // Spoils one corner in records 0, 7, 14 and so on, which is the record count divided by 7,
  // rounded up: 90 records give (90 + 6) / 7 = 13 bad corners. Each chosen record must have at
  // least one corner.
  for (std::size_t i = 0; i < spoiled.size(); i += 7) spoiled[i].corners[0].pixel_xy[0] += 60.0;
  const auto result =
      run_ceres_bundle_adjustment(truth, kBoard, spoiled, true_board_poses(), quiet_config());
  EXPECT_GE(result.n_observations_rejected, static_cast<int>((spoiled.size() + 6) / 7));
  EXPECT_LT(result.reprojection_error_px, 1.0);
  EXPECT_LT(test_rig::rig_accuracy(result.cameras, truth).position_mm, 5.0);

  // No round: the first values come back with zero costs.
  auto config = quiet_config();
  config.outlier_rejection_iterations = 0;
  // The empty board-pose map is acceptable here because without a round nothing is solved.
  const auto untouched = run_ceres_bundle_adjustment(truth, kBoard, records, {}, config);
  EXPECT_EQ(untouched.final_cost, 0.0);
  EXPECT_EQ(untouched.cameras[2].extrinsics.translation, truth[2].extrinsics.translation);
}

TEST_F(BundleAdjustmentFixture, SharedFocalLengthKeepsPixelsSquare) {
  auto config = quiet_config();
  config.intrinsics_mode.shared_focal_length = true;
  const auto result =
      run_ceres_bundle_adjustment(disturbed(), kBoard, records, true_board_poses(), config);
  for (std::size_t c = 0; c < truth.size(); ++c) {
    // The start has unequal fx and fy, so exact equality has to come from the solve. The expected
    // value is near the mean of the two true focal lengths.
    EXPECT_EQ(result.cameras[c].intrinsics.fx, result.cameras[c].intrinsics.fy);
    EXPECT_NEAR(result.cameras[c].intrinsics.fx,
                (truth[c].intrinsics.fx + truth[c].intrinsics.fy) / 2.0, 10.0);
  }
}

TEST_F(BundleAdjustmentFixture, AResultThatLostACameraIsAFailure) {
  // Every corner camera 2 reports lies 40 px off, alternately left and right: no pose explains
  // them, and its observations end as outliers.
  auto spoiled = records;
  for (auto& record : spoiled) {
    if (record.camera_name != "cam_2") continue;
    // Odd ids move right and even ids left. A shift common to all corners could be absorbed by
    // moving the camera, but an 80 px difference between odd and even ones cannot.
    for (auto& corner : record.corners) corner.pixel_xy[0] += corner.corner_id % 2 ? 40.0 : -40.0;
  }
  const auto failure = failure_of([&] {
    run_ceres_bundle_adjustment(truth, kBoard, spoiled, true_board_poses(), quiet_config());
  });
  // rfind with position 0 tests whether the text starts with this prefix. The rejected share that
  // follows depends on the solve, so only the text around it is checked.
  EXPECT_EQ(failure.rfind("Calibration failed: camera 'cam_2' lost ", 0), 0u) << failure;
  EXPECT_NE(failure.find("as outliers (at most 50% allowed)"), std::string::npos) << failure;
}

TEST(CeresCalibration, FirstIntrinsicsAreWhatASmallBoardSupports) {
  // The default 5 × 3 board: 8 coplanar corners per view.
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto take = test_rig::board_take(3, board, 120, 1.0, 3);
  const auto records =
      test_rig::synthetic_records(take.truth, test_rig::rows_of(take.detections, board));
  ObservationsByCamera by_camera;
  for (const auto& record : records) by_camera[record.camera_name].push_back(record);
  const auto sizes = sizes_of(take.truth);

  // The default minimum is 7 corners, so a view of this 8-corner board may miss one corner at most
  // and still count.
  const auto first = initialize_intrinsics(board, by_camera, sizes);
  for (const auto& camera : take.truth) {
    const auto& k = first.at(camera.id);
    EXPECT_EQ(k.fx, k.fy);
    EXPECT_NEAR(k.fx, camera.intrinsics.fx, 0.05 * camera.intrinsics.fx) << camera.id;
    // Without a mode that frees it, the principal point is the exact image centre: half of 1280 by
    // 720.
    EXPECT_EQ(k.cx, 640.0);
    EXPECT_EQ(k.cy, 360.0);
    EXPECT_EQ(k.k1, 0.0);
    EXPECT_EQ(k.k2, 0.0);
    EXPECT_EQ(k.p1, 0.0);
    EXPECT_EQ(k.p2, 0.0);
  }
  // What the solve will optimise starts free.
  IntrinsicsOptimizationMode all;
  all.optimize_principal_point = all.optimize_k1 = all.optimize_k2 = all.optimize_tangential = true;
  const auto& freed = initialize_intrinsics(board, by_camera, sizes, all).at("cam_0");
  EXPECT_NE(freed.cx, 640.0);
  EXPECT_NE(freed.k1, 0.0);
  EXPECT_NE(freed.p1, 0.0);
}

TEST(CeresCalibration, PinningResolvesTheCameraId) {
  const auto cameras = test_rig::camera_ring(3);
  // The short id "1" has to resolve to the second camera, whose full id is "cam_1".
  const auto pinned = pin_camera_to_origin(cameras, "1");
  EXPECT_TRUE(pinned[1].extrinsics.rotation_matrix().isIdentity(1e-12));
  EXPECT_TRUE(pinned[1].extrinsics.translation_vector().isZero(1e-9));
  // Pinning only changes the world frame, so the cameras' positions relative to one another must
  // survive to within rounding.
  EXPECT_LT(test_rig::rig_accuracy(pinned, cameras).position_mm, 1e-9);
  EXPECT_EQ(pinned[2].intrinsics.fx, cameras[2].intrinsics.fx);
  EXPECT_THROW(pin_camera_to_origin(cameras, "left"), CameraIdMismatchError);
}

TEST(CeresCalibration, GroundPlaneOfAStillBoard) {
  auto cameras = test_rig::camera_ring(3, 1500.0, 1300.0);
  // The ground-plane triangulation does not remove distortion, so lens distortion would shift the
  // triangulated corners. It has to be zeroed before the records are projected through these
  // cameras.
  for (auto& camera : cameras) camera.intrinsics.k1 = camera.intrinsics.k2 = 0.0;
  for (auto& camera : cameras) camera.intrinsics.p1 = camera.intrinsics.p2 = 0.0;
  const auto records = still_board_records(cameras, kBoard, floor_board(), 0, 12);
  const auto [aligned, ground_plane] = align_to_charuco_groundplane(cameras, kBoard, records);
  EXPECT_LT((ground_plane.origin - floor_board().topRightCorner<3, 1>()).norm(), 1.0);
  EXPECT_TRUE(ground_plane.rotation_matrix.isApprox(floor_board().topLeftCorner<3, 3>(), 1e-3));
  // Triangulated through the aligned cameras, the board lies at z = 0 with corner 0 at the origin.
  const auto object = get_object_points(kBoard);
  for (int k : {0, 5, kBoard.n_corners() - 1}) {
    std::vector<double> xy;
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      // The first three records are cameras 0 to 2 in frame 0, so records[c] matches camera c of
      // the triangulator.
      xy.insert(xy.end(), {records[c].corners[k].pixel_xy[0], records[c].corners[k].pixel_xy[1]});
    }
    // The shape is cameras, points, coordinates: three views of one point, x and y each.
    const auto point = Triangulator(aligned).triangulate(ArrayView{xy, {3, 1, 2}}).points_3d;
    EXPECT_NEAR(point[0], (*object)(k, 0), 1.5);
    EXPECT_NEAR(point[1], (*object)(k, 1), 1.5);
    EXPECT_NEAR(point[2], 0.0, 1.5);
  }
}

TEST(CeresCalibration, BadInputFailsWithAClearMessage) {
  const auto cameras = test_rig::camera_ring(2, 1500.0, 1300.0);
  const auto records = test_rig::synthetic_records(
      cameras, test_rig::synthetic_rows(cameras, kBoard, 8, 0.3, 0.0, 2));
  const auto config = quiet_config();
  // Takes its inputs by value, so each case can pass its own damaged set. The camera indices,
  // board and config stay valid throughout, leaving the damaged input as the cause of the failure.
  auto run = [&](std::vector<std::string> ids, std::vector<CharucoCornersObservation> observations,
                 ImageSizes sizes) {
    return failure_of([&] {
      run_ceres_calibration(kBoard, observations, sizes, indices_of(cameras), ids, config);
    });
  };
  const auto ids = ids_of(cameras);
  const auto sizes = sizes_of(cameras);
  EXPECT_EQ(run({"cam_0"}, records, sizes), "Need at least 2 cameras, got 1");
  EXPECT_EQ(run(ids, {}, sizes), "No observations provided");
  EXPECT_EQ(run(ids, records, {{"cam_0", {1280, 720}}}), "No image size for camera 'cam_1'");
  auto stranger = records;
  stranger[3].camera_name = "cam_9";
  EXPECT_EQ(run(ids, stranger, sizes),
            "Observation references unknown camera 'cam_9'. Known cameras: ['cam_0', 'cam_1']");
  std::vector<CharucoCornersObservation> only_first;
  for (const auto& record : records) {
    if (record.camera_name == "cam_0") only_first.push_back(record);
  }
  EXPECT_EQ(run(ids, only_first, sizes), "Camera 'cam_1' has zero observations");
  auto sparse = records;
  for (auto& record : sparse) {
    // Five corners are below the 7 that first intrinsics need, but the records still exist. The
    // message therefore reports 8 frames seen, unlike the case above with no observations at all.
    if (record.camera_name == "cam_1") record.corners.resize(5);
  }
  EXPECT_EQ(run(ids, sparse, sizes),
            "Camera 'cam_1': no frames with >= 7 corners. Had 8 total frames.");
  // Each camera sees the board in different frames only.
  auto disjoint = records;
  // Drops cam_0 from even frames and cam_1 from odd ones: in frame 4 only cam_1 remains, in frame
  // 5 only cam_0. Both cameras keep observations, yet no frame links them.
  std::erase_if(disjoint, [](const CharucoCornersObservation& record) {
    return (record.camera_name == "cam_0") == (record.frame_index % 2 == 0);
  });
  EXPECT_EQ(run(ids, disjoint, sizes),
            "No shared observations between any camera pair. Ensure cameras have overlapping "
            "views of the charuco board. Cameras: ['cam_0', 'cam_1']");

  // Bundle adjustment's own checks.
  auto adjust = [&](std::vector<CharucoCornersObservation> observations) {
    return failure_of(
        [&] { run_ceres_bundle_adjustment(cameras, kBoard, observations, {}, config); });
  };
  EXPECT_EQ(adjust(stranger), "Observation references unknown camera 'cam_9'");
  auto out_of_range = records;
  // The board has 24 corners with ids 0 to 23, so 24 is the first invalid id.
  out_of_range[0].corners[2].corner_id = 24;
  EXPECT_EQ(adjust(out_of_range), "Corner ID 24 out of range [0, 24)");
  auto tiny = records;
  // Three corners is one short of the 4 that bundle adjustment needs per record, so filtering
  // leaves nothing to solve.
  for (auto& record : tiny) record.corners.resize(3);
  EXPECT_EQ(adjust(tiny), "No valid observations after filtering");
}

}  // namespace
}  // namespace quiltra::processing
