/*
 * Measures how well the data fix each camera, from the Jacobian of a Ceres problem at its current
 * parameter values, so it belongs after the solve. The Jacobian becomes normal equations, the
 * board placements are eliminated from them, and the inverse of what remains is the covariance of
 * the free camera parameters. Focal lengths are judged from that covariance first, then poses, and
 * the first one that is too uncertain throws. Column bookkeeping ties the steps together: the
 * order in which blocks are handed to Ceres decides which covariance entries belong to which
 * camera.
 */
#include "processing/tasks/calibration/focal_certainty.h"

#include <ceres/crs_matrix.h>
#include <ceres/manifold.h>
#include <fmt/format.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <map>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

auto& focal_certainty_logger = runtime::get_logger("processing.calibration.focal_certainty");

using Matrix = Eigen::MatrixXd;

// Inverse of a symmetric positive semi-definite matrix through its eigenvalues, after scaling it
// to a unit diagonal (pixels, millimetres and radians differ by orders of magnitude). A
// placement's directions the data leave free (a board seen by few corners) carry no information
// about the cameras and are dropped; a camera direction they leave free gets an enormous variance,
// so an undetermined focal length shows.
Matrix inverse_of(const Matrix& h, bool drop_free_directions) {
  // Each parameter is scaled by 1/sqrt of its diagonal entry: an entry of 4e6 gives 1/2000, and
  // the scaled diagonal is 1. A zero entry keeps scale 1 to avoid dividing by zero.
  Eigen::VectorXd scale = h.diagonal().cwiseMax(0.0).cwiseSqrt();
  for (Eigen::Index i = 0; i < scale.size(); ++i) scale[i] = scale[i] > 0.0 ? 1.0 / scale[i] : 1.0;
  // Averaging with the transpose removes rounding asymmetry, since the eigen solver reads just one
  // triangle.
  const Matrix scaled = scale.asDiagonal() * (0.5 * (h + h.transpose())) * scale.asDiagonal();
  const Eigen::SelfAdjointEigenSolver<Matrix> eigen(scaled);
  const Eigen::VectorXd& values = eigen.eigenvalues();
  constexpr double kFloor = 1e-12;  // of the unit diagonal
  Eigen::VectorXd inverse(values.size());
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    // Eigenvalues at or below the floor, including slightly negative ones from rounding, count as
    // free. They contribute 0 when dropped and 1e12 otherwise, which makes any focal length that
    // depends on them fail its limit.
    inverse[i] = values[i] > kFloor ? 1.0 / values[i] : (drop_free_directions ? 0.0 : 1.0 / kFloor);
  }
  // With D the scaling, H⁻¹ = D·(D·H·D)⁻¹·D, so the same factors are applied again here, not their
  // inverses.
  return scale.asDiagonal() * eigen.eigenvectors() * inverse.asDiagonal() *
         eigen.eigenvectors().transpose() * scale.asDiagonal();
}

}  // namespace

