/*
 * Checks the analytic Jacobians against Ceres's numeric GradientChecker and the pixel model
 * against OpenCV's projectPoints. board_in_view builds the scene that the reprojection tests
 * share, and expect_gradients_match runs the numeric comparison for both costs. Other checks cover
 * points behind the camera, the weights and a rejected input length.
 */
#include "processing/tasks/calibration/ceres_costs.h"

#include <ceres/gradient_checker.h>
#include <ceres/manifold.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

// Parameter blocks of one camera and one board frame; quaternions deliberately not of unit norm.
struct Blocks {
  std::array<double, 4> camera_q;
  std::array<double, 3> camera_t;
  std::array<double, 8> intrinsics{1010.0, 995.0, 641.0, 362.0, -0.08, 0.02, 0.001, -0.0007};
  std::array<double, 4> board_q;
  std::array<double, 3> board_t;

  // Lists the blocks in the order Evaluate reads them. The pointers lead into this object, so it
  // must outlive their use.
  std::array<const double*, 5> pointers() const {
    return {camera_q.data(), camera_t.data(), intrinsics.data(), board_q.data(), board_t.data()};
  }
};

// Puts w first, the stored order of the parameter blocks.
std::array<double, 4> scaled_quaternion(const Eigen::Quaterniond& q, double scale) {
  return {scale * q.w(), scale * q.x(), scale * q.y(), scale * q.z()};
}

// A camera looking at a tilted board about 1.5 m away.
Blocks board_in_view() {
  Blocks b;
  // The scales 1.3 and 0.8 leave the rotations unchanged but bring the normalisation into the
  // Jacobians under test.
  b.camera_q = scaled_quaternion(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized())), 1.3);
  b.camera_t = {40.0, -25.0, 1500.0};
  b.board_q = scaled_quaternion(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(-1, 0.5, 0.2).normalized())), 0.8);
  b.board_t = {-120.0, 60.0, 80.0};
  return b;
}

// Analytic against numeric Jacobians, with the blocks in the solver's raw coordinates.
void expect_gradients_match(const ceres::CostFunction& cost, const double* const* parameters) {
  // Without manifolds the comparison covers all four quaternion coefficients, including the
  // direction that only changes the norm.
  const std::vector<const ceres::Manifold*>* no_manifolds = nullptr;
  const ceres::GradientChecker checker(&cost, no_manifolds, ceres::NumericDiffOptions{});
  ceres::GradientChecker::ProbeResults results;
  EXPECT_TRUE(checker.Probe(parameters, 1e-6, &results)) << results.error_log;
}

TEST(CharucoReprojectionCost, AnalyticJacobiansMatchNumericOnes) {
  const Eigen::Vector3d corner(162.0, 54.0, 0.0);
  const Eigen::Vector2d observed(700.0, 300.0);
  // A weight other than 1 makes a Jacobian that omits it differ from the numeric one.
  const CharucoReprojectionCost cost(observed, corner, 1.7);
  const auto blocks = board_in_view();
  expect_gradients_match(cost, blocks.pointers().data());

  // Through the quaternion manifolds the solver uses as well.
  ceres::QuaternionManifold quaternion;
  // One entry per parameter block, in block order; null means plain Euclidean steps.
  const std::vector<const ceres::Manifold*> manifolds{&quaternion, nullptr, nullptr, &quaternion,
                                                      nullptr};
  const ceres::GradientChecker checker(&cost, &manifolds, ceres::NumericDiffOptions{});
  ceres::GradientChecker::ProbeResults results;
  // QuaternionManifold is meant for unit quaternions, so the scaled ones are normalised first.
  auto unit = board_in_view();
  for (auto* q : {&unit.camera_q, &unit.board_q}) {
    const double n = Eigen::Vector4d(q->data()).norm();
    for (double& v : *q) v /= n;
  }
  EXPECT_TRUE(checker.Probe(unit.pointers().data(), 1e-6, &results)) << results.error_log;
}

