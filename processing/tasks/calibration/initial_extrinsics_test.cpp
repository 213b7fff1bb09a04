/*
 * Checks the path from board corners to first camera poses on synthetic data with known answers.
 * The board tests cover the corner template, the corner counts needed for points and for poses,
 * the geometry cache and the JSON form of corner records. The rig test runs the chain in its
 * required order: poses are estimated per row, rows are merged by frame, a pose table is built
 * from the frames, and extrinsics come from the table. The last test feeds small hand-made inputs
 * to the merging, statistics, sampling and transform helpers, so the expected numbers can be
 * worked out by hand.
 */
#include "processing/tasks/calibration/initial_extrinsics.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <random>

#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"
#include "runtime/errors.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using runtime::NaN;

TEST(BoardObservations, TemplateScatteringAndPoseThresholds) {
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto object = get_object_points(board);
  EXPECT_EQ(object->rows(), 8);
  // Corners run along x first with a 54 mm pitch and four to a row, so index 3 lies at 3 × 54 =
  // 162 and index 4 starts the second row.
  EXPECT_EQ(object->row(3), Eigen::RowVector3d(162, 0, 0));
  EXPECT_EQ(object->row(4), Eigen::RowVector3d(0, 54, 0));
  EXPECT_EQ(object->row(7), Eigen::RowVector3d(162, 54, 0));
  EXPECT_EQ(get_object_points(board), object);  // cached

  const std::vector<int> ids{0, 2, 2};
  const PixelList corners{{1, 2}, {3, 4}, {5, 6}};
  const auto filled = fill_points(board, corners, ids);
  EXPECT_EQ(filled[0], Eigen::Vector2d(1, 2));
  EXPECT_EQ(filled[2], Eigen::Vector2d(5, 6));  // a repeated id keeps the last corner
  EXPECT_TRUE(std::isnan(filled[1].x()));
  // Ids without corners fill nothing: the result is NaN throughout, although ids 0 and 2 are
  // named.
  for (const auto& p : fill_points(board, {}, ids)) EXPECT_TRUE(std::isnan(p.x()));

  // 5 corners: calibration points but no pose; 6: both; none detected: neither.
  const auto cameras = test_rig::camera_ring(1);
  auto rows = test_rig::synthetic_rows(test_rig::camera_ring(2), board, 3, 0.0, 0.0, 7)[0];
  for (int keep : {5, 6}) {
    auto row = rows[0];
    row.corners.resize(keep);
    row.ids.resize(keep);
    std::vector<CharucoSolverRow> one{row};
    EXPECT_EQ(get_all_calibration_points(board, one).object_points.size(), 1u);
    EXPECT_EQ(estimate_pose_points(board, cameras[0], row.corners, row.ids).has_value(), keep == 6);
  }
  // All eight ids are listed, yet the row must count as undetected: the corners decide, not the
  // length of the id list.
  CharucoSolverRow nothing;
  nothing.corners = get_empty_detection(board);
  for (int k = 0; k < 8; ++k) nothing.ids.push_back(k);
  std::vector<CharucoSolverRow> empty_rows{nothing};
  EXPECT_TRUE(get_all_calibration_points(board, empty_rows).object_points.empty());
  EXPECT_FALSE(estimate_pose_points(board, cameras[0], nothing.corners, nothing.ids));
}

TEST(BoardObservations, CacheEvictsTheLeastRecentlyUsedGeometry) {
  const auto first = get_object_points(tracking::CharucoBoardDefinition(5, 3, 54.0));
  // This compares the returned pointers, not the matrices, so a rebuilt geometry with equal
  // contents still counts as different.
  EXPECT_NE(get_object_points(tracking::CharucoBoardDefinition(5, 3, 55.0)), first);
  // With the 55 mm board these make nine other geometries since the first was last requested, so
  // the check below holds only while the cache keeps at most nine.
  for (int i = 0; i < 8; ++i) get_object_points(tracking::CharucoBoardDefinition(6, 4, 10.0 + i));
  EXPECT_NE(get_object_points(tracking::CharucoBoardDefinition(5, 3, 54.0)), first);
}

