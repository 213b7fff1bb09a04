/*
 * Calibrates a camera rig from ChArUco solver rows: starting intrinsics and board poses per
 * camera, then starting extrinsics from shared frames, then bundle adjustment on resampled
 * corners. The early passes move free 3D points tied softly to the board, and the final passes
 * move whole rigid boards. Both kinds work on the same packed camera parameters, which are written
 * back into the camera models after each pass, so every evaluation sees the latest cameras. The
 * caller's random generator is shared by the sampling and the choice of starting poses, so results
 * depend on its state and on the order of calls.
 */
#include "processing/tasks/calibration/default_solver.h"

#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <fmt/format.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>

#include "processing/tasks/calibration/camera_id_resolution.h"
#include "processing/tasks/calibration/focal_certainty.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

auto& default_solver_logger = runtime::get_logger("processing.calibration.default_solver");

using runtime::NaN;
// A point this close to (or behind) a camera's centre plane cannot be projected; its residual
// pushes it in front instead of rewarding the optimiser for moving it behind the camera.
constexpr double kMinDepthMm = 1e-6;
// This is the size of the residual at the depth limit. It grows by one for each millimetre further
// back: at depth -50 both components are about 150, so the slope always points towards the front
// of the camera.
constexpr double kBehindResidualPx = 100.0;
// Final passes on the rigid board, and their inlier bound in multiples of the median error.
constexpr int kRigidPasses = 2;
constexpr double kInlierMedianMultiple = 3.0;

// Takes its argument by value because it erases and sorts. NaN entries are dropped first, since
// they would break the ordering that sort needs: {4, NaN, 1, 2} gives 2, and {1, 2, 4, 10} gives
// 3.
double nan_median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return NaN;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// Observation minus the projection of camera-frame point p through one focal length and k1.
template <class T>
void project_residual(const T* camera, const T* p, double u, double v, double cx, double cy,
                      T* residual) {
  // This test must come before the divisions by p[2], which would otherwise blow up or mirror the
  // point through the camera centre.
  if (p[2] <= T(kMinDepthMm)) {
    residual[0] = T(kBehindResidualPx) + (T(kMinDepthMm) - p[2]);
    residual[1] = residual[0];
    return;
  }
  const T x = p[0] / p[2];
  const T y = p[1] / p[2];
  // Only the k1 term is modelled. With x = 0.5, y = 0, k1 = -0.1 the factor is 0.975; a focal
  // length of 1000 and cx = 640 then project to 0.5 * 1000 * 0.975 + 640 = 1127.5.
  const T distortion = T(1.0) + camera[7] * (x * x + y * y);
  residual[0] = T(u) - (camera[6] * x * distortion + T(cx));
  residual[1] = T(v) - (camera[6] * y * distortion + T(cy));
}

// A free world point seen by a camera (rotation, translation, focal length, k1).
struct ReprojectionCost {
  ReprojectionCost(double u, double v, double cx, double cy) : u(u), v(v), cx(cx), cy(cy) {}

  template <class T>
  bool operator()(const T* camera, const T* point, T* residual) const {
    // The camera block holds the axis-angle rotation at 0 to 2, the translation at 3 to 5, the
    // focal length at 6 and k1 at 7, the order written by pack_camera_params.
    T p[3];
    ceres::AngleAxisRotatePoint(camera, point, p);
    for (int i = 0; i < 3; ++i) p[i] += camera[3 + i];
    project_residual(camera, p, u, v, cx, cy, residual);
    return true;
  }

  static ceres::CostFunction* Create(double u, double v, double cx, double cy) {
    // The sizes are the residual count followed by each parameter block, in the order of
    // operator()'s arguments. AddResidualBlock must receive its pointers in that same order. The
    // returned cost function owns the functor.
    return new ceres::AutoDiffCostFunction<ReprojectionCost, 2, PARAMS_PER_CAMERA, 3>(
        new ReprojectionCost(u, v, cx, cy));
  }

  double u, v, cx, cy;
};

// A board corner at its rigid placement, R_b·O + t_b, seen by a camera.
struct BoardCornerReprojectionCost {
  BoardCornerReprojectionCost(double u, double v, double cx, double cy,
                              const Eigen::Vector3d& object)
      : u(u), v(v), cx(cx), cy(cy), object(object) {}