void require_determined_focal_lengths(ceres::Problem& problem,
                                      std::span<double* const> camera_blocks,
                                      std::span<const std::vector<double*>> placements,
                                      std::span<const FocalLengthBlock> focal_lengths,
                                      std::span<const ceres::ResidualBlockId> residual_blocks,
                                      std::span<const CameraPoseBlock> poses) {
  // Columns: the cameras' free tangent parameters, then each placement's.
  ceres::Problem::EvaluateOptions evaluate;
  evaluate.residual_blocks.assign(residual_blocks.begin(), residual_blocks.end());
  std::map<const double*, int> first_column;
  int n_camera_columns = 0;
  for (double* block : camera_blocks) {
    // Blocks that are absent or held constant get no column. The column count must advance in the
    // same order as parameter_blocks and by tangent size: a quaternion on its manifold stores 4
    // values but takes 3 columns.
    if (!problem.HasParameterBlock(block) || problem.IsParameterBlockConstant(block)) continue;
    first_column[block] = n_camera_columns;
    n_camera_columns += problem.ParameterBlockTangentSize(block);
    evaluate.parameter_blocks.push_back(block);
  }
  std::vector<int> placement_of_column;  // beyond the cameras' columns
  for (std::size_t p = 0; p < placements.size(); ++p) {
    for (double* block : placements[p]) {
      if (!problem.HasParameterBlock(block) || problem.IsParameterBlockConstant(block)) continue;
      evaluate.parameter_blocks.push_back(block);
      // One entry per tangent column: two placements with 3 rotation and 3 translation columns
      // each give six 0s, then six 1s.
      placement_of_column.insert(placement_of_column.end(),
                                 problem.ParameterBlockTangentSize(block), static_cast<int>(p));
    }
  }
  double cost = 0.0;
  ceres::CRSMatrix jacobian;
  problem.Evaluate(evaluate, &cost, nullptr, nullptr, &jacobian);
  const int dof = jacobian.num_rows - jacobian.num_cols;
  // Ceres's cost is half the sum of squares, hence the factor 2. With 500 rows, 100 columns and a
  // cost of 50 the variance is 100 / 400 = 0.25. Without spare rows it cannot be estimated and
  // stays 1.
  const double variance = dof > 0 ? 2.0 * cost / dof : 1.0;

  // Normal equations split into cameras (c) and placements (p): H_cc, and per placement its
  // H_pp and H_pc; a residual row touches at most one placement.
  struct PlacementBlock {
    std::vector<int> columns;
    Matrix pp, pc;
  };
  std::vector<PlacementBlock> blocks(placements.size());
  for (int column = 0; column < static_cast<int>(placement_of_column.size()); ++column) {
    // Columns are added in ascending order, which the binary searches below depend on.
    blocks[placement_of_column[column]].columns.push_back(n_camera_columns + column);
  }
  for (auto& block : blocks) {
    block.pp = Matrix::Zero(block.columns.size(), block.columns.size());
    block.pc = Matrix::Zero(block.columns.size(), n_camera_columns);
  }
  Matrix cc = Matrix::Zero(n_camera_columns, n_camera_columns);
  for (int row = 0; row < jacobian.num_rows; ++row) {
    const int begin = jacobian.rows[row];
    const int end = jacobian.rows[row + 1];
    for (int a = begin; a < end; ++a) {
      const int ca = jacobian.cols[a];
      for (int b = begin; b < end; ++b) {
        const int cb = jacobian.cols[b];
        const double value = jacobian.values[a] * jacobian.values[b];
        if (ca < n_camera_columns) {
          if (cb < n_camera_columns) cc(ca, cb) += value;
          // The camera-placement product is stored once, from the placement's side, as pc; its
          // transpose serves for the other half.
          continue;
        }
        // The block is chosen by ca alone, and cb is then looked up in the same block. If a
        // residual touched two placements, cb would not be found there and the index would be
        // wrong.
        auto& block = blocks[placement_of_column[ca - n_camera_columns]];
        const auto ia = std::lower_bound(block.columns.begin(), block.columns.end(), ca) -
                        block.columns.begin();
        if (cb < n_camera_columns) {
          block.pc(ia, cb) += value;
        } else {
          const auto ib = std::lower_bound(block.columns.begin(), block.columns.end(), cb) -
                          block.columns.begin();
          block.pp(ia, ib) += value;
        }
      }
    }
  }
  // The cameras' information once every placement is marginalised out.
  Matrix reduced = cc;
  for (const auto& block : blocks) {
    if (block.columns.empty()) continue;
    // Schur complement, one placement at a time because placements share no residuals. With single
    // numbers cc = 10, pc = 4 and pp = 2 it leaves 10 − 4·4/2 = 2: the information the cameras
    // keep once the placement may move freely.
    reduced -= block.pc.transpose() * inverse_of(block.pp, true) * block.pc;
  }
  const Matrix camera_covariance = variance * inverse_of(reduced, false);
  for (const auto& focal : focal_lengths) {
    const auto column = first_column.find(focal.block);
    if (column == first_column.end()) continue;  // held constant
    const int ambient = problem.ParameterBlockSize(focal.block);
    const int tangent = problem.ParameterBlockTangentSize(focal.block);
    // Ambient covariance of the block = J · tangent covariance · Jᵀ (J the manifold's Jacobian).
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> lift =
        Matrix::Identity(ambient, tangent);
    if (const ceres::Manifold* manifold = problem.GetManifold(focal.block)) {
      // Ceres writes this Jacobian row by row, so lift has to be row-major. Without a manifold it
      // stays the identity.
      manifold->PlusJacobian(focal.block, lift.data());
    }
    const Matrix block_covariance =
        lift * camera_covariance.block(column->second, column->second, tangent, tangent) *
        lift.transpose();
    // Rounding can leave a tiny negative variance, which would turn the square root into NaN.
    const double deviation = std::sqrt(std::max(0.0, block_covariance(focal.index, focal.index)));
    const double value = focal.block[focal.index];
    focal_certainty_logger.info("Camera '{}': focal length {:.1f} ± {:.2f} px", focal.camera_id,
                                value, deviation);
    // Written as a negated <= so that NaN fails too. With the 0.01 limit a focal length of 1000 px
    // may deviate by 10 px: 8 passes, 12 throws.
    if (!(deviation <= kMaxFocalUncertainty * std::abs(value))) {
      throw RuntimeError(fmt::format(
          "Calibration failed: the board views do not determine the focal length of camera '{}' "
          "({:.1f} ± {:.1f} px, more than {:.0f} %). Record the board tilted toward each camera "
          "at several angles and distances.",
          focal.camera_id, value, deviation, 100.0 * kMaxFocalUncertainty));
    }
  }

  for (const auto& pose : poses) {
    // Tangent columns of the pose's free blocks; a constant block contributes none.
    std::vector<int> columns;
    const auto rotation_column = first_column.find(pose.quaternion);
    const auto translation_column = first_column.find(pose.translation);
    if (rotation_column != first_column.end()) {
      // Rotation columns go first; the top-left 3 × 3 corner and the order of the Jacobian columns
      // below rely on it.
      for (int i = 0; i < 3; ++i) columns.push_back(rotation_column->second + i);
    }
    if (translation_column != first_column.end()) {
      for (int i = 0; i < 3; ++i) columns.push_back(translation_column->second + i);
    }
    if (columns.empty()) continue;
    Matrix covariance(columns.size(), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      for (std::size_t j = 0; j < columns.size(); ++j) {
        // The cross terms between rotation and translation are copied as well, since the camera
        // centre depends on both and their errors can partly cancel.
        covariance(i, j) = camera_covariance(columns[i], columns[j]);
      }
    }
    // The rotation's angle is twice the quaternion manifold's tangent step.
    double rotation_deg = 0.0;
    if (rotation_column != first_column.end()) {
      const Eigen::SelfAdjointEigenSolver<Matrix> eigen(covariance.topLeftCorner(3, 3));
      // The largest eigenvalue is the variance about the least certain axis. A tangent deviation
      // of 0.001 rad becomes 0.002 rad, about 0.115°, which is within the 0.2° limit.
      rotation_deg = 2.0 * std::sqrt(std::max(0.0, eigen.eigenvalues().maxCoeff())) * 180.0 / M_PI;
    }
    // The camera centre -Rᵀt, differentiated along each free tangent direction.
    const auto centre = [&](const double* quaternion) {
      const Eigen::Quaterniond q(quaternion[0], quaternion[1], quaternion[2], quaternion[3]);
      return Eigen::Vector3d(-(q.normalized().toRotationMatrix().transpose() *
                               Eigen::Map<const Eigen::Vector3d>(pose.translation)));
    };
    Matrix jacobian(3, columns.size());
    int column = 0;
    if (rotation_column != first_column.end()) {
      const ceres::Manifold* manifold = problem.GetManifold(const_cast<double*>(pose.quaternion));
      constexpr double kStep = 1e-7;
      for (int i = 0; i < 3; ++i, ++column) {
        double delta[3] = {0.0, 0.0, 0.0};
        delta[i] = kStep;
        double moved[4];
        if (manifold != nullptr) {
          // The step is written to a separate array, so the solved quaternion stays untouched. For
          // a camera 2000 mm from the origin it moves the centre by up to 2 · 1e-7 · 2000 = 0.0004
          // mm, far above double rounding.
          manifold->Plus(pose.quaternion, delta, moved);
        } else {
          std::copy(pose.quaternion, pose.quaternion + 4, moved);
          moved[i + 1] += kStep;
        }
        jacobian.col(column) = (centre(moved) - centre(pose.quaternion)) / kStep;
      }
    }
    if (translation_column != first_column.end()) {
      const Eigen::Quaterniond q(pose.quaternion[0], pose.quaternion[1], pose.quaternion[2],
                                 pose.quaternion[3]);
      // The centre is linear in the translation, so its derivative is exactly -Rᵀ. These columns
      // start at 3, or at 0 when the rotation is held constant.
      jacobian.middleCols(column, 3) = -q.normalized().toRotationMatrix().transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Matrix> centre_eigen(jacobian * covariance *
                                                             jacobian.transpose());
    const double position_mm = std::sqrt(std::max(0.0, centre_eigen.eigenvalues().maxCoeff()));
    focal_certainty_logger.info(
        "Camera '{}': pose certain to {:.3f} deg and {:.2f} mm at {:.0f} mm", pose.camera_id,
        rotation_deg, position_mm, pose.viewing_distance_mm);
    // NaN fails here as well. At a viewing distance of 2000 mm the position may deviate by 0.005 ·
    // 2000 = 10 mm; a distance left at 0 refuses any positive deviation.
    if (!(rotation_deg <= kMaxRotationUncertaintyDeg) ||
        !(position_mm <= kMaxPositionUncertainty * pose.viewing_distance_mm)) {
      throw RuntimeError(fmt::format(
          "Calibration failed: the board views do not determine the pose of camera '{}' "
          "(rotation ± {:.2f}°, position ± {:.1f} mm at {:.0f} mm; at most {:.2f}° and {:.1f} %). "
          "Record the board tilted toward each camera at several angles and distances, or free "
          "fewer intrinsics.",
          pose.camera_id, rotation_deg, position_mm, pose.viewing_distance_mm,
          kMaxRotationUncertaintyDeg, 100.0 * kMaxPositionUncertainty));
    }
  }
}

}  // namespace quiltra::processing