TEST(BoardObservations, CornerRecordsAsJson) {
  CharucoCornersObservation observation{
      "cam_0", 4, {CornerObservation::create(2, std::vector<double>{1.5, 2.0})}};
  const nlohmann::ordered_json json = observation;
  EXPECT_EQ(
      json.dump(),
      R"({"camera_name":"cam_0","frame_index":4,"corners":[{"corner_id":2,"pixel_xy":[1.5,2.0]}]})");
  const auto back = json.get<CharucoCornersObservation>();
  EXPECT_EQ(back.corner_ids(), std::vector<int>{2});
  EXPECT_EQ(back.corners[0].pixel_xy, (std::array<double, 2>{1.5, 2.0}));
  // Caught by hand because the message is checked too; FAIL covers the case where nothing is
  // thrown.
  try {
    CornerObservation::create(0, std::vector<double>{1, 2, 3});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "pixel_xy must have shape (2,), got (3,)");
  }
  // An unknown key must be refused, not ignored.
  auto extra = json;
  extra["note"] = 1;
  EXPECT_THROW(extra.get<CharucoCornersObservation>(), ValueError);
  const CharucoCornersObservation none{"c", 0, {}};
  EXPECT_EQ(none.n_corners(), 0);
}

TEST(InitialExtrinsics, RecoversTheRigUpToTheRootFrame) {
  const auto cameras = test_rig::camera_ring(4, 2500.0, 1200.0);
  const auto board = tracking::CharucoBoardDefinition(7, 5, 58.0);
  auto rows = test_rig::synthetic_rows(cameras, board, 60, 0.5, 0.1, 11);
  std::vector<std::string> ids;
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    ids.push_back(cameras[c].id);
    // Writes the poses into the rows, so it has to run before merge_rows, whose frames hold their
    // own rows and would miss later changes.
    estimate_pose_rows(board, cameras[c], rows[c]);
  }
  const auto merged = merge_rows(rows, ids);
  ASSERT_EQ(merged.size(), 60u);
  const auto [points, observations] = extract_points(merged, board, ids, 2);
  EXPECT_EQ(observations.object_points.rows(), points.n_points);
  EXPECT_GT(points.n_points, 1000);
  const auto table = extract_roration_translation_vectors(merged, ids);
  const auto connections = get_connections(table, ids);
  EXPECT_EQ(connections.at({"cam_0", "cam_1"}), connections.at({"cam_1", "cam_0"}));
  const auto [rvecs, tvecs] = get_initial_extrinsics(table, ids);

  // Relative poses to camera 0 match the truth whatever camera became the world.
  const Transform estimated_0 = build_transformation_matrix(rvecs[0], tvecs[0]);
  for (std::size_t c = 1; c < cameras.size(); ++c) {
    Transform truth = Transform::Identity();
    truth.topRows<3>() = cameras[c].extrinsics.pose_matrix();
    Transform truth_0 = Transform::Identity();
    truth_0.topRows<3>() = cameras[0].extrinsics.pose_matrix();
    // World to camera c after camera 0 to world gives camera 0 to camera c. The choice of world
    // cancels, which makes this comparable with the estimate built the same way below.
    const Transform expected = truth * truth_0.inverse();
    const Transform got = build_transformation_matrix(rvecs[c], tvecs[c]) * estimated_0.inverse();
    // The transpose undoes the expected rotation, so the angle left over is the error and is zero
    // for a perfect match.
    const Eigen::AngleAxisd rotation_error(
        Eigen::Matrix3d(expected.topLeftCorner<3, 3>().transpose() * got.topLeftCorner<3, 3>()));
    EXPECT_LT(rotation_error.angle() * 180.0 / M_PI, 0.5) << "camera " << c;
    // Both fourth columns end in 1, so the difference is purely the translation error, in mm.
    EXPECT_LT((expected.col(3) - got.col(3)).norm(), 15.0) << "camera " << c;
  }
}