  // The corner's board coordinates are constants here; only the camera and the shared board pose
  // can move. An error in one corner therefore pulls on the whole placement, not on a point of its
  // own.
  template <class T>
  bool operator()(const T* camera, const T* board_rotation, const T* board_translation,
                  T* residual) const {
    const T o[3] = {T(object[0]), T(object[1]), T(object[2])};
    T world[3];
    // Two transforms follow each other: board to world with the placement, then world to camera
    // with the camera block.
    ceres::AngleAxisRotatePoint(board_rotation, o, world);
    for (int i = 0; i < 3; ++i) world[i] += board_translation[i];
    T p[3];
    ceres::AngleAxisRotatePoint(camera, world, p);
    for (int i = 0; i < 3; ++i) p[i] += camera[3 + i];
    project_residual(camera, p, u, v, cx, cy, residual);
    return true;
  }

  static ceres::CostFunction* Create(double u, double v, double cx, double cy,
                                     const Eigen::Vector3d& object) {
    return new ceres::AutoDiffCostFunction<BoardCornerReprojectionCost, 2, PARAMS_PER_CAMERA, 3, 3>(
        new BoardCornerReprojectionCost(u, v, cx, cy, object));
  }

  double u, v, cx, cy;
  Eigen::Vector3d object;
};

// 2·(X − (R_b·O + t_b)) / s: ties a point to its rigid board placement.
struct BoardCost {
  BoardCost(const Eigen::Vector3d& object, double scale) : object(object), scale(scale) {}

  template <class T>
  bool operator()(const T* point, const T* board_rotation, const T* board_translation,
                  T* residual) const {
    const T o[3] = {T(object[0]), T(object[1]), T(object[2])};
    T moved[3];
    ceres::AngleAxisRotatePoint(board_rotation, o, moved);
    for (int i = 0; i < 3; ++i) {
      // Dividing by the scale makes the tie relative to the board's size. A point 3 mm off its
      // place on a board with scale 30 gives 2 * 3 / 30 = 0.2, which is weighed directly against
      // reprojection residuals in pixels.
      residual[i] = T(2.0) * (point[i] - (moved[i] + board_translation[i])) / T(scale);
    }
    return true;
  }

  static ceres::CostFunction* Create(const Eigen::Vector3d& object, double scale) {
    return new ceres::AutoDiffCostFunction<BoardCost, 3, 3, 3, 3>(new BoardCost(object, scale));
  }

  Eigen::Vector3d object;
  double scale;
};

// Later code indexes the image points by camera position, so a count that differs from the camera
// list must stop here.
void require_camera_axis(const std::vector<CameraModel>& cameras, const ImagePoints& points) {
  if (points.n_cameras != static_cast<int>(cameras.size())) {
    throw ValueError(
        fmt::format("First dim should equal number of cameras ({}), but shape is ({}, {}, 2)",
                    cameras.size(), points.n_cameras, points.n_points));
  }
}

Transform world_to_camera(const CameraModel& camera) {
  // Starting from the identity supplies the last row 0 0 0 1, which the inverse and the products
  // in bundle_adjust rely on.
  Transform t = Transform::Identity();
  t.topRows<3>() = camera.extrinsics.pose_matrix();
  return t;
}

ImagePoints subset(const ImagePoints& points, const std::vector<std::int64_t>& indices) {
  return subset_points(points, indices);
}

}  // namespace

// Flattens a camera into the eight values the cost functors read. fx and fy are merged into their
// mean, so 1000 and 1010 become 1005. The principal point is left out: the residuals take it as a
// constant and it does not change during adjustment.
CameraParams pack_camera_params(const CameraModel& camera) {
  const Eigen::Vector3d r = camera.extrinsics.rodrigues_vector();
  const auto& t = camera.extrinsics.translation;
  return {r[0],
          r[1],
          r[2],
          t[0],
          t[1],
          t[2],
          (camera.intrinsics.fx + camera.intrinsics.fy) / 2.0,
          camera.intrinsics.k1};
}