TEST(CharucoReprojectionCost, ResidualIsWeightedObservationMinusOpenCvProjection) {
  const auto blocks = board_in_view();
  const Eigen::Vector3d corner(54.0, 108.0, 0.0);
  // OpenCV's projection of the same point, both poses composed.
  const Eigen::Quaterniond qc(blocks.camera_q[0], blocks.camera_q[1], blocks.camera_q[2],
                              blocks.camera_q[3]);
  const Eigen::Quaterniond qb(blocks.board_q[0], blocks.board_q[1], blocks.board_q[2],
                              blocks.board_q[3]);
  const Eigen::Vector3d world = qb.normalized() * corner + Eigen::Vector3d(blocks.board_t.data());
  cv::Mat rotation;
  cv::eigen2cv(Eigen::Matrix3d(qc.normalized().toRotationMatrix()), rotation);
  cv::Mat rvec;
  // projectPoints takes the rotation as a rotation vector, not a matrix.
  cv::Rodrigues(rotation, rvec);
  const cv::Vec3d tvec(blocks.camera_t[0], blocks.camera_t[1], blocks.camera_t[2]);
  const auto& k = blocks.intrinsics;
  const cv::Matx33d camera_matrix(k[0], 0, k[2], 0, k[1], k[3], 0, 0, 1);
  // OpenCV reads four values as k1, k2, p1, p2, the same order as in the intrinsics block.
  const std::vector<double> dist{k[4], k[5], k[6], k[7]};
  std::vector<cv::Point2d> projected;
  cv::projectPoints(std::vector<cv::Point3d>{{world.x(), world.y(), world.z()}}, rvec, tvec,
                    camera_matrix, dist, projected);

  // The offset (3, -4) from the projection gives residuals (6, -8) at weight 2 and an unweighted
  // distance of 5.
  const Eigen::Vector2d observed(projected[0].x + 3.0, projected[0].y - 4.0);
  const CharucoReprojectionCost cost(observed, corner, 2.0);
  double residuals[2];
  ASSERT_TRUE(cost.Evaluate(blocks.pointers().data(), residuals, nullptr));
  EXPECT_NEAR(residuals[0], 6.0, 1e-6);
  EXPECT_NEAR(residuals[1], -8.0, 1e-6);
  const auto p = blocks.pointers();
  EXPECT_NEAR(charuco_reprojection_error_px(p[0], p[1], p[2], p[3], p[4], corner, observed), 5.0,
              1e-6);
}

TEST(CharucoReprojectionCost, PointsBehindTheCameraArePushedInFront) {
  auto blocks = board_in_view();
  // The corner's world position is at most about 210 mm from the origin (54 from the corner, 156
  // from board_t), so the depth stays below -1280 whatever the rotations.
  blocks.camera_t[2] = -1500.0;  // the board now lies behind the camera
  const Eigen::Vector3d corner(54.0, 0.0, 0.0);
  const CharucoReprojectionCost cost({640.0, 360.0}, corner);
  double residuals[2];
  double camera_t_jacobian[6];
  // Only the camera translation is requested, so the null entries are exercised too.
  double* jacobians[5] = {nullptr, camera_t_jacobian, nullptr, nullptr, nullptr};
  ASSERT_TRUE(cost.Evaluate(blocks.pointers().data(), residuals, jacobians));
  EXPECT_GT(residuals[0], BEHIND_CAMERA_RESIDUAL_PX);
  EXPECT_EQ(residuals[0], residuals[1]);
  // Moving the camera backwards (larger depth) lowers the residual.
  EXPECT_EQ(camera_t_jacobian[2], -1.0);
  // Indices 2 and 5 are the Z column of the row-major 2×3 block; each is minus the default weight
  // of 1.
  EXPECT_EQ(camera_t_jacobian[5], -1.0);
  // The residual is linear in depth in this branch, and small numeric steps from here stay behind
  // the camera.
  expect_gradients_match(cost, blocks.pointers().data());
  const auto p = blocks.pointers();
  EXPECT_EQ(charuco_reprojection_error_px(p[0], p[1], p[2], p[3], p[4], corner, {640.0, 360.0}),
            BEHIND_CAMERA_ERROR_PX);
}

TEST(IntrinsicsPriorCost, PullsTowardTheFirstValues) {
  const std::array<double, 8> first{1000, 1000, 640, 360, 0, 0, 0, 0};
  const IntrinsicsPriorCost cost(first, 0.5);
  const std::array<double, 8> current{1010, 990, 640, 361, 0.1, 0, 0, 0};
  const double* parameters[] = {current.data()};
  double residuals[8];
  ASSERT_TRUE(cost.Evaluate(parameters, residuals, nullptr));
  // 0.5 × (1010 − 1000) = 5 and 0.5 × (990 − 1000) = −5, so the sign shows which way a value has
  // drifted.
  EXPECT_DOUBLE_EQ(residuals[0], 5.0);
  EXPECT_DOUBLE_EQ(residuals[1], -5.0);
  EXPECT_DOUBLE_EQ(residuals[4], 0.05);
  expect_gradients_match(cost, parameters);

  const std::array<double, 7> short_list{};
  try {
    IntrinsicsPriorCost bad(short_list);
    // Reached only when the constructor does not throw.
    FAIL() << "accepted 7 values";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Expected shape (8,), got (7,)");
  }
}

}  // namespace
}  // namespace quiltra::processing