TEST(SolverData, MergingSamplingAndStatistics) {
  CharucoSolverRow a;
  a.frame_number = 5;
  CharucoSolverRow b = a;
  b.frame_number = 2;
  CharucoSolverRow replaced = a;
  replaced.ids = {42};
  // Camera x has frame 5 twice and the later row wins. Frames come out in ascending order, so
  // frame 2, seen only by y, is first.
  const auto merged = merge_rows({{a, replaced}, {b}}, {"x", "y"});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].begin()->first, "y");
  EXPECT_EQ(merged[1].at("x").ids, std::vector<int>{42});
  EXPECT_THROW(merge_rows({{a}}, {"x", "y"}), ValueError);

  // The distinct values 3, 7, 9 get ranks 0, 1, 2, and equal ids share a rank.
  EXPECT_EQ(remap_ids({7, 7, 3, 9}), (std::vector<int>{1, 1, 0, 2}));

  // Two cameras sharing 11 points with mean errors 1 … 11, a third sharing 10 with camera 0.
  std::vector<double> errors(3 * 11 * 2, NaN);
  for (int p = 0; p < 11; ++p) {
    // Camera 0 errs along x and camera 1 along y, both by p + 1, so the mean of the two error
    // lengths is p + 1 as well.
    errors[(0 * 11 + p) * 2] = p + 1.0;
    errors[(0 * 11 + p) * 2 + 1] = 0.0;
    errors[(1 * 11 + p) * 2] = 0.0;
    errors[(1 * 11 + p) * 2 + 1] = p + 1.0;
    if (p < 10) {
      errors[(2 * 11 + p) * 2] = p + 1.0;
      errors[(2 * 11 + p) * 2 + 1] = 0.0;
    }
  }
  const auto statistics = get_error_dict(errors, 3);
  ASSERT_EQ(statistics.count({0, 1}), 1u);
  // Ten shared points equal the default min_points and are still left out: a pair needs more than
  // the minimum.
  EXPECT_EQ(statistics.count({0, 2}), 0u);
  EXPECT_EQ(statistics.at({0, 1}).first, 11);
  // Percentiles interpolate linearly between the 11 sorted values: 0.15 × 10 = 1.5 falls halfway
  // between 2 and 3, and 0.75 × 10 = 7.5 halfway between 8 and 9.
  EXPECT_DOUBLE_EQ(statistics.at({0, 1}).second[0], 2.5);
  EXPECT_DOUBLE_EQ(statistics.at({0, 1}).second[1], 8.5);

  // 300 points shared by cameras 0 and 1; the first 120 also seen by camera 2.
  ImagePoints points{3, 300, std::vector<double>(3 * 300 * 2, NaN)};
  BoardObservations board;
  board.object_points = ObjectPoints::Zero(300, 3);
  board.corner_ids.assign(300, 0);
  board.rotation_vectors.assign(3 * 300 * 3, 0.0);
  board.translation_vectors.assign(3 * 300 * 3, 0.0);
  for (int p = 0; p < 300; ++p) {
    for (int c = 0; c < 3; ++c) {
      if (c < 2 || p < 120) points.xy[(c * 300 + p) * 2] = points.xy[(c * 300 + p) * 2 + 1] = p;
    }
    // Each id equals its point's index, so the sampled board still tells which original points
    // were picked.
    board.corner_ids[p] = p;
  }
  std::mt19937_64 rng(1);
  // Asking for more than a pair shares takes all it has; cameras 0 and 1 share all 300.
  EXPECT_EQ(resample_points(points, board, 1000, rng).first.n_points, 300);
  const auto [sample, sample_board] = resample_points(points, board, 100, rng);
  // Every pair takes 100 of the 120 points seen by all three cameras, never a two-camera point.
  EXPECT_GE(sample.n_points, 100);
  // The three pairs may pick different hundreds, so the union can exceed 100 but not the 120
  // candidates.
  EXPECT_LE(sample.n_points, 120);
  for (int id : sample_board.corner_ids) EXPECT_LT(id, 120);

  const ObjectPoints p = (ObjectPoints(1, 3) << 10, 20, 30).finished();
  const ObjectPoints r = (ObjectPoints(1, 3) << 0.1, -0.2, 0.3).finished();
  const ObjectPoints t = (ObjectPoints(1, 3) << 1, 2, 3).finished();
  // The same motion as a 4 × 4 matrix serves as reference; the trailing 1 makes the translation
  // apply.
  const Eigen::Vector4d expected =
      build_transformation_matrix(r.row(0).transpose(), t.row(0).transpose()) *
      Eigen::Vector4d(10, 20, 30, 1);
  EXPECT_TRUE(transform_points(p, r, t).row(0).transpose().isApprox(expected.head<3>(), 1e-12));
}

}  // namespace
}  // namespace quiltra::processing