// Reverses pack_camera_params. The one focal length goes to both axes, and the distortion terms
// the residuals do not model are set to zero so that the stored camera matches what was optimised.
void apply_camera_params(CameraModel& camera, const CameraParams& params) {
  camera.extrinsics = CameraExtrinsics::from_rodrigues(std::span(params.data(), 3),
                                                       std::span(params.data() + 3, 3));
  camera.intrinsics.fx = params[6];
  camera.intrinsics.fy = params[6];
  camera.intrinsics.k1 = params[7];
  camera.intrinsics.k2 = 0.0;
  camera.intrinsics.p1 = 0.0;
  camera.intrinsics.p2 = 0.0;
}

// The vectors are matched to cameras by position. Both lengths are checked before the first write,
// so a mismatch leaves the cameras unchanged.
void apply_extrinsics(std::vector<CameraModel>& cameras, const std::vector<Eigen::Vector3d>& rvecs,
                      const std::vector<Eigen::Vector3d>& tvecs) {
  if (rvecs.size() != cameras.size() || tvecs.size() != cameras.size()) {
    throw ValueError(fmt::format("extrinsics length mismatch: cameras={}, rvecs={}, tvecs={}",
                                 cameras.size(), rvecs.size(), tvecs.size()));
  }
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    cameras[c].extrinsics = CameraExtrinsics::from_rodrigues(std::span(rvecs[c].data(), 3),
                                                             std::span(tvecs[c].data(), 3));
  }
}

// Returns x, y, z per point in one flat vector, so point p starts at 3 * p. Callers test the first
// coordinate for NaN to recognise a point that could not be triangulated.
std::vector<double> triangulate(const std::vector<CameraModel>& cameras, const ImagePoints& points,
                                bool use_outlier_rejection) {
  require_camera_axis(cameras, points);
  TriangulationConfig config;
  config.use_outlier_rejection = use_outlier_rejection;
  const Triangulator triangulator(cameras);
  return triangulator
      .triangulate(ArrayView{points.xy, {points.n_cameras, points.n_points, 2}}, config)
      .points_3d;
}

std::vector<double> mean_reprojection_errors(const std::vector<CameraModel>& cameras,
                                             const std::vector<double>& points_3d,
                                             const ImagePoints& points) {
  if (static_cast<std::int64_t>(points_3d.size()) != 3 * points.n_points) {
    throw ValueError(fmt::format("2D/3D shape mismatch: 2D=({}, {}, 2), 3D=({}, 3)",
                                 points.n_cameras, points.n_points, points_3d.size() / 3));
  }
  return Triangulator(cameras).mean_reprojection_error(points_3d, points.xy);
}

// Triangulates with the current cameras and reduces the per-point errors to one number. Points
// with a NaN error are left out of both the mean and the median, and the result is NaN when none
// remain.
double average_error(const std::vector<CameraModel>& cameras, const ImagePoints& points,
                     bool median) {
  const auto errors = mean_reprojection_errors(cameras, triangulate(cameras, points), points);
  if (median) return nan_median(errors);
  double sum = 0.0;
  int count = 0;
  for (double e : errors) {
    if (!std::isnan(e)) {
      sum += e;
      ++count;
    }
  }
  return count > 0 ? sum / count : NaN;
}

// Moves the world frame onto the reference camera, using R = R_c * R_0^T and t = t_c - R * t_0.
// The relative poses between cameras stay the same. With no rotations, t_0 = (10, 0, 0) and t_c =
// (25, 0, 0) give (15, 0, 0), and the reference itself ends at zero.
void pin_camera_to_origin_in_place(std::vector<CameraModel>& cameras, std::size_t reference) {
  // An index past the end, including any index into an empty list, leaves the cameras as they are.
  if (reference >= cameras.size()) return;
  // The reference pose is copied before the loop, because the loop overwrites that camera's
  // extrinsics too.
  const Eigen::Matrix3d r0 = cameras[reference].extrinsics.rotation_matrix();
  const Eigen::Vector3d t0 = cameras[reference].extrinsics.translation_vector();
  for (auto& camera : cameras) {
    const Eigen::Matrix3d r = camera.extrinsics.rotation_matrix() * r0.transpose();
    const Eigen::Vector3d t = camera.extrinsics.translation_vector() - r * t0;
    const Eigen::Quaterniond q(r);
    camera.extrinsics = CameraExtrinsics{{q.w(), q.x(), q.y(), q.z()}, {t[0], t[1], t[2]}};
  }
}

