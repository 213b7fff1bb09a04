/*
 * Checks the camera value types against small cases worked out by hand. The pose tests build
 * extrinsics from a quaternion or a Rodrigues vector and compare the derived rotation, camera
 * centre and orientation with a known quarter turn, while the intrinsics tests send values through
 * the parameter, matrix and distortion forms. The last test joins both halves in one projection.
 * Error cases compare the whole message text, so rewording a ValueError in these types breaks
 * them.
 */
#include "processing/tasks/calibration/camera_model.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

TEST(CameraExtrinsics, IdentityPoseSitsAtTheOrigin) {
  const auto e = CameraExtrinsics::identity();
  EXPECT_TRUE(e.rotation_matrix().isIdentity());
  EXPECT_TRUE(e.world_position().isZero());
  EXPECT_TRUE(e.world_orientation().isIdentity());
}

TEST(CameraExtrinsics, QuarterTurnAboutZWithTranslation) {
  const double half = std::numbers::pi / 4.0;
  // A quaternion holds half the rotation angle: 90 degrees gives cos 45° = sin 45° ≈ 0.7071, so q
  // ≈ (0.7071, 0, 0, 0.7071) about z.
  const std::vector<double> q{std::cos(half), 0.0, 0.0, std::sin(half)};
  const std::vector<double> t{100.0, 0.0, 0.0};
  const auto e = CameraExtrinsics::from_values(q, t);
  Eigen::Matrix3d r;
  r << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_TRUE(e.rotation_matrix().isApprox(r, 1e-12));
  // Rᵀ·(100, 0, 0) is (0, -100, 0), so the camera centre lies at (0, 100, 0), not at the
  // translation or its negative.
  EXPECT_TRUE(e.world_position().isApprox(-r.transpose() * Eigen::Vector3d(100, 0, 0), 1e-12));
  EXPECT_TRUE(e.world_orientation().isApprox(r.transpose(), 1e-12));

  const Eigen::Vector3d rvec = e.rodrigues_vector();
  // The round trip is compared as matrices because the quaternion may come back with the opposite
  // sign and still be the same rotation.
  const auto back = CameraExtrinsics::from_rodrigues(std::vector<double>(rvec.data(), rvec.data() + 3), t);
  EXPECT_TRUE(back.rotation_matrix().isApprox(r, 1e-12));
  EXPECT_EQ(back.translation, e.translation);
  // The pose matrix is [R | t] and maps the camera centre to the origin.
  EXPECT_TRUE((e.pose_matrix() * e.world_position().homogeneous()).isZero(1e-9));
}

TEST(CameraExtrinsics, RefusesWrongShapesAndZeroQuaternions) {
  const std::vector<double> five{1, 0, 0, 0, 0};
  const std::vector<double> three{0, 0, 0};
  try {
    CameraExtrinsics::from_values(five, three);
    // Reached only when the call above did not throw, so a missing refusal fails the test.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Quaternion must have shape (4,), got (5,)");
  }
  try {
    CameraExtrinsics::from_values(std::vector<double>{1, 0, 0, 0}, five);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Translation must have shape (3,), got (5,)");
  }
  // A zero quaternion is stored, and fails only when R is needed.
  const auto zero = CameraExtrinsics::from_values(std::vector<double>{0, 0, 0, 0}, three);
  EXPECT_THROW(zero.rotation_matrix(), ValueError);
  // Not normalised at construction, normalised for R.
  const auto scaled = CameraExtrinsics::from_values(std::vector<double>{2, 0, 0, 0}, three);
  EXPECT_EQ(scaled.quaternion_wxyz[0], 2.0);
  EXPECT_TRUE(scaled.rotation_matrix().isIdentity(1e-15));
}

TEST(CameraIntrinsics, ConversionsFollowOpenCvOrder) {
  // Each value differs from the others, so two swapped entries in a conversion cannot go
  // unnoticed.
  const CameraIntrinsics in{.fx = 900, .fy = 910, .cx = 320, .cy = 240, .k1 = -0.1, .k2 = 0.02,
                            .p1 = 0.001, .p2 = -0.002};
  const auto params = in.to_param_array();
  EXPECT_EQ(params, (std::array<double, 8>{900, 910, 320, 240, -0.1, 0.02, 0.001, -0.002}));
  const auto back = CameraIntrinsics::from_param_array(params);
  EXPECT_EQ(back.to_param_array(), params);
  EXPECT_EQ(in.to_dist_coeffs_5(), (std::array<double, 5>{-0.1, 0.02, 0.001, -0.002, 0.0}));
  Eigen::Matrix3d k;
  k << 900, 0, 320, 0, 910, 240, 0, 0, 1;
  EXPECT_EQ(in.to_camera_matrix(), k);

  try {
    CameraIntrinsics::from_param_array(std::vector<double>(7, 0.0));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Expected shape (8,), got (7,)");
  }

  const auto naive = CameraIntrinsics::from_image_size(641, 480);
  // The odd width shows that the centre is not rounded by an integer division: 641 / 2 must stay
  // 320.5.
  EXPECT_EQ(naive.to_param_array(), (std::array<double, 8>{641, 641, 320.5, 240, 0, 0, 0, 0}));

  const std::vector<double> m{800, 0, 300, 0, 810, 200, 0, 0, 1};
  const auto two = CameraIntrinsics::from_camera_matrix_and_dist(m, 3, 3, std::vector<double>{0.1, 0.2});
  EXPECT_EQ(two.to_param_array(), (std::array<double, 8>{800, 810, 300, 200, 0.1, 0.2, 0, 0}));
  try {
    CameraIntrinsics::from_camera_matrix_and_dist(std::vector<double>(6, 0.0), 2, 3, {});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "camera_matrix shape (2, 3), expected (3, 3)");
  }
}

TEST(CameraModel, ProjectionMatrixMapsWorldPointsToPixels) {
  CameraModel camera;
  camera.id = "cam_0";
  camera.image_size = {640, 480};
  camera.intrinsics = {.fx = 500, .fy = 500, .cx = 320, .cy = 240};
  camera.extrinsics = CameraExtrinsics::from_values(std::vector<double>{1, 0, 0, 0},
                                                    std::vector<double>{0, 0, 1000});
  const Eigen::Vector3d h = camera.projection_matrix() * Eigen::Vector4d(100, -50, 0, 1);
  // At a depth of 1000 mm the point is 0.1 right of and 0.05 above the axis, which gives pixel
  // (320 + 50, 240 - 25) = (370, 215).
  EXPECT_NEAR(h[0] / h[2], 320 + 500 * 0.1, 1e-12);
  EXPECT_NEAR(h[1] / h[2], 240 - 500 * 0.05, 1e-12);

  const std::string text = camera.to_string();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(text.rfind("CameraModel:", 0), 0u);
  EXPECT_NE(text.find("640 x 480 pixels"), std::string::npos);
  EXPECT_NE(text.find("500.000000"), std::string::npos);
}

}  // namespace
}  // namespace quiltra::processing
