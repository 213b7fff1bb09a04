/*
 * Tests the pose, the transform and the calibration row, from rendered images as well as from
 * hand-placed keypoints. The rendered cases run the whole path: draw a board at a known pose,
 * detect it, solve for the pose and project the corners back. The hand-placed cases pin down which
 * corners count and how rows and ids are laid out. The transform is compared with SciPy, so that
 * test needs a Python with NumPy and SciPy.
 */
#include "runtime/types/numbers.h"
#include "tracking/detectors/charuco/charuco_corners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/errors.h"
#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/detectors/charuco/rendered_board.h"
#include "tracking/test_support/python_oracle.h"

namespace quiltra::tracking {
namespace {

namespace rb = rendered_board;
using runtime::NaN;

// The default board's point set with the given corners found at (10 id, 100 + id).
Keypoints default_board_points(const std::vector<int>& found) {
  // The detector is created only for its point names. They begin with the corners in id order,
  // which is why row id below is corner id.
  const auto detector = CharucoDetector::create(std::make_shared<CharucoDetectorConfig>(), CpuSession::create());
  Keypoints points = Keypoints::empty(detector->point_names());
  for (const int id : found) {
    points.xyz().row(id) << 10.0 * id, 100.0 + id, 0.0;
    points.visibility()(id) = 1.0;
  }
  return points;
}

// Gives the angle of the rotation that leads from a to b, the length of the rotation vector of
// Raᵀ·Rb. Subtracting the vectors would mislead near a half turn: 179° and −179° about one axis
// are 2° apart, yet their vectors differ by 358°.
double angle_between_deg(const cv::Vec3d& a, const cv::Vec3d& b) {
  cv::Matx33d ra;
  cv::Matx33d rb_;
  cv::Rodrigues(a, ra);
  cv::Rodrigues(b, rb_);
  cv::Vec3d difference;
  cv::Rodrigues(ra.t() * rb_, difference);
  return cv::norm(difference) * 180.0 / CV_PI;
}

// One rendered view: the board to use, its rotation about each axis in degrees and its distance in
// millimetres. The name becomes part of the test's name.
struct PoseCase {
  std::string name;
  bool large_board;
  double about_x_deg, about_y_deg, about_z_deg, distance_mm;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }


class BoardPoseOfRenderedViews : public ::testing::TestWithParam<PoseCase> {};

TEST_P(BoardPoseOfRenderedViews, RecoversTheRenderedPose) {
  const auto& c = GetParam();
  const auto board = c.large_board ? CharucoBoardDefinition::create_test_data_7x5()
                                   : CharucoBoardDefinition::create_letter_size_5x3();
  const cv::Size size{1920, 1080};
  const auto camera = rb::camera_matrix(1400, size);
  rb::BoardView view;
  view.rvec = rb::rotation(c.about_x_deg, c.about_y_deg, c.about_z_deg);
  view.tvec = rb::centred(board, view.rvec, c.distance_mm);
  // Blur and noise keep the detected corners from being exact, so the checks below use tolerances.
  view.blur_sigma_px = 1.0;
  view.noise_sigma = 2.0;
  const auto rendered = rb::render(board, size, camera, view);
  const auto detector = CharucoDetector::create(std::make_shared<CharucoDetectorConfig>(board), CpuSession::create());
  const Keypoints points = detector->detect(rendered.image, nullptr);

  const std::vector<double> no_distortion(5, 0.0);
  const auto pose = compute_board_pose(points, board, camera, no_distortion);
  ASSERT_TRUE(pose.has_value());
  EXPECT_LT(angle_between_deg(cv::Vec3d(pose->rvec), view.rvec), 1.0);
  // One percent of the distance: 9 mm for the view at 900 mm.
  EXPECT_LT(cv::norm(cv::Vec3d(pose->tvec) - view.tvec), 0.01 * c.distance_mm);

  // Board corners carried into the camera frame land where the camera saw them.
  const auto in_camera = transform_to_camera_coordinates(board.corner_positions_board_frame(), pose->rvec, pose->tvec);
  for (int k = 0; k < board.n_corners(); ++k) {
    // Pinhole projection written out, u = fx · x / z + cx. It can be compared with the rendered
    // corners directly because no distortion is involved.
    const double u = camera(0, 0) * in_camera(k, 0) / in_camera(k, 2) + camera(0, 2);
    const double v = camera(1, 1) * in_camera(k, 1) / in_camera(k, 2) + camera(1, 2);
    EXPECT_LT(std::hypot(u - rendered.corners[k].x, v - rendered.corners[k].y), 0.5);
  }
}

// The last view turns the board by 100° about z, so a corner's id no longer follows its place in
// the image from left to right and top to bottom.
INSTANTIATE_TEST_SUITE_P(
    SeveralViews, BoardPoseOfRenderedViews,
    ::testing::Values(PoseCase{"Frontal5x3", false, 0, 0, 0, 900},
                      PoseCase{"Tilted5x3", false, 30, -25, 15, 1100},
                      PoseCase{"Tilted7x5", true, -35, 20, 100, 1500}),
    [](const auto& info) { return info.param.name; });

TEST(BoardPose, NeedsSixCornersWithNonZeroVisibility) {
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  const std::vector<double> no_distortion;
  const auto camera = rb::camera_matrix(1000, {640, 480});
  // Five corners are one short of the minimum.
  EXPECT_FALSE(compute_board_pose(default_board_points({0, 1, 2, 3, 4}), board, camera, no_distortion));
  EXPECT_FALSE(compute_board_pose(default_board_points({}), board, camera, no_distortion));
  Keypoints six_but_one_unseen = default_board_points({0, 1, 2, 3, 4, 5});
  // The corner keeps its name and position; its zero visibility alone brings the count down to
  // five.
  six_but_one_unseen.visibility()(5) = 0.0;
  EXPECT_FALSE(compute_board_pose(six_but_one_unseen, board, camera, no_distortion));

  // Six corners of a view the camera can see: a pose.
  Keypoints six = Keypoints::empty(default_board_points({}).names());
  const cv::Vec3d rvec = rb::rotation(10, 5, 0);
  const cv::Vec3d tvec = rb::centred(board, rvec, 600);
  std::vector<cv::Point2d> projected;
  const auto corners = board.corner_positions_board_frame();
  std::vector<cv::Point3d> object;
  for (int k = 0; k < board.n_corners(); ++k) object.emplace_back(corners(k, 0), corners(k, 1), 0);
  cv::projectPoints(object, rvec, tvec, camera, cv::noArray(), projected);
  // Ids 3 and 6 are left out, so object and image points match only if they are paired by id and
  // not by position. The ids span both rows of corners, and visibility 0.5 shows that any non-zero
  // value is enough.
  for (int id : {0, 1, 2, 4, 5, 7}) {
    six.xyz().row(id) << projected[id].x, projected[id].y, 0.0;
    six.visibility()(id) = 0.5;
  }
  const auto pose = compute_board_pose(six, board, camera, no_distortion);
  ASSERT_TRUE(pose);
  EXPECT_LT(cv::norm(cv::Vec3d(pose->tvec) - tvec), 1.0);
  // Three is not a coefficient count that OpenCV accepts; its exception must arrive as
  // RuntimeError.
  EXPECT_THROW(compute_board_pose(six, board, camera, std::vector<double>(3, 0.0)), RuntimeError);
}

TEST(BoardPose, TransformMatchesScipyRotation) {
  Eigen::MatrixXd points(3, 3);
  // The origin shows the translation alone, the second point adds rotation within the board
  // plane's x axis, and the third lies off the plane.
  points << 0, 0, 0, 54, 0, 0, 12.5, -40, 3;
  const cv::Vec3f rvec(0.3f, -1.2f, 2.0f);
  const cv::Vec3f tvec(10.0f, -20.0f, 900.0f);
  const auto ours = transform_to_camera_coordinates(points, rvec, tvec);
  // The script passes the rotation vector through float32 first, since cv::Vec3f has already
  // rounded 0.3 and −1.2 in the same way.
  const auto expected = test_support::parse_numbers(test_support::run_python(R"(
import numpy as np
from scipy.spatial.transform import Rotation
p = np.array([[0, 0, 0], [54, 0, 0], [12.5, -40, 3]], dtype=float)
r = Rotation.from_rotvec(np.array([0.3, -1.2, 2.0], dtype=np.float32).astype(float))
out = r.apply(p) + np.array([10.0, -20.0, 900.0])
print(" ".join(repr(float(v)) for v in out.ravel()))
)"));
  ASSERT_EQ(expected.size(), 9u);
  // The results are floats, whose spacing near 900 is about 0.00006, so 0.001 leaves room for
  // rounding.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(ours(i / 3, i % 3), expected[i], 1e-3);

  try {
    transform_to_camera_coordinates(Eigen::MatrixXd(4, 2), rvec, tvec);
    FAIL() << "no ValueError";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Expected points shape (N, 3), got (4, 2)");
  }
}

TEST(AniposeCameraRow, NoCornerGivesEveryIdAndAllNaN) {
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  const auto row = to_anipose_camera_row(default_board_points({}), board, 42);
  EXPECT_EQ(row.framenum, (std::array<std::int64_t, 2>{0, 42}));
  EXPECT_EQ(row.ids, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(row.corners.rows(), 8);
  ASSERT_EQ(row.filled.rows(), 8);
  EXPECT_TRUE(row.corners.array().isNaN().all());
  EXPECT_TRUE(row.filled.array().isNaN().all());
}

TEST(AniposeCameraRow, DetectedCornersInAscendingIdOrder) {
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  // The ids are given out of order on purpose. Corner 2 lies at (20, 102) and corner 5 at (50,
  // 105).
  Keypoints points = default_board_points({5, 2, 6});
  points.visibility()(6) = 0.0;  // not counted
  const auto row = to_anipose_camera_row(points, board, 7);
  EXPECT_EQ(row.framenum, (std::array<std::int64_t, 2>{0, 7}));
  EXPECT_EQ(row.ids, (std::vector<std::int64_t>{2, 5}));
  ASSERT_EQ(row.corners.rows(), 2);
  EXPECT_EQ(row.corners(0, 0), 20.0);
  EXPECT_EQ(row.corners(0, 1), 102.0);
  EXPECT_EQ(row.corners(1, 0), 50.0);
  // filled is indexed by corner id and corners by position: corner 5 is row 5 here but row 1
  // above.
  EXPECT_EQ(row.filled(5, 1), 105.0);
  EXPECT_EQ(row.filled(2, 0), 20.0);
  EXPECT_TRUE(std::isnan(row.filled(6, 0)) && std::isnan(row.filled(0, 0)));

  // Points of another detector, or with a missing x, count as not detected.
  Keypoints foreign({"CharucoCorner-1", "ArucoMarkerCorner-0-0"}, Eigen::MatrixXd::Constant(2, 3, NaN),
                    Eigen::VectorXd::Ones(2));
  // Corner 1 has its name and visibility 1 but a NaN x, and the other corners have no name at all,
  // so the fallback with all 8 ids applies.
  const auto none = to_anipose_camera_row(foreign, board, 0);
  EXPECT_EQ(none.ids.size(), 8u);
}

}  // namespace
}  // namespace quiltra::tracking