void pin_camera_zero_to_origin(std::vector<CameraModel>& cameras) {
  pin_camera_to_origin_in_place(cameras, 0);
}

void BundleAdjustmentOptions::validate() const {
  auto positive = [](double value, std::string_view name) {
    // Written as a negated comparison so that NaN is rejected as well as zero and negative values.
    if (!(value > 0.0)) throw ValueError(fmt::format("{} must be > 0, got {}", name, value));
  };
  positive(damping_start, "damping_start");
  positive(damping_end, "damping_end");
  positive(ftol, "ftol");
  positive(error_threshold, "error_threshold");
  positive(num_iterations, "num_iterations");
  positive(max_nfev, "max_nfev");
  positive(num_samples_per_iteration, "num_samples_per_iteration");
  positive(num_samples_full, "num_samples_full");
}

// Runs one optimisation pass: triangulates starting points, picks a starting pose per board
// placement, builds the residuals for the chosen tie, solves, and writes the parameters back into
// the cameras. The refined points and board poses are discarded; the next evaluation triangulates
// afresh.
void bundle_adjust(std::vector<CameraModel>& cameras, const ImagePoints& points,
                   const BoardObservations& board, double ftol, int max_nfev, std::mt19937_64& rng,
                   BoardTie tie, bool require_focal_lengths) {
  require_camera_axis(cameras, points);
  const int n_cams = static_cast<int>(cameras.size());
  const std::int64_t n = points.n_points;
  // Without points the max_element below would return the end iterator, which must not be
  // dereferenced.
  if (n == 0) throw ValueError("Bundle adjustment needs at least one point");
  const auto placement = remap_ids(board.corner_ids);
  // Placement indices start at 0, so the largest plus one sizes the arrays: indices 0, 0, 1, 2
  // mean three placements.
  const int n_placements = *std::max_element(placement.begin(), placement.end()) + 1;

  // The problem keeps raw pointers into this vector and the point and board arrays. They are
  // therefore filled to their final size before the first residual block is added and must not be
  // resized until the results have been read.
  std::vector<CameraParams> camera_params;
  for (const auto& camera : cameras) camera_params.push_back(pack_camera_params(camera));
  std::vector<double> point_params = triangulate(cameras, points);
  std::vector<double> board_rotations(3 * n_placements, 0.0);
  std::vector<double> board_translations(3 * n_placements, 0.0);
  std::vector<bool> started(n_placements, false);
  std::vector<bool> posed(n_placements, false);
  for (std::int64_t p = 0; p < n; ++p) {
    const int b = placement[p];
    // The first point of a placement decides its starting pose. started records that it was tried,
    // posed that a pose was found.
    if (started[b]) continue;
    started[b] = true;
    std::vector<int> observing;
    for (int c = 0; c < n_cams; ++c) {
      // A camera can supply the starting pose only if it saw this corner and also has a board pose
      // for it; the pose arrays hold NaN otherwise.
      if (points.seen(c, p) && !std::isnan(board.rotation_vectors[(c * n + p) * 3]))
        observing.push_back(c);
    }
    if (observing.empty()) continue;
    // The distribution's bounds are inclusive, hence size() - 1, which needs the check for an
    // empty list above.
    const int c =
        observing[std::uniform_int_distribution<std::size_t>(0, observing.size() - 1)(rng)];
    const double* r = &board.rotation_vectors[(c * n + p) * 3];
    const double* t = &board.translation_vectors[(c * n + p) * 3];
    // The stored pose maps board to camera; putting the inverse of world-to-camera in front turns
    // it into board to world, the frame the residuals use.
    const Transform board_to_world =
        world_to_camera(cameras[c]).inverse() *
        build_transformation_matrix({r[0], r[1], r[2]}, {t[0], t[1], t[2]});
    const auto [rvec, tvec] = get_rtvec(board_to_world);
    std::copy_n(rvec.data(), 3, &board_rotations[3 * b]);
    std::copy_n(tvec.data(), 3, &board_translations[3 * b]);
    posed[b] = true;
  }

  ceres::Problem problem;
  if (tie == BoardTie::kRigid) {
    // A placement with three or more triangulated corners starts where the current cameras put
    // them; the board pose seen by one camera was estimated with that camera's first intrinsics.
    std::vector<std::vector<std::int64_t>> members(n_placements);
    for (std::int64_t p = 0; p < n; ++p) {
      if (!std::isnan(point_params[3 * p])) members[placement[p]].push_back(p);
    }
    for (int b = 0; b < n_placements; ++b) {
      // Fewer than three points cannot fix a rotation, so such a placement keeps the pose from the
      // single camera, if it has one.
      if (members[b].size() < 3) continue;
      Eigen::Matrix3Xd from(3, members[b].size());
      Eigen::Matrix3Xd to(3, members[b].size());
      for (std::size_t i = 0; i < members[b].size(); ++i) {
        from.col(i) = board.object_points.row(members[b][i]).transpose();
        to.col(i) = Eigen::Vector3d::Map(&point_params[3 * members[b][i]]);
      }
      // The last argument turns scaling off: the fit may rotate and shift the board but not change
      // its square size.
      const Transform fitted = Eigen::umeyama(from, to, false);
      // A fit that is not finite is dropped, keeping the earlier starting pose instead of feeding
      // NaN to the solver.
      if (!fitted.allFinite()) continue;
      const auto [rvec, tvec] = get_rtvec(fitted);
      std::copy_n(rvec.data(), 3, &board_rotations[3 * b]);
      std::copy_n(tvec.data(), 3, &board_translations[3 * b]);
      posed[b] = true;
    }
    for (int c = 0; c < n_cams; ++c) {
      for (std::int64_t p = 0; p < n; ++p) {
        const int b = placement[p];
        // Triangulation is not required here, because the corner's position comes from the board
        // pose. A corner seen by one camera still contributes as long as its placement has a pose.
        if (!points.seen(c, p) || !posed[b]) continue;
        problem.AddResidualBlock(
            BoardCornerReprojectionCost::Create(points.x(c, p), points.y(c, p),
                                                cameras[c].intrinsics.cx, cameras[c].intrinsics.cy,
                                                board.object_points.row(p).transpose()),
            nullptr, camera_params[c].data(), &board_rotations[3 * b], &board_translations[3 * b]);
      }
    }
  } else {
    // The scale is the smallest positive coordinate among the board corners: (30, 30, 0) and (60,
    // 30, 0) give 30. Zeros are passed over because they would end up as a divisor in BoardCost.
    double scale = std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < board.object_points.size(); ++i) {
      const double v = board.object_points.data()[i];
      if (v > 0.0) scale = std::min(scale, v);
    }
    // With no positive coordinate the scale would stay infinite and turn the tie residuals to
    // zero, so 1 is used.
    if (!std::isfinite(scale)) scale = 1.0;
    for (int c = 0; c < n_cams; ++c) {
      for (std::int64_t p = 0; p < n; ++p) {
        // Points without a triangulated start are skipped, since a NaN parameter would make the
        // residual evaluation fail.
        if (!points.seen(c, p) || std::isnan(point_params[3 * p])) continue;
        problem.AddResidualBlock(
            ReprojectionCost::Create(points.x(c, p), points.y(c, p), cameras[c].intrinsics.cx,
                                     cameras[c].intrinsics.cy),
            nullptr, camera_params[c].data(), &point_params[3 * p]);
      }
    }
    // Each triangulated point gets one tie however many cameras saw it, so the pull of the image
    // grows with the number of views while the pull of the board does not.
    for (std::int64_t p = 0; p < n; ++p) {
      if (std::isnan(point_params[3 * p])) continue;
      problem.AddResidualBlock(BoardCost::Create(board.object_points.row(p).transpose(), scale),
                               nullptr, &point_params[3 * p], &board_rotations[3 * placement[p]],
                               &board_translations[3 * placement[p]]);
    }
  }
  if (problem.NumResidualBlocks() == 0) {
    throw ValueError("Bundle adjustment has no observed corner to work with");
  }
  ceres::Solver::Options options;
  // The Schur complement eliminates the many small blocks first, leaving a much smaller system to
  // solve.
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  options.function_tolerance = ftol;
  options.parameter_tolerance = 1e-8;
  options.gradient_tolerance = 1e-8;
  options.max_num_iterations = max_nfev;
  options.num_threads = 1;
  ceres::Solver::Summary summary;
  // The solver updates the parameter arrays in place, so camera_params holds the refined values
  // from here on.
  ceres::Solve(options, &problem, &summary);
  default_solver_logger.debug("Bundle adjustment pass: {}", summary.BriefReport());
  if (require_focal_lengths) {
    // Camera 0's pose fixes the world frame the pass leaves free.
    if (problem.HasParameterBlock(camera_params[0].data())) {
      problem.SetManifold(camera_params[0].data(),
                          new ceres::SubsetManifold(PARAMS_PER_CAMERA, {0, 1, 2, 3, 4, 5}));
    }
    std::vector<double*> camera_blocks;
    std::vector<FocalLengthBlock> focal_lengths;
    for (int c = 0; c < n_cams; ++c) {
      camera_blocks.push_back(camera_params[c].data());
      // Index 6 is the focal length's place in the packed parameters.
      focal_lengths.push_back({cameras[c].id, camera_params[c].data(), 6});
    }
    std::vector<std::vector<double*>> placements;
    for (int b = 0; b < n_placements; ++b) {
      placements.push_back({&board_rotations[3 * b], &board_translations[3 * b]});
    }
    // The check runs before the cameras are written, so an exception from it leaves them as they
    // were before this pass.
    require_determined_focal_lengths(problem, camera_blocks, placements, focal_lengths);
  }
  for (int c = 0; c < n_cams; ++c) apply_camera_params(cameras[c], camera_params[c]);
}

