/*
 * Checks the board ground plane against known answers: a synthetic board is placed at a chosen
 * pose, and the pose, still window or camera move that comes back is compared with it. The plain
 * tests hand 3D corner tracks or short series straight to single functions, so thresholds, error
 * types and messages can be pinned exactly. The fixture tests start from noisy pixels instead and
 * run the whole alignment, down to the written corner file and the untouched cameras when the
 * board is unusable.
 */
#include "processing/tasks/calibration/ground_plane.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "processing/tasks/calibration/rigid_transforms.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"
#include "runtime/types/numbers.h"
#include "runtime/utilities/npy.h"

namespace quiltra::processing {
namespace {

using runtime::NaN;
using test_rig::kBoard;

// frames × corners × 3 of the board placed by `board_to_world`, shifted along x by `step` mm per
// frame from `moving_from` on.
std::vector<double> board_track(const Transform& board_to_world, int frames, double step = 0.0,
                                int moving_from = 0) {
  // The track is frame-major: the x of corner k in frame f sits at (f * corners + k) * 3, and the
  // tests below index it that way.
  const auto corners = kBoard.corner_positions_board_frame();
  std::vector<double> track;
  for (int f = 0; f < frames; ++f) {
    // The shift at `moving_from` itself is zero, so the first displaced frame is the one after it:
    // with a step of 40 from frame 40 on, frame 41 is the first to be 40 mm away.
    const double shift = f >= moving_from ? step * (f - moving_from) : 0.0;
    for (int k = 0; k < corners.rows(); ++k) {
      const Eigen::Vector4d p =
          board_to_world * Eigen::Vector4d(corners(k, 0), corners(k, 1), 0, 1);
      track.insert(track.end(), {p[0] + shift, p[1], p[2]});
    }
  }
  return track;
}

// `frames` must be the count the track was built with, as the shape is stated here and not derived
// from the vector's size.
ArrayView view(const std::vector<double>& values, int frames) {
  return {values, {frames, kBoard.n_corners(), 3}};
}

TEST(GroundPlane, StillBoardGivesItsPose) {
  const Transform placed = build_transformation_matrix({0.1, -0.2, 0.3}, {100, 200, 50});
  const auto track = board_track(placed, 30);
  // The range is half-open, so 30 still frames give an end of 30, not 29.
  EXPECT_EQ(find_stable_window(view(track, 30)), (std::pair<int, int>{0, 30}));
  // The camera sits 2000 mm along the board's own +z, not the world's, so the normal already
  // points at it and the pose should come back unflipped.
  const std::vector<Eigen::Vector3d> above{
      placed.topLeftCorner<3, 3>() * Eigen::Vector3d(0, 0, 2000) + placed.col(3).head<3>()};
  const auto [rotation, origin] =
      estimate_board_groundplane(view(track, 30), kBoard.corner_positions_board_frame(), above);
  EXPECT_TRUE(origin.isApprox(placed.col(3).head<3>(), 1e-9));
  EXPECT_TRUE(rotation.isApprox(placed.topLeftCorner<3, 3>(), 1e-9));
  // Cameras on the other side flip z (and y), never x.
  const std::vector<Eigen::Vector3d> below{
      placed.topLeftCorner<3, 3>() * Eigen::Vector3d(0, 0, -2000) + placed.col(3).head<3>()};
  const auto flipped = orient_up_toward_cameras(rotation, origin, below);
  EXPECT_TRUE(flipped.col(0).isApprox(rotation.col(0)));
  EXPECT_TRUE(flipped.col(2).isApprox(-rotation.col(2)));
  // Negating y and z together keeps the determinant at +1; negating z alone would give -1, a
  // reflection and not a rotation.
  EXPECT_NEAR(flipped.determinant(), 1.0, 1e-12);
}

TEST(GroundPlane, StillnessThresholdsAndRunChoice) {
  const Transform placed = Transform::Identity();
  // 2.0 mm per frame is motion; 1.99 is stillness.
  EXPECT_THROW(find_stable_window(view(board_track(placed, 20, 2.0), 20)), CharucoStabilityError);
  EXPECT_EQ(find_stable_window(view(board_track(placed, 20, 1.99), 20)),
            (std::pair<int, int>{0, 20}));
  // A still run of 9 frames (0–8), a jump, then a still run of 10 frames (9–18): the 10-frame run.
  auto track = board_track(placed, 19);
  // With 24 corners of three values, 9 * 24 * 3 is the x of corner 0 in frame 9. The stride of 3
  // shifts x only, and by the same 500 mm in every later frame, so the only motion is between
  // frames 8 and 9.
  for (std::size_t i = 9 * 24 * 3; i < track.size(); i += 3) track[i] += 500.0;
  EXPECT_EQ(find_stable_window(view(track, 19)), (std::pair<int, int>{9, 19}));
  try {
    // The run length counts frames, not the steps between them: nine frames have eight steps but
    // are reported as 9, one short of the default minimum of 10.
    find_stable_window(view(board_track(placed, 9), 9));
    FAIL();
  } catch (const CharucoStabilityError& e) {
    EXPECT_STREQ(e.what(), "Longest stable run is 9 frames, need >= 10.");
  }
  try {
    find_stable_window(view(board_track(placed, 1), 1));
    FAIL();
  } catch (const CharucoStabilityError& e) {
    EXPECT_STREQ(e.what(), "Need at least 2 frames to assess stability, got 1.");
  }
  // Only two corners seen in both frames: never still.
  auto sparse = board_track(placed, 12);
  // i / 3 numbers the corners across all frames, and the remainder by 24 gives the corner within
  // its frame. Corners 2 to 23 lose their x, leaving two per frame against the default minimum of
  // three.
  for (std::size_t i = 0; i < sparse.size(); i += 3) {
    if ((i / 3) % 24 >= 2) sparse[i] = NaN;
  }
  EXPECT_THROW(find_stable_window(view(sparse, 12)), CharucoStabilityError);
}

TEST(GroundPlane, KabschNeedsAPlane) {
  ObjectPoints row(4, 3);
  // Four distinct points on the x axis are enough in number, but a turn about that axis leaves
  // them in place, so the rotation is not determined.
  row << 0, 0, 0, 58, 0, 0, 116, 0, 0, 174, 0, 0;
  try {
    fit_board_pose_kabsch(row, row);
    FAIL();
  } catch (const CharucoGeometryError& e) {
    EXPECT_STREQ(e.what(),
                 "The observed charuco corners are collinear; cannot define a 2D board frame.");
  }
  EXPECT_THROW(fit_board_pose_kabsch(row.topRows(2), row.topRows(2)), CharucoGeometryError);
  // Differing row counts are a mistake of the caller, hence ValueError and not one of the board
  // errors.
  EXPECT_THROW(fit_board_pose_kabsch(row, row.topRows(3)), ValueError);
}

TEST(GroundPlane, LinearGapFilling) {
  std::vector<double> series(5 * 3, 0.0);
  const double x[] = {NaN, 1, NaN, 3, NaN};
  for (int f = 0; f < 5; ++f) series[f * 3] = x[f];
  const auto filled = interpolate_trajectory_data(ArrayView{series, {5, 1, 3}});
  // With one marker the x of frame f is at f * 3. Frame 2 lies halfway between 1 and 3 and becomes
  // 2, while frames 0 and 4 have a sample on one side only and repeat it.
  EXPECT_EQ((std::vector<double>{filled[0], filled[3], filled[6], filled[9], filled[12]}),
            (std::vector<double>{1, 1, 2, 3, 3}));
  for (int f = 0; f < 5; ++f) series[f * 3 + 1] = NaN;
  try {
    interpolate_trajectory_data(ArrayView{series, {5, 1, 3}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Marker 0 dim 1 is entirely NaN — cannot interpolate.");
  }
  EXPECT_THROW(interpolate_trajectory_data(ArrayView{series, {5, 1, 3}}, "nearest"), ValueError);
}

TEST(GroundPlane, SplineGapFilling) {
  // x follows a cubic, y a line, z is complete; frames 0, 3, 4 and 7 of 9 are missing.
  std::vector<double> series;
  // The samples left are frames 1, 2, 5, 6 and 8. A cubic spline without extra knots reproduces a
  // cubic and a line exactly, so the inner gaps can be held to 1e-9.
  for (int f = 0; f < 9; ++f) {
    const bool seen = f != 0 && f != 3 && f != 4 && f != 7;
    series.insert(series.end(), {seen ? 0.5 * f * f * f - f : NaN, seen ? 2.0 * f : NaN, 1.0});
  }
  const ArrayView view{series, {9, 1, 3}};
  for (const auto& [method, order] : {std::pair{"cubic", 3}, std::pair{"polynomial", 3}}) {
    SCOPED_TRACE(method);
    const auto filled = interpolate_trajectory_data(view, method, order);
    for (int f : {3, 4, 7}) {
      EXPECT_NEAR(filled[f * 3], 0.5 * f * f * f - f, 1e-9) << f;
      EXPECT_NEAR(filled[f * 3 + 1], 2.0 * f, 1e-9) << f;
    }
    // Frame 0 takes x from frame 1, 0.5 - 1 = -0.5; continuing the cubic would have given 0.
    EXPECT_DOUBLE_EQ(filled[0], series[3]) << "the leading frame holds the first sample";
  }
  // A spline of degree 1 is piecewise linear, so it has to agree with the default method, held
  // ends included.
  const auto spline_1 = interpolate_trajectory_data(view, "polynomial", 1);
  const auto linear = interpolate_trajectory_data(view);
  for (std::size_t i = 0; i < linear.size(); ++i) EXPECT_NEAR(spline_1[i], linear[i], 1e-12) << i;
  EXPECT_THROW(interpolate_trajectory_data(view, "polynomial", 0), ValueError);
  EXPECT_THROW(interpolate_trajectory_data(view, "polynomial", 6), ValueError);
  std::vector<double> three_samples(5 * 3, 1.0);
  // Dropping z in frames 1 and 3 leaves samples at 0, 2 and 4, one fewer than degree 3 needs.
  for (int f : {1, 3}) three_samples[f * 3 + 2] = NaN;
  try {
    interpolate_trajectory_data(ArrayView{three_samples, {5, 1, 3}}, "polynomial", 3);
    FAIL() << "three samples cannot carry a spline of degree 3";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Marker 0 dim 2: A spline of degree 3 needs at least 4 points, got 3");
  }
  const auto cubic = interpolate_trajectory_data(ArrayView{three_samples, {5, 1, 3}}, "cubic");
  EXPECT_DOUBLE_EQ(cubic[1 * 3 + 2], 1.0) << "the cubic lowers its degree to the samples";
}

class BoardGroundPlaneTest : public ::testing::Test {
 protected:
  // The board lies still (frames 0–39) on a tilted floor, then is carried away (40–49).
  void SetUp() override {
    cameras_ = test_rig::camera_ring(4, 1500.0, 1300.0);
    floor_ = build_transformation_matrix({0.05, -0.1, 0.7}, {-150, 80, 950});
    const auto track = board_track(floor_, 50, 40.0, 40);
    pixels_ = Triangulator(cameras_).project(track);
    // A fixed seed repeats the same noise on each run, which keeps the tolerances below from
    // failing by chance.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (double& v : pixels_) v += noise(rng);
    // The process id keeps test processes running at the same time out of each other's folder.
    folder_ =
        std::filesystem::temp_directory_path() / ("quiltra_ground_" + std::to_string(::getpid()));
    // A corner file left behind by an earlier run would defeat the check that a failed alignment
    // writes none.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  ArrayView pixels() const { return {pixels_, {4, 50, kBoard.n_corners(), 2}}; }

  std::vector<CameraModel> cameras_;
  Transform floor_;
  std::vector<double> pixels_;
  std::filesystem::path folder_;
};

TEST_F(BoardGroundPlaneTest, MovesTheWorldOntoTheBoard) {
  // The test does not create the folder, so the call has to do so before it writes.
  const auto result =
      set_charuco_board_as_groundplane(cameras_, pixels(), kBoard, folder_ / "output_data");
  ASSERT_TRUE(result.status.success) << result.status.error.value_or("");
  ASSERT_TRUE(result.ground_plane);
  EXPECT_LT((result.ground_plane->origin - floor_.col(3).head<3>()).norm(), 1.0);

  // Re-triangulated in the new world, the still board lies at z = 0 with corner 0 at the origin
  // and x along increasing corner index.
  const auto array = runtime::load_npy(folder_ / "output_data" / "charuco_3d_xyz.npy");
  EXPECT_EQ(array.shape, (std::vector<std::int64_t>{50, kBoard.n_corners(), 3}));
  const auto values = array.values<double>();
  const auto corners = kBoard.corner_positions_board_frame();
  // Single frames carry triangulation noise; the still frames' mean lies on the board layout.
  for (int k = 0; k < kBoard.n_corners(); ++k) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int f = 0; f < 40; ++f) {
      const Eigen::Vector3d p(values.data() + (f * kBoard.n_corners() + k) * 3);
      EXPECT_LT((p - corners.row(k).transpose()).norm(), 6.0) << "frame " << f << " corner " << k;
      sum += p;
    }
    // Averaging 40 frames shrinks independent noise by about sqrt(40), roughly 6, so the mean is
    // held to 1 mm where a single frame is allowed 6.
    EXPECT_LT((sum / 40.0 - corners.row(k).transpose()).norm(), 1.0) << "corner " << k;
  }
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& camera : result.cameras) mean += camera.extrinsics.world_position();
  EXPECT_GT(mean.z(), 0.0);
}

TEST_F(BoardGroundPlaneTest, UnusableBoardKeepsTheSolvedCameras) {
  // Corner 5 is never seen: its track cannot be filled, so the alignment is skipped, not fatal.
  for (int c = 0; c < 4; ++c) {
    // The layout is cameras × frames × corners × 2, so this clears the x pixel of corner 5 in each
    // frame of every camera.
    for (int f = 0; f < 50; ++f) pixels_[((c * 50 + f) * kBoard.n_corners() + 5) * 2] = NaN;
  }
  const auto result = set_charuco_board_as_groundplane(cameras_, pixels(), kBoard, folder_);
  EXPECT_FALSE(result.status.success);
  // The message is checked as well, so that a failure for some other reason does not pass for this
  // one.
  EXPECT_NE(result.status.error->find("Marker 5 dim 0 is entirely NaN"), std::string::npos);
  EXPECT_FALSE(result.ground_plane);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "charuco_3d_xyz.npy"));
  EXPECT_EQ(result.cameras[1].extrinsics.translation, cameras_[1].extrinsics.translation);

  // A board that never lies still: unaligned as well.
  const auto moving = Triangulator(cameras_).project(board_track(floor_, 20, 30.0));
  // The board moves 30 mm in every frame, far over the 2 mm threshold, and without an output
  // folder only the status is of interest.
  const auto still_not = set_charuco_board_as_groundplane(
      cameras_, ArrayView{moving, {4, 20, kBoard.n_corners(), 2}}, kBoard, std::nullopt);
  EXPECT_FALSE(still_not.status.success);
}

}  // namespace
}  // namespace quiltra::processing