// Alternates between measuring the current cameras and adjusting them on the corners that fit
// well. The inlier limit shrinks from pass to pass, so poor starting poses do not throw away good
// corners early. Two rigid passes finish the work, and the returned error is measured afterwards.
double iterative_bundle_adjustment(std::vector<CameraModel>& cameras, const ImagePoints& points,
                                   const BoardObservations& board,
                                   const BundleAdjustmentOptions& options, std::mt19937_64& rng) {
  options.validate();
  require_camera_axis(cameras, points);
  std::vector<std::string> ids;
  for (const auto& camera : cameras) ids.push_back(camera.id);

  // One sample together with its errors under the cameras of that moment. The indices of errors
  // match the sample's points, so the two must be kept together.
  struct Evaluation {
    ImagePoints points;
    BoardObservations board;
    std::vector<double> errors;  // per-point mean error
    double median = NaN;
    double upper = 0.0;
    double lower = 0.0;
    bool has_statistics = false;
  };
  // Draws a fresh sample and measures it with the cameras as they are now. Since cameras is
  // captured by reference, calling this after a pass shows that pass's effect.
  auto evaluate = [&](int n_samples) {
    auto [sample, sample_board] = resample_points(points, board, n_samples, rng);
    Evaluation e{std::move(sample), std::move(sample_board), {}, NaN, 0.0, 0.0, false};
    const auto points_3d = triangulate(cameras, e.points);
    e.errors = mean_reprojection_errors(cameras, points_3d, e.points);
    e.median = nan_median(e.errors);
    const auto signed_errors =
        Triangulator(cameras).signed_reprojection_error(points_3d, e.points.xy);
    const auto statistics = get_error_dict(signed_errors, e.points.n_cameras);
    e.has_statistics = !statistics.empty();
    for (const auto& [pair, entry] : statistics) {
      // The bounds are the largest over all pairs, so the worst pair sets them: (0.4, 1.1) and
      // (0.6, 2.0) give lower 0.6 and upper 2.0.
      e.lower = std::max(e.lower, entry.second[0]);
      e.upper = std::max(e.upper, entry.second[1]);
    }
    return e;
  };
  auto inliers_below = [](const Evaluation& e, double mu) {
    std::vector<std::int64_t> kept;
    for (std::int64_t p = 0; p < e.points.n_points; ++p) {
      // A NaN error compares false, so points that could not be measured never count as inliers.
      if (e.errors[p] < mu) kept.push_back(p);
    }
    return kept;
  };
  auto require_statistics = [&](const Evaluation& e) {
    if (!e.has_statistics) {
      throw ValueError(fmt::format(
          "No camera pair shares more than 10 corners in the evaluation sample (cameras {}); the "
          "bundle adjustment has no inliers to work with. Record the board so that cameras see "
          "it together.",
          format_name_list(ids)));
    }
  };

  {
    auto [sample, sample_board] = resample_points(points, board, options.num_samples_full, rng);
    default_solver_logger.info("Reprojection error before bundle adjustment: {:.4f} pixels ",
                               average_error(cameras, sample));
  }
  for (int i = 0; i < options.num_iterations; ++i) {
    // Runs from 0 on the first iteration to 1 on the last. The special case avoids dividing by
    // zero when there is a single iteration.
    const double fraction =
        options.num_iterations > 1 ? static_cast<double>(i) / (options.num_iterations - 1) : 0.0;
    // The limit falls geometrically. From 15 to 1 in three iterations it takes the values 15,
    // about 3.87, and 1.
    const double mu_i =
        options.damping_start * std::pow(options.damping_end / options.damping_start, fraction);
    const Evaluation e = evaluate(options.num_samples_full);
    // The schedule is capped by upper and then raised to lower, so lower wins in a conflict. With
    // lower 0.6 and upper 2.0, a scheduled 15 becomes 2.0 and a scheduled 0.3 becomes 0.6.
    const double mu = std::max(std::min(e.upper, mu_i), e.lower);
    const auto inliers = inliers_below(e, mu);
    // A sample that is already good enough ends the loop and goes on to the rigid passes. A NaN
    // median compares false and so reaches the check that follows.
    if (e.median < options.error_threshold) break;
    require_statistics(e);
    default_solver_logger.info("Iteration {}/{}: error={:.4f}, mu={:.2f}, inliers={}/{}", i + 1,
                               options.num_iterations, e.median, mu, inliers.size(),
                               e.points.n_points);
    const auto inlier_points = subset(e.points, inliers);
    const auto inlier_board = subset_extra(e.board, inliers, e.points.n_cameras);
    // The inliers are sampled once more, down to the smaller size for a pass; e keeps the full
    // sample.
    auto [pass_points, pass_board] =
        resample_points(inlier_points, inlier_board, options.num_samples_per_iteration, rng);
    bundle_adjust(cameras, pass_points, pass_board, options.ftol, options.max_nfev, rng);
  }
  // The final passes hold the corners on the rigid board: the square size is exact, and points
  // only softly tied to it let noise shrink the whole rig (short baselines, low focal lengths).
  // Their inliers keep every point within a few times the median error: a cut at the pairs' 75th
  // percentile would drop a quarter of sound corners, and the ones disagreeing with the still
  // shrunken cameras first. The second pass selects again with the corrected cameras, and its
  // solution must determine every focal length.
  Evaluation e = evaluate(options.num_samples_full);
  for (int pass = 0; pass < kRigidPasses; ++pass) {
    require_statistics(e);
    // The limit is the loosest of the four. With upper 2.0, damping_end 1.0, lower 0.6 and a
    // median of 0.9 it is 3 * 0.9 = 2.7.
    const double mu =
        std::max({e.upper, options.damping_end, e.lower, kInlierMedianMultiple * e.median});
    const auto inliers = inliers_below(e, mu);
    // These passes allow at least 200 iterations even if max_nfev is lower. The focal length check
    // is requested for the last pass alone, whose cameras are the ones returned.
    bundle_adjust(cameras, subset(e.points, inliers),
                  subset_extra(e.board, inliers, e.points.n_cameras), options.ftol,
                  std::max(200, options.max_nfev), rng, BoardTie::kRigid, pass + 1 == kRigidPasses);
    // After the last pass e is kept, so the final error is measured on the sample that pass chose
    // its inliers from, outliers included.
    if (pass + 1 < kRigidPasses) e = evaluate(options.num_samples_full);
  }
  const double error = average_error(cameras, e.points);
  default_solver_logger.info("Reprojection error after bundle adjustment: {:.4f} pixels", error);
  return error;
}

// Fills in the given cameras step by step. Each stage needs the one before it: intrinsics for the
// board poses, poses for the extrinsics, and extrinsics for the triangulation that starts the
// adjustment. The rows are changed too, as they receive their poses.
RowsCalibration calibrate_cameras_from_rows(std::vector<CameraModel>& cameras,
                                            std::vector<std::vector<CharucoSolverRow>>& all_rows,
                                            const tracking::CharucoBoardDefinition& board,
                                            std::mt19937_64& rng) {
  if (all_rows.size() != cameras.size()) {
    throw ValueError(
        fmt::format("Detection count ({}) != camera count ({})", all_rows.size(), cameras.size()));
  }
  std::vector<std::string> ids;
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    auto& camera = cameras[c];
    ids.push_back(camera.id);
    if (camera.image_size[0] <= 0 || camera.image_size[1] <= 0) {
      throw ValueError(fmt::format("Camera '{}' has no image size", camera.id));
    }
    auto points = get_all_calibration_points(board, all_rows[c]);
    std::vector<std::vector<cv::Point3f>> object_points;
    std::vector<std::vector<cv::Point2f>> image_points;
    for (std::size_t r = 0; r < points.object_points.size(); ++r) {
      // Intrinsics need seven corners in a row, while a pose needs six. A row with six corners is
      // passed over here but can still take part in the later stages.
      if (points.object_points[r].size() < 7) continue;
      object_points.push_back(std::move(points.object_points[r]));
      image_points.push_back(std::move(points.image_points[r]));
    }
    if (object_points.empty()) {
      throw ValueError(fmt::format("No valid calibration points for camera {} (need >= 7)", c));
    }
    // The aspect ratio of 1.0 ties fx to fy, matching the single focal length of the adjustment.
    // The principal point is placed at the image centre and stays there, because the later passes
    // do not move it.
    const cv::Mat k = cv::initCameraMatrix2D(
        object_points, image_points, cv::Size(camera.image_size[0], camera.image_size[1]), 1.0);
    camera.intrinsics.fx = k.at<double>(0, 0);
    camera.intrinsics.fy = k.at<double>(1, 1);
    camera.intrinsics.cx = k.at<double>(0, 2);
    camera.intrinsics.cy = k.at<double>(1, 2);
  }
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    // Pose estimation reads the intrinsics set in the loop above, so it cannot run earlier.
    estimate_pose_rows(board, cameras[c], all_rows[c]);
    const bool any = std::any_of(all_rows[c].begin(), all_rows[c].end(),
                                 [](const CharucoSolverRow& row) { return row.rvec.has_value(); });
    if (!any) {
      throw ValueError(fmt::format(
          "Camera {} ({}) has no frames with enough charuco corners for pose estimation (need >= 6 "
          "per frame). Ensure the charuco board is clearly visible and well-lit in every camera's "
          "view, and that the correct board dimensions are configured.",
          c, cameras[c].id));
    }
  }
  RowsCalibration result;
  if (!all_rows.empty()) {
    // The reported frame numbers are those of the first camera's rows; a frame in which it gave no
    // row is absent.
    for (const auto& row : all_rows[0]) result.frame_numbers.push_back(row.frame_number);
  }
  result.merged = merge_rows(all_rows, ids);
  const auto [points, observations] = extract_points(result.merged, board, ids, 2);
  const auto table = extract_roration_translation_vectors(result.merged, ids);
  const auto connections = get_connections(table, ids);
  for (const auto& [pair, count] : connections) {
    // Comparing the two names logs a pair in one order only.
    if (pair.first < pair.second)
      default_solver_logger.info("Cameras {} and {} share {} frames", pair.first, pair.second,
                                 count);
  }
  const auto [rvecs, tvecs] = get_initial_extrinsics(table, ids);
  // The poses must be in place before the adjustment, whose first step triangulates with them.
  apply_extrinsics(cameras, rvecs, tvecs);
  BundleAdjustmentOptions options;
  // The shrinking passes stop once the median error is below one pixel; the rigid passes run
  // regardless.
  options.error_threshold = 1.0;
  result.error_px = iterative_bundle_adjustment(cameras, points, observations, options, rng);
  return result;
}

}  // namespace quiltra::processing
