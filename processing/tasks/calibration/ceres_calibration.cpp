/*
 * Calibrates several cameras together from corner detections of a charuco board that may stand
 * differently in each frame. run_ceres_calibration groups the detections by camera, then estimates
 * intrinsics per camera, chains relative camera poses through shared frames, places the board per
 * frame and refines everything in one Ceres solve, each stage starting from the results of those
 * before. The solve runs in rounds that drop badly fitting corners in between. Camera poses map
 * world to camera and board poses map board to world, in millimetres. A failed stage throws,
 * except the ground-plane alignment at the end, which is only logged.
 */
#include "processing/tasks/calibration/ceres_calibration.h"

#include <ceres/ceres.h>
#include <fmt/format.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <opencv2/calib3d.hpp>
#include <set>

#include "processing/tasks/calibration/camera_id_resolution.h"
#include "processing/tasks/calibration/ceres_costs.h"
#include "processing/tasks/calibration/default_solver.h"
#include "processing/tasks/calibration/focal_certainty.h"
#include "processing/tasks/calibration/rigid_transforms.h"
#include "processing/tasks/triangulation/dlt_kernel.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/types/numbers.h"
#include "runtime/utilities/statistics.h"

namespace quiltra::processing {
namespace {

auto& ceres_calibration_logger = runtime::get_logger("processing.calibration.ceres_calibration");

using runtime::NaN;
// Board poses come from frames with at least this many corners.
constexpr int kMinCornersForBoardPose = MINIMUM_CORNERS_FOR_POSE;
// A homogeneous DLT solution whose last coordinate is below this (unit vector) lies at infinity.
constexpr double kPointAtInfinity = 1e10;
// More than this share of a camera's corners rejected as outliers means the solve went wrong.
constexpr double kMaxRejectedShare = 0.5;
// Views per camera handed to OpenCV's calibration for the first intrinsics.
constexpr std::size_t kMaxIntrinsicsViews = 60;

void log_header(const char* title) {
  const std::string rule(80, '=');
  ceres_calibration_logger.info("{}", rule);
  ceres_calibration_logger.info("{}", title);
  ceres_calibration_logger.info("{}", rule);
}

// The last row (0, 0, 0, 1) kept from the identity makes this a full 4 × 4 matrix, which can be
// inverted and multiplied with the board transforms.
Transform world_to_camera(const CameraExtrinsics& extrinsics) {
  Transform transform = Transform::Identity();
  transform.topRows<3>() = extrinsics.pose_matrix();
  return transform;
}

// Eigen stores its coefficients as x, y, z, w, so the scalar-first order of the parameter blocks
// is written out by name. The input must be a proper rotation; the sign of the result does not
// matter, since q and -q turn alike.
std::array<double, 4> quaternion_of(const Eigen::Matrix3d& rotation) {
  const Eigen::Quaterniond q(rotation);
  return {q.w(), q.x(), q.y(), q.z()};
}

// Camera model holding only intrinsics: what the board-pose estimate reads.
CameraModel with_intrinsics(const CameraIntrinsics& intrinsics) {
  CameraModel camera;
  camera.intrinsics = intrinsics;
  return camera;
}

// Board-to-camera transform of one observation, or none (too few corners, PnP failure).
std::optional<Transform> board_pose_in_camera(const tracking::CharucoBoardDefinition& board,
                                              const CameraModel& camera,
                                              const CharucoCornersObservation& observation) {
  // Too few corners is an empty result and not an error, and callers pass over such views. This
  // limit thus decides which frames can link two cameras in initialize_extrinsics and which views
  // can place the board in initialize_board_poses.
  if (observation.n_corners() < kMinCornersForBoardPose) return std::nullopt;
  PixelList corners;
  corners.reserve(observation.corners.size());
  for (const auto& corner : observation.corners) {
    corners.emplace_back(corner.pixel_xy[0], corner.pixel_xy[1]);
  }
  const auto ids = observation.corner_ids();
  const auto pose = estimate_pose_points(board, camera, corners, ids);
  if (!pose) return std::nullopt;
  return build_transformation_matrix(pose->first, pose->second);
}

// The returned reference points into the map, so it holds only while the map is alive and the
// entry stays in place. The text in what names the missing item, as in "No intrinsics for camera
// 'cam_0'".
template <class Value>
const Value& entry_or_raise(const tracking::OrderedMap<Value>& map, const std::string& camera,
                            const char* what) {
  const Value* value = map.get(camera);
  if (value == nullptr) throw KeyError(fmt::format("No {} for camera '{}'", what, camera));
  return *value;
}

// Within the usual closeness tolerances (relative 1e-5, absolute 1e-8) of (1, 0, 0, 0).
bool is_identity(const std::array<double, 4>& quaternion_wxyz) {
  // The scalar part may differ by about 1.001e-5 and the others by 1e-8, so (0.999995, 0, 0, 0)
  // passes. The stored numbers are compared, not the rotations: (-1, 0, 0, 0) gives false.
  const std::array<double, 4> identity{1.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 4; ++i) {
    if (std::abs(quaternion_wxyz[i] - identity[i]) > 1e-8 + 1e-5 * identity[i]) return false;
  }
  return true;
}

// The rounds' outlier thresholds, evenly spaced on a logarithmic scale.
std::vector<double> outlier_thresholds(const CeresCalibrationSolverConfig& config) {
  // Neighbouring thresholds keep a constant ratio: from 20 px to 2 px in three rounds gives 20,
  // 6.32 and 2. Both ends must be positive for the logarithm. One round takes the initial
  // threshold, as the formula would divide by rounds - 1 = 0, and no rounds gives an empty list,
  // so the adjustment loop does not run.
  const int rounds = config.outlier_rejection_iterations;
  std::vector<double> thresholds;
  const double first = std::log(config.initial_outlier_threshold_px);
  const double last = std::log(config.final_outlier_threshold_px);
  for (int r = 0; r < rounds; ++r) {
    thresholds.push_back(rounds == 1 ? config.initial_outlier_threshold_px
                                     : std::exp(first + (last - first) * r / (rounds - 1)));
  }
  return thresholds;
}

// The intrinsics block [fx, fy, cx, cy, k1, k2, p1, p2] moving along given directions only: each
// free parameter on its own, and fx and fy together when the focal length is shared (square
// pixels stay square).
class IntrinsicsManifold final : public ceres::Manifold {
 public:
  // Builds one column of basis_ per free direction. With a shared focal length and only k1 free
  // besides, the columns are (1, 1, 0, 0, 0, 0, 0, 0) and the unit vector of index 4, so the
  // solver sees two unknowns instead of eight.
  explicit IntrinsicsManifold(const IntrinsicsOptimizationMode& mode) {
    const auto constant = mode.constant_indices();
    auto is_free = [&](int i) {
      return std::find(constant.begin(), constant.end(), i) == constant.end();
    };
    // Both focal lengths must be free to be tied; otherwise moving the free one would drag the
    // fixed one along.
    const bool shared = mode.shared_focal_length && is_free(0) && is_free(1);
    std::vector<Eigen::Matrix<double, 8, 1>> directions;
    for (int i = 0; i < 8; ++i) {
      // In shared mode fy gets no column of its own, because the column of fx already moves it. A
      // second column would let the two drift apart again.
      if (!is_free(i) || (shared && i == 1)) continue;
      Eigen::Matrix<double, 8, 1> direction = Eigen::Matrix<double, 8, 1>::Unit(i);
      if (shared && i == 0) direction[1] = 1.0;
      directions.push_back(direction);
    }
    basis_.resize(8, static_cast<Eigen::Index>(directions.size()));
    for (std::size_t j = 0; j < directions.size(); ++j) basis_.col(j) = directions[j];
    // The directions have disjoint supports: the pseudo-inverse scales each one's transpose.
    inverse_ = basis_.transpose();
    // The shared column has squared norm 2, so its row becomes (0.5, 0.5, 0, ...). If fx and fy
    // both grow by 3, Minus gives 0.5·3 + 0.5·3 = 3, and Plus with a step of 3 leads back to the
    // same block. Unit columns are divided by 1.
    for (Eigen::Index j = 0; j < inverse_.rows(); ++j)
      inverse_.row(j) /= basis_.col(j).squaredNorm();
  }

  int AmbientSize() const override { return 8; }
  int TangentSize() const override { return static_cast<int>(basis_.cols()); }
  // The map is linear in the step, which is why both Jacobians ignore x. A parameter without a
  // direction has a zero row in basis_ and keeps its value.
  bool Plus(const double* x, const double* delta, double* x_plus_delta) const override {
    using Vector8 = Eigen::Matrix<double, 8, 1>;
    const Eigen::Map<const Eigen::VectorXd> step(delta, basis_.cols());
    Eigen::Map<Vector8> moved(x_plus_delta);
    moved = Eigen::Map<const Vector8>(x) + basis_ * step;
    return true;
  }
  // Ceres reads this Jacobian in row-major order, while basis_ uses Eigen's column-major default.
  // Assigning through a row-major map reorders the values; a plain memory copy would scramble
  // them.
  bool PlusJacobian(const double* /*x*/, double* jacobian) const override {
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        jacobian, 8, basis_.cols()) = basis_;
    return true;
  }
  // Undoes Plus for two blocks that differ along the free directions only. A difference in a fixed
  // parameter has no row in inverse_ and drops out.
  bool Minus(const double* y, const double* x, double* y_minus_x) const override {
    using Vector8 = Eigen::Matrix<double, 8, 1>;
    Eigen::Map<Eigen::VectorXd> step(y_minus_x, basis_.cols());
    step = inverse_ * (Eigen::Map<const Vector8>(y) - Eigen::Map<const Vector8>(x));
    return true;
  }
  bool MinusJacobian(const double* /*x*/, double* jacobian) const override {
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        jacobian, basis_.cols(), 8) = inverse_;
    return true;
  }

 private:
  Eigen::Matrix<double, 8, Eigen::Dynamic> basis_;
  Eigen::Matrix<double, Eigen::Dynamic, 8> inverse_;
};

// One corner of one observation in the bundle adjustment.
struct CornerRecord {
  int camera = 0;  // position among the cameras
  int frame = 0;   // position among the used board frames
  Eigen::Vector3d point_in_board;
  Eigen::Vector2d observed_px;
  // Once set, this is not cleared again: later rounds leave the record out of the problem and the
  // error statistics. The record itself stays in the list, so the rejected share per camera can
  // still be counted.
  bool outlier = false;
};

// Parameter blocks, changed in place by the solver; they outlive every round's problem.
struct Blocks {
  // Camera vectors are indexed by CornerRecord::camera and board vectors by CornerRecord::frame.
  // Ceres keeps raw pointers to the arrays inside, so none of these vectors may grow or be
  // reassigned while a problem refers to them.
  std::vector<std::array<double, 4>> camera_quaternions;
  std::vector<std::array<double, 3>> camera_translations;
  std::vector<std::array<double, 8>> intrinsics;
  std::vector<std::array<double, 4>> board_quaternions;
  std::vector<std::array<double, 3>> board_translations;

  // Uses the blocks' current values and no robust loss. After a solve this gives the pixel error
  // that is compared with the round's threshold, where the solver's cost has been softened by the
  // loss.
  double error_px(const CornerRecord& record) {
    return charuco_reprojection_error_px(
        camera_quaternions[record.camera].data(), camera_translations[record.camera].data(),
        intrinsics[record.camera].data(), board_quaternions[record.frame].data(),
        board_translations[record.frame].data(), record.point_in_board, record.observed_px);
  }

  // The record's corner depth in its camera (mm).
  double depth_mm(const CornerRecord& record) const {
    // Takes the point from board to world and on to the camera, whose z axis is the viewing
    // direction, so a point in front has a positive depth. Eigen's four-number constructor takes w
    // first, matching the blocks. Normalising matters because a stored quaternion need not have
    // unit length, and Eigen would otherwise not apply a pure rotation.
    const auto& b = board_quaternions[record.frame];
    const auto& c = camera_quaternions[record.camera];
    const Eigen::Vector3d world =
        Eigen::Quaterniond(b[0], b[1], b[2], b[3]).normalized() * record.point_in_board +
        Eigen::Map<const Eigen::Vector3d>(board_translations[record.frame].data());
    return (Eigen::Quaterniond(c[0], c[1], c[2], c[3]).normalized() * world +
            Eigen::Map<const Eigen::Vector3d>(camera_translations[record.camera].data()))
        .z();
  }
};

// A solve that converged to something unusable is a failure, never a result: every camera keeps
// positive focal lengths and most of its observations, and the median error stays within the
// last round's outlier threshold.
void check_solution(const std::vector<CameraModel>& cameras,
                    const std::vector<CornerRecord>& records,
                    const std::vector<std::array<double, 8>>& intrinsics, double median_error_px,
                    const CeresCalibrationSolverConfig& config) {
  // Counts run over single corners, including those rejected in earlier rounds, since the records
  // keep their outlier mark.
  std::vector<int> total(cameras.size(), 0);
  std::vector<int> rejected(cameras.size(), 0);
  for (const auto& record : records) {
    ++total[record.camera];
    if (record.outlier) ++rejected[record.camera];
  }
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    const double fx = intrinsics[c][0];
    const double fy = intrinsics[c][1];
    // The negated comparison also catches NaN, for which every ordering test is false. Infinity
    // passes the sign test and needs the separate finiteness checks.
    if (!(fx > 0.0 && fy > 0.0) || !std::isfinite(fx) || !std::isfinite(fy)) {
      throw RuntimeError(fmt::format(
          "Calibration failed: camera '{}' ended with focal lengths fx={:.1f}, fy={:.1f} px",
          cameras[c].id, fx, fy));
    }
    // A camera without a single record counts as fully rejected, which avoids 0 / 0 and makes the
    // check below refuse it. A share of exactly one half still passes: 50 of 100 is accepted, 51
    // of 100 is not.
    const double share = total[c] == 0 ? 1.0 : static_cast<double>(rejected[c]) / total[c];
    if (share > kMaxRejectedShare) {
      throw RuntimeError(fmt::format(
          "Calibration failed: camera '{}' lost {:.1f}% of its {} corner observations as outliers "
          "(at most {:.0f}% allowed)",
          cameras[c].id, 100.0 * share, total[c], 100.0 * kMaxRejectedShare));
    }
  }
  // Written as a negation so that a NaN median fails as well. The infinity that stands for "no
  // observation left" fails against a finite threshold too.
  if (!(median_error_px <= config.final_outlier_threshold_px)) {
    throw RuntimeError(fmt::format(
        "Calibration failed: median reprojection error {:.3f} px exceeds the final outlier "
        "threshold {:.3f} px",
        median_error_px, config.final_outlier_threshold_px));
  }
}

}  // namespace

// Calibrates each camera by itself: it pairs board points with pixels for the frames that have
// enough corners, thins them to a bounded number of views, takes a closed-form focal length as the
// start and lets OpenCV refine it. The first camera that cannot be calibrated throws, so a
// returned map has an entry for each camera in the input.
tracking::OrderedMap<CameraIntrinsics> initialize_intrinsics(
    const tracking::CharucoBoardDefinition& board,
    const ObservationsByCamera& observations_by_camera, const ImageSizes& image_sizes,
    const IntrinsicsOptimizationMode& mode, int min_corners) {
  const auto object = get_object_points(board);
  tracking::OrderedMap<CameraIntrinsics> result;
  for (const auto& [camera_name, observations] : observations_by_camera) {
    const auto size = image_sizes.find(camera_name);
    if (size == image_sizes.end()) {
      throw KeyError(fmt::format("No image size for camera '{}'", camera_name));
    }
    std::vector<std::vector<cv::Point3f>> object_points;
    std::vector<std::vector<cv::Point2f>> image_points;
    for (const auto& observation : observations) {
      if (observation.n_corners() < min_corners) continue;
      auto& frame_object = object_points.emplace_back();
      auto& frame_image = image_points.emplace_back();
      for (const auto& corner : observation.corners) {
        // The ID selects a row of the board's point matrix two lines on, so an ID outside the
        // board has to be refused before it is used as an index.
        if (corner.corner_id < 0 || corner.corner_id >= board.n_corners()) {
          throw ValueError(fmt::format("Corner ID {} out of range [0, {})", corner.corner_id,
                                       board.n_corners()));
        }
        frame_object.emplace_back(static_cast<float>((*object)(corner.corner_id, 0)),
                                  static_cast<float>((*object)(corner.corner_id, 1)),
                                  static_cast<float>((*object)(corner.corner_id, 2)));
        frame_image.emplace_back(static_cast<float>(corner.pixel_xy[0]),
                                 static_cast<float>(corner.pixel_xy[1]));
      }
    }
    if (object_points.empty()) {
      throw ValueError(
          fmt::format("Camera '{}': no frames with >= {} corners. Had {} total frames.",
                      camera_name, min_corners, observations.size()));
    }
    ceres_calibration_logger.info("Camera '{}': calibrating intrinsics from {} frames", camera_name,
                                  object_points.size());
    // A few coplanar corners per view cannot carry every distortion term and a free aspect and
    // principal point: the first intrinsics are the focal length the views support, the principal
    // point at the centre and no distortion, each freed only when the solve will optimise it.
    const cv::Size image_size(size->second[0], size->second[1]);
    // OpenCV's solve is dense over every view's pose: evenly spread views bound its cost (the
    // bundle adjustment uses them all).
    if (object_points.size() > kMaxIntrinsicsViews) {
      std::vector<std::vector<cv::Point3f>> kept_object;
      std::vector<std::vector<cv::Point2f>> kept_image;
      for (std::size_t i = 0; i < kMaxIntrinsicsViews; ++i) {
        // The integer division spreads the picks over the whole recording: of 150 views it takes
        // 0, 2, 5, 7 and so on up to 147. With more views than picks, two picks never name the
        // same view, which the moves below rely on, as a moved-from view would be empty.
        const std::size_t v = i * object_points.size() / kMaxIntrinsicsViews;
        kept_object.push_back(std::move(object_points[v]));
        kept_image.push_back(std::move(image_points[v]));
      }
      object_points = std::move(kept_object);
      image_points = std::move(kept_image);
    }
    // The aspect argument 1.0 makes fx and fy start equal, and the aspect flag below keeps their
    // ratio through the refinement. The principal point in this matrix is then overwritten by the
    // image centre, for example 320.5 for a width of 641.
    cv::Mat camera_matrix = cv::initCameraMatrix2D(object_points, image_points, image_size, 1.0);
    camera_matrix.at<double>(0, 2) = image_size.width / 2.0;
    camera_matrix.at<double>(1, 2) = image_size.height / 2.0;
    cv::Mat dist_coeffs = cv::Mat::zeros(1, 5, CV_64F);
    // Without the intrinsic-guess flag OpenCV would ignore the start values set above. A
    // distortion term held by a flag keeps its starting zero. The terms from k3 on are fixed in
    // each mode, because CameraIntrinsics has no place for them and dropping a fitted value later
    // would change the model.
    int flags = cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 |
                cv::CALIB_FIX_K4 | cv::CALIB_FIX_K5 | cv::CALIB_FIX_K6 | cv::CALIB_USE_LU;
    if (!mode.optimize_principal_point) flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
    if (!mode.optimize_k1) flags |= cv::CALIB_FIX_K1;
    if (!mode.optimize_k2) flags |= cv::CALIB_FIX_K2;
    if (!mode.optimize_tangential) flags |= cv::CALIB_ZERO_TANGENT_DIST;
    std::vector<cv::Mat> rvecs;
    std::vector<cv::Mat> tvecs;
    try {
      cv::calibrateCamera(object_points, image_points, image_size, camera_matrix, dist_coeffs,
                          rvecs, tvecs, flags);
    } catch (const cv::Exception& error) {
      throw RuntimeError(
          fmt::format("Camera '{}': intrinsic calibration failed: {}", camera_name, error.what()));
    }
    // The spans below read raw doubles, so both matrices must hold CV_64F whatever type OpenCV
    // left in them.
    dist_coeffs.convertTo(dist_coeffs, CV_64F);
    camera_matrix.convertTo(camera_matrix, CV_64F);
    const auto intrinsics = CameraIntrinsics::from_camera_matrix_and_dist(
        std::span<const double>(camera_matrix.ptr<double>(), 9), 3, 3,
        std::span<const double>(dist_coeffs.ptr<double>(), dist_coeffs.total()));
    const auto params = intrinsics.to_param_array();
    // This comes before the sign test so that a NaN is reported as a non-finite result and not as
    // a focal length that the views leave undetermined.
    if (!std::all_of(params.begin(), params.end(), [](double v) { return std::isfinite(v); })) {
      throw RuntimeError(fmt::format(
          "Camera '{}': intrinsic calibration failed: the result is not finite", camera_name));
    }
    if (!(intrinsics.fx > 0.0 && intrinsics.fy > 0.0)) {
      throw RuntimeError(fmt::format(
          "Camera '{}': intrinsic calibration failed: focal length fx={:.1f}, fy={:.1f} px; the "
          "board views do not determine it (tilt the board toward the camera in some frames)",
          camera_name, intrinsics.fx, intrinsics.fy));
    }
    ceres_calibration_logger.info(
        "Camera '{}': first intrinsics fx={:.1f}, fy={:.1f}, cx={:.1f}, cy={:.1f}", camera_name,
        intrinsics.fx, intrinsics.fy, intrinsics.cx, intrinsics.cy);
    result.append_new(camera_name, intrinsics);
  }
  return result;
}

// Finds the board in each camera alone, turns frames seen by two cameras into relative poses, and
// chains these along a spanning tree from the first camera, whose frame becomes the world. A pair
// that never sees the board in the same frame can still be related through a third camera, as long
// as the graph is connected.
tracking::OrderedMap<CameraExtrinsics> initialize_extrinsics(
    const tracking::CharucoBoardDefinition& board,
    const ObservationsByCamera& observations_by_camera,
    const tracking::OrderedMap<CameraIntrinsics>& intrinsics,
    const std::vector<std::string>& camera_names) {
  // Board-to-camera transforms per camera, by frame index.
  std::vector<std::map<int, Transform>> poses;
  for (const auto& camera_name : camera_names) {
    const auto& observations = entry_or_raise(observations_by_camera, camera_name, "observations");
    const auto camera = with_intrinsics(entry_or_raise(intrinsics, camera_name, "intrinsics"));
    auto& camera_poses = poses.emplace_back();
    for (const auto& observation : observations) {
      if (auto pose = board_pose_in_camera(board, camera, observation)) {
        // If a camera has two usable observations of one frame, the later one replaces the
        // earlier.
        camera_poses[observation.frame_index] = *pose;
      }
    }
    ceres_calibration_logger.info("Camera '{}': estimated board pose in {} frames", camera_name,
                                  camera_poses.size());
  }

  auto shared_frames = [&](std::size_t a, std::size_t b) {
    std::vector<int> frames;
    for (const auto& [frame, pose] : poses[a]) {
      if (poses[b].contains(frame)) frames.push_back(frame);
    }
    return frames;
  };
  ConnectionCounts connections;
  for (std::size_t i = 0; i < camera_names.size(); ++i) {
    for (std::size_t j = i + 1; j < camera_names.size(); ++j) {
      const int count = static_cast<int>(shared_frames(i, j).size());
      // Pairs without a common frame get no entry, so an empty map below means that no two cameras
      // overlap. Fewer than two names also end there, before the first name is read.
      if (count == 0) continue;
      connections[{camera_names[i], camera_names[j]}] = count;
      connections[{camera_names[j], camera_names[i]}] = count;
    }
  }
  if (connections.empty()) {
    throw ValueError(fmt::format(
        "No shared observations between any camera pair. Ensure cameras have overlapping views "
        "of the charuco board. Cameras: {}",
        format_name_list(camera_names)));
  }

  // Edges are weighted by the number of shared frames, so the tree prefers pairs whose relative
  // pose can be averaged over many frames.
  const auto tree =
      build_maximum_spanning_tree(connections, static_cast<int>(camera_names.size()), camera_names);
  const auto pairs = find_spanning_tree_pairs(tree, camera_names.front());
  for (const auto& [parent, child] : pairs)
    ceres_calibration_logger.info("Spanning tree edge: {} → {}", parent, child);

  auto position_of = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(camera_names.begin(), camera_names.end(), name) -
                                    camera_names.begin());
  };
  std::map<std::string, Transform> world_to_cameras{{camera_names.front(), Transform::Identity()}};
  // The order of the pairs matters: a parent's own pose must be known before its child is reached,
  // or the lookup with at() at the end of the loop body throws.
  for (const auto& [parent, child] : pairs) {
    ceres_calibration_logger.info("Computing transform: {} → {}", child, parent);
    const std::size_t p = position_of(parent);
    const std::size_t c = position_of(child);
    std::vector<Transform> relative;
    for (int frame : shared_frames(p, c)) {
      // The inverse takes parent-camera coordinates to the board and the other factor takes them
      // on to the child camera. The board's own place cancels out, so frames with the board in
      // different positions all estimate the same parent-to-child transform.
      relative.push_back(poses[c].at(frame) * poses[p].at(frame).inverse());
    }
    if (relative.empty()) {
      throw ValueError(
          fmt::format("No shared frames between camera pair '{}' and '{}'", parent, child));
    }
    // The averaged parent-to-child transform goes on the left of the parent's world-to-camera
    // pose: world to parent first, then parent to child. Swapping the factors would give a wrong
    // pose for any child whose parent is not the world camera.
    world_to_cameras[child] = robust_average_transforms(relative) * world_to_cameras.at(parent);
  }

  tracking::OrderedMap<CameraExtrinsics> result;
  for (const auto& camera_name : camera_names) {
    // A camera the tree did not reach has no pose here. It is refused by name, because an identity
    // pose would silently put it on top of the first camera.
    const auto found = world_to_cameras.find(camera_name);
    if (found == world_to_cameras.end()) {
      throw ValueError(
          fmt::format("Camera '{}' is not connected to the camera graph", camera_name));
    }
    const auto [rvec, tvec] = get_rtvec(found->second);
    result.append_new(camera_name,
                      CameraExtrinsics::from_rodrigues(std::span<const double>(rvec.data(), 3),
                                                       std::span<const double>(tvec.data(), 3)));
    // The length of a Rodrigues vector is the rotation angle in radians, hence the conversion to
    // degrees.
    ceres_calibration_logger.info("Camera '{}': translation {:.1f} mm, rotation {:.2f} deg",
                                  camera_name, tvec.norm(), rvec.norm() * 180.0 / M_PI);
  }
  return result;
}

// Gives each listed frame one starting pose, taken from the first view that yields a board pose
// and carried into the world through that camera's extrinsics. Later views of the same frame are
// not averaged in, since the joint solve refines the pose from all of them.
std::map<int, BoardPose> initialize_board_poses(
    const tracking::CharucoBoardDefinition& board,
    const ObservationsByCamera& observations_by_camera,
    const tracking::OrderedMap<CameraIntrinsics>& intrinsics,
    const tracking::OrderedMap<CameraExtrinsics>& extrinsics,
    std::span<const int> all_frame_indices) {
  // Refers to the caller's data by pointer, so grouping by frame copies no corner lists. The
  // pointers are used only within this call.
  struct View {
    const std::string* camera;
    const CharucoCornersObservation* observation;
  };
  std::map<int, std::vector<View>> views_by_frame;
  for (const auto& [camera_name, observations] : observations_by_camera) {
    for (const auto& observation : observations) {
      views_by_frame[observation.frame_index].push_back({&camera_name, &observation});
    }
  }
  std::map<int, BoardPose> result;
  int with_pose = 0;
  for (int frame : all_frame_indices) {
    // A frame without any usable view keeps this default pose and still gets an entry in the
    // result, so the solver has a block to start from.
    BoardPose pose;
    const auto views = views_by_frame.find(frame);
    if (views != views_by_frame.end()) {
      for (const auto& view : views->second) {
        const auto camera = with_intrinsics(entry_or_raise(intrinsics, *view.camera, "intrinsics"));
        const auto board_to_camera = board_pose_in_camera(board, camera, *view.observation);
        if (!board_to_camera) continue;
        // The camera pose maps world to camera, so its inverse takes the board's place in the
        // camera out to the world.
        const Transform board_to_world =
            world_to_camera(entry_or_raise(extrinsics, *view.camera, "extrinsics")).inverse() *
            *board_to_camera;
        pose.quaternion_wxyz = quaternion_of(board_to_world.topLeftCorner<3, 3>());
        pose.translation = {board_to_world(0, 3), board_to_world(1, 3), board_to_world(2, 3)};
        break;
      }
    }
    // The count only feeds the log line below; the stored pose is the same either way.
    if (!is_identity(pose.quaternion_wxyz)) ++with_pose;
    result[frame] = pose;
  }
  ceres_calibration_logger.info("Initialized board poses for {} frames ({} with valid PnP)",
                                result.size(), with_pose);
  return result;
}

// Refines camera poses, intrinsics and board poses together. It flattens the observations into
// corner records, copies the starting values into parameter blocks and solves once per outlier
// threshold. Corners beyond the threshold are dropped between rounds, and the last solve is
// followed by the checks that may refuse the result. Inputs stay unchanged; the refined cameras
// come back in the order given.
CalibrationResult run_ceres_bundle_adjustment(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    std::span<const CharucoCornersObservation> all_observations,
    const std::map<int, BoardPose>& board_poses_init, const CeresCalibrationSolverConfig& config) {
  config.validate();
  const auto start = std::chrono::steady_clock::now();
  const auto object = get_object_points(board);
  const int n_corners = board.n_corners();

  // 1. One record per corner of every observation with enough corners.
  std::map<std::string, int, std::less<>> camera_positions;
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    camera_positions.emplace(cameras[c].id, static_cast<int>(c));
  }
  std::vector<CornerRecord> records;
  std::map<int, int> frame_slots;  // frame index → block position
  std::vector<int> frame_indices;
  std::vector<int> corners_per_camera(cameras.size(), 0);
  int used_observations = 0;
  for (const auto& observation : all_observations) {
    const auto camera = camera_positions.find(observation.camera_name);
    if (camera == camera_positions.end()) {
      throw ValueError(
          fmt::format("Observation references unknown camera '{}'", observation.camera_name));
    }
    // Skipped observations leave no record and no frame slot, so they appear in neither the used
    // nor the rejected count. Their corner IDs are not checked either, as nothing reads them.
    if (observation.n_corners() < config.min_corners_per_frame) continue;
    for (const auto& corner : observation.corners) {
      if (corner.corner_id < 0 || corner.corner_id >= n_corners) {
        throw ValueError(
            fmt::format("Corner ID {} out of range [0, {})", corner.corner_id, n_corners));
      }
    }
    // Slots are handed out in order of first appearance, so frames 7, 7, 3 give 7 → 0 and 3 → 1.
    // The size is read before the insertion, and emplace leaves an existing slot alone.
    // frame_indices grows in step, so frame_indices[slot] is that frame's index and the board
    // blocks built from it line up with the records.
    const auto [slot, added] =
        frame_slots.emplace(observation.frame_index, static_cast<int>(frame_slots.size()));
    if (added) frame_indices.push_back(observation.frame_index);
    for (const auto& corner : observation.corners) {
      records.push_back({camera->second,
                         slot->second,
                         object->row(corner.corner_id).transpose(),
                         {corner.pixel_xy[0], corner.pixel_xy[1]},
                         false});
    }
    corners_per_camera[camera->second] += observation.n_corners();
    ++used_observations;
  }
  // Without records there is nothing to solve, and the medians and counts below would have no
  // input.
  if (records.empty()) throw ValueError("No valid observations after filtering");
  ceres_calibration_logger.info(
      "Bundle adjustment data: {} observations, {} cameras, {} board frames", used_observations,
      cameras.size(), frame_indices.size());
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    ceres_calibration_logger.info("  Camera '{}': {} corner observations", cameras[c].id,
                                  corners_per_camera[c]);
  }

  // 2. Parameter blocks.
  Blocks blocks;
  for (const auto& camera : cameras) {
    blocks.camera_quaternions.push_back(camera.extrinsics.quaternion_wxyz);
    blocks.camera_translations.push_back(camera.extrinsics.translation);
    blocks.intrinsics.push_back(camera.intrinsics.to_param_array());
    // A shared focal length moves fx and fy together: they start equal.
    const auto& mode = config.intrinsics_mode;
    if (mode.shared_focal_length && mode.optimize_focal_length) {
      auto& block = blocks.intrinsics.back();
      // Replaces both by their mean, so 900 and 910 become 905 and 905. Steps along the shared
      // direction add the same amount to each, so a difference left in here would survive the
      // whole solve.
      block[0] = block[1] = (block[0] + block[1]) / 2.0;
    }
  }
  for (int frame : frame_indices) {
    const auto init = board_poses_init.find(frame);
    // A frame without a starting pose is still solved, beginning at the default board pose.
    const BoardPose pose = init == board_poses_init.end() ? BoardPose{} : init->second;
    blocks.board_quaternions.push_back(pose.quaternion_wxyz);
    blocks.board_translations.push_back(pose.translation);
  }
  // Copied after the focal lengths were averaged, so the optional prior pulls towards the values
  // the solve really starts from. The copy is needed because the solver overwrites the blocks.
  const auto first_intrinsics = blocks.intrinsics;

  // Stays empty when no camera is to be held. Comparing an empty optional with a camera position
  // is false, so the loop that builds the problem needs no extra case for it.
  std::optional<std::size_t> pinned;
  if (config.pin_camera_0) {
    if (!config.pin_camera_id) {
      pinned = 0;
    } else {
      std::vector<std::string> ids;
      for (const auto& camera : cameras) ids.push_back(camera.id);
      const auto id = resolve_camera_id_or_raise(*config.pin_camera_id, ids,
                                                 "CeresCalibrationSolverConfig.pin_camera_id");
      pinned = static_cast<std::size_t>(camera_positions.at(id));
    }
  }
  const auto constant_intrinsics = config.intrinsics_mode.constant_indices();
  // The median error of the observations still in; +infinity when none is left.
  const auto final_error_px = [&] {
    std::vector<double> errors;
    for (const auto& record : records) {
      if (!record.outlier) errors.push_back(blocks.error_px(record));
    }
    return errors.empty() ? std::numeric_limits<double>::infinity() : runtime::median_of(errors);
  };

  // 3. Outlier rounds.
  const auto thresholds = outlier_thresholds(config);
  const int rounds = static_cast<int>(thresholds.size());
  CalibrationResult result{{}, board};
  int total_rejected = 0;
  for (int r = 0; r < rounds; ++r) {
    const double threshold = thresholds[r];
    // The previous round may have rejected the last remaining corner, so this is tested anew
    // before each problem is built.
    const auto active = static_cast<int>(std::count_if(
        records.begin(), records.end(), [](const auto& rec) { return !rec.outlier; }));
    if (active == 0) {
      throw RuntimeError(
          "All observations marked as outliers. Calibration data may be too noisy or "
          "initialization too far off.");
    }
    const std::string rule(60, '=');
    ceres_calibration_logger.info("{}", rule);
    ceres_calibration_logger.info(
        "Outlier iteration {}/{} | threshold={:.2f}px | active observations: {}", r + 1, rounds,
        threshold, active);
    ceres_calibration_logger.info("{}", rule);

    // The problem is rebuilt every round over the same blocks; manifolds and the loss are shared
    // by many blocks and owned here.
    ceres::QuaternionManifold quaternion_manifold;
    std::unique_ptr<ceres::Manifold> intrinsics_manifold;
    if (!constant_intrinsics.empty() && constant_intrinsics.size() < 8) {
      intrinsics_manifold = std::make_unique<IntrinsicsManifold>(config.intrinsics_mode);
    }
    // Residuals count quadratically up to the threshold and linearly beyond it. At a threshold of
    // 5, a residual of length 20 counts 2·5·20 - 25 = 175 instead of 400, so a bad corner pulls
    // less even before it is rejected. Both the loss and the rejection follow the round's
    // threshold.
    ceres::HuberLoss loss(threshold);
    ceres::Problem::Options problem_options;
    problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problem_options);
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      problem.AddParameterBlock(blocks.camera_quaternions[c].data(), 4, &quaternion_manifold);
      problem.AddParameterBlock(blocks.camera_translations[c].data(), 3);
      problem.AddParameterBlock(blocks.intrinsics[c].data(), 8, intrinsics_manifold.get());
      // With all eight parameters fixed there is no direction left to move in, so the whole block
      // is held constant instead of being given an empty manifold.
      if (constant_intrinsics.size() == 8) {
        problem.SetParameterBlockConstant(blocks.intrinsics[c].data());
      }
      // Holding one camera's rotation and translation fixes the world frame. Otherwise cameras and
      // boards could all move together without changing a single reprojection.
      if (pinned == c) {
        problem.SetParameterBlockConstant(blocks.camera_quaternions[c].data());
        problem.SetParameterBlockConstant(blocks.camera_translations[c].data());
      }
    }
    for (std::size_t b = 0; b < frame_indices.size(); ++b) {
      problem.AddParameterBlock(blocks.board_quaternions[b].data(), 4, &quaternion_manifold);
      problem.AddParameterBlock(blocks.board_translations[b].data(), 3);
    }
    // The ids are kept so that the certainty check after the last round can work on the
    // reprojections alone, without the prior's residuals.
    std::vector<ceres::ResidualBlockId> reprojections;
    for (const auto& record : records) {
      if (record.outlier) continue;
      reprojections.push_back(problem.AddResidualBlock(
          CharucoReprojectionCost::Create(record.observed_px, record.point_in_board, 1.0), &loss,
          blocks.camera_quaternions[record.camera].data(),
          blocks.camera_translations[record.camera].data(), blocks.intrinsics[record.camera].data(),
          blocks.board_quaternions[record.frame].data(),
          blocks.board_translations[record.frame].data()));
    }
    // The prior gets no robust loss, so its pull keeps growing quadratically as the intrinsics
    // move away from their starting values.
    if (config.intrinsics_prior_weight > 0.0) {
      for (std::size_t c = 0; c < cameras.size(); ++c) {
        problem.AddResidualBlock(
            IntrinsicsPriorCost::Create(first_intrinsics[c], config.intrinsics_prior_weight),
            nullptr, blocks.intrinsics[c].data());
      }
    }
    ceres_calibration_logger.info("Problem: {} residual blocks, {} parameters",
                                  problem.NumResidualBlocks(), problem.NumParameters());

    ceres::Solver::Options options;
    // Each reprojection touches one camera and one board frame, so different frames are tied
    // together only through the cameras. A Schur solver exploits this by eliminating independent
    // blocks first and solving a smaller system.
    options.linear_solver_type = ceres::SPARSE_SCHUR;
    options.max_num_iterations = config.max_iterations;
    options.function_tolerance = config.function_tolerance;
    options.parameter_tolerance = config.parameter_tolerance;
    options.gradient_tolerance = config.gradient_tolerance;
    options.minimizer_progress_to_stdout = config.verbose;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    // The initial cost belongs to the first round and the final cost to the last. With several
    // rounds the two differ in loss scale, and in the corners they sum over once any were
    // rejected, so their ratio is no measure of improvement.
    if (r == 0) result.initial_cost = summary.initial_cost;
    result.final_cost = summary.final_cost;
    result.n_iterations += summary.num_successful_steps;
    ceres_calibration_logger.info("Termination: {}, cost {:.6g} → {:.6g}, {} steps, {:.2f} s",
                                  ceres::TerminationTypeToString(summary.termination_type),
                                  summary.initial_cost, summary.final_cost,
                                  summary.num_successful_steps, summary.total_time_in_seconds);
    // Reaching the iteration limit is reported as no convergence, not as failure, and passes here.
    // After the last round check_solution judges whether such a result is usable.
    if (summary.termination_type == ceres::FAILURE) {
      throw RuntimeError(fmt::format("Bundle adjustment failed: {}", summary.message));
    }
    if (r + 1 == rounds) {
      // A solve that lost a camera or ended far off is named as such before its certainty.
      check_solution(cameras, records, blocks.intrinsics, final_error_px(), config);
    }
    // Skipped when all intrinsics are constant, since there is then no freed parameter to be
    // uncertain about. It has to run inside the round, while the problem and its residual ids
    // still exist.
    if (r + 1 == rounds && constant_intrinsics.size() < 8) {
      // Moving all cameras and boards together changes no reprojection, so without a pinned camera
      // every pose would look undetermined. The first camera is held only now, after the solve,
      // which leaves the solution itself untouched.
      if (!pinned) {  // the first camera's pose fixes the world frame
        problem.SetParameterBlockConstant(blocks.camera_quaternions[0].data());
        problem.SetParameterBlockConstant(blocks.camera_translations[0].data());
      }
      std::vector<double*> camera_blocks;
      std::vector<FocalLengthBlock> focal_lengths;
      for (std::size_t c = 0; c < cameras.size(); ++c) {
        camera_blocks.insert(camera_blocks.end(),
                             {blocks.camera_quaternions[c].data(),
                              blocks.camera_translations[c].data(), blocks.intrinsics[c].data()});
        if (!config.intrinsics_mode.optimize_focal_length) continue;
        // The last number is the position inside the intrinsics block: 0 for fx and 1 for fy.
        focal_lengths.push_back({cameras[c].id, blocks.intrinsics[c].data(), 0});
        focal_lengths.push_back({cameras[c].id, blocks.intrinsics[c].data(), 1});
      }
      std::vector<std::vector<double*>> placements;
      for (std::size_t b = 0; b < frame_indices.size(); ++b) {
        placements.push_back(
            {blocks.board_quaternions[b].data(), blocks.board_translations[b].data()});
      }
      // Freed intrinsics that the views cannot separate from a camera's pose leave the pose
      // uncertain: each pose is judged against the depth at which its camera saw the board.
      std::vector<std::vector<double>> depths(cameras.size());
      // No list can be empty here: check_solution has already refused any camera that has no
      // records or lost more than half of them, so each median below has input.
      for (const auto& record : records) {
        if (!record.outlier) depths[record.camera].push_back(blocks.depth_mm(record));
      }
      std::vector<CameraPoseBlock> poses;
      for (std::size_t c = 0; c < cameras.size(); ++c) {
        poses.push_back({cameras[c].id, blocks.camera_quaternions[c].data(),
                         blocks.camera_translations[c].data(), runtime::median_of(depths[c])});
      }
      require_determined_focal_lengths(problem, camera_blocks, placements, focal_lengths,
                                       reprojections, poses);
    }

    // No rejection follows the last solve. With three rounds, corners are dropped after the first
    // and second only, so the returned parameters were fitted to exactly the corners that count as
    // used. Rejecting once more would leave a result fitted to other data.
    if (r + 1 < rounds) {
      std::vector<double> still_active;
      int rejected = 0;
      for (auto& record : records) {
        if (record.outlier) continue;
        const double error = blocks.error_px(record);
        // Errors are measured with the values this round's solve has just written. A corner that
        // looks bad only because of a poor start thus gets one solve to come into line before it
        // is judged.
        if (error > threshold) {
          record.outlier = true;
          ++rejected;
        } else {
          still_active.push_back(error);
        }
      }
      total_rejected += rejected;
      // When everything was rejected, NaN goes to the log instead of a division by zero or a read
      // through the end iterator. The next round then stops with an error.
      const double mean = still_active.empty()
                              ? NaN
                              : std::accumulate(still_active.begin(), still_active.end(), 0.0) /
                                    still_active.size();
      const double largest =
          still_active.empty() ? NaN : *std::max_element(still_active.begin(), still_active.end());
      ceres_calibration_logger.info(
          "Reprojection error of active observations: median {:.3f}px, mean {:.3f}px, "
          "max {:.3f}px",
          runtime::median_of(still_active), mean, largest);
      ceres_calibration_logger.info("Rejected {} observations this iteration (total rejected: {})",
                                    rejected, total_rejected);
    }
  }

  // 5. Final error over the observations still in. Without a round nothing was solved and
  // nothing was checked: the first values come back as they were given.
  result.reprojection_error_px = final_error_px();
  ceres_calibration_logger.info("Final median reprojection error: {:.4f}px",
                                result.reprojection_error_px);

  // Identity fields come from the input and solved values from the blocks. world_position and
  // world_orientation keep their defaults and do not describe the solved pose; use the methods of
  // extrinsics for that.
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    CameraModel camera;
    camera.id = cameras[c].id;
    camera.index = cameras[c].index;
    camera.image_size = cameras[c].image_size;
    camera.intrinsics = CameraIntrinsics::from_param_array(blocks.intrinsics[c]);
    camera.extrinsics =
        CameraExtrinsics{blocks.camera_quaternions[c], blocks.camera_translations[c]};
    result.cameras.push_back(std::move(camera));
  }
  result.time_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Both counts are in single corners, not frames. Together they equal the number of records, so
  // observations skipped for having too few corners are in neither.
  result.n_observations_used = static_cast<int>(std::count_if(
      records.begin(), records.end(), [](const auto& record) { return !record.outlier; }));
  result.n_observations_rejected = static_cast<int>(records.size()) - result.n_observations_used;
  return result;
}

// Works on a copy and leaves the caller's cameras alone. An ID that cannot be resolved throws
// before anything is copied.
std::vector<CameraModel> pin_camera_to_origin(const std::vector<CameraModel>& cameras,
                                              std::string_view camera_id) {
  std::vector<std::string> ids;
  for (const auto& camera : cameras) ids.push_back(camera.id);
  const auto id = resolve_camera_id_or_raise(camera_id, ids, "pin_camera_to_origin");
  std::vector<CameraModel> pinned = cameras;
  const auto reference = std::find_if(cameras.begin(), cameras.end(),
                                      [&](const CameraModel& camera) { return camera.id == id; });
  // The copy keeps the input's order, so a position found in cameras names the same camera in
  // pinned.
  pin_camera_to_origin_in_place(pinned, static_cast<std::size_t>(reference - cameras.begin()));
  ceres_calibration_logger.info("Pinned camera '{}' to origin. Adjusted {} camera extrinsics.", id,
                                pinned.size());
  return pinned;
}

// Triangulates the board's corners frame by frame from the calibrated cameras and derives a ground
// frame from the resulting points, the board's own layout and the camera centres. It only computes
// the plane; apply_groundplane_to_cameras moves the cameras.
GroundPlaneResult estimate_charuco_groundplane(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    std::span<const CharucoCornersObservation> all_observations) {
  ceres_calibration_logger.info("Estimating ground plane from charuco board...");
  std::map<std::string, std::size_t, std::less<>> camera_positions;
  std::vector<Matrix34d> projections;
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    camera_positions.emplace(cameras[c].id, c);
    projections.push_back(cameras[c].projection_matrix());
  }
  std::map<int, std::vector<const CharucoCornersObservation*>> by_frame;
  for (const auto& observation : all_observations) {
    if (!camera_positions.contains(observation.camera_name)) {
      throw ValueError(
          fmt::format("Observation references unknown camera '{}'", observation.camera_name));
    }
    by_frame[observation.frame_index].push_back(&observation);
  }

  const int n_corners = board.n_corners();
  // Laid out as frame × corner × xyz, with frames in ascending order because by_frame is sorted.
  // Starting from NaN marks corners that were never triangulated, which a zero would pass off as
  // points at the world origin.
  std::vector<double> corners_3d(by_frame.size() * n_corners * 3, NaN);
  std::vector<Matrix34d> view_projections;
  std::vector<double> view_xy;
  std::vector<int> views;
  std::size_t f = 0;
  for (const auto& [frame, observations] : by_frame) {
    for (int k = 0; k < n_corners; ++k) {
      view_projections.clear();
      view_xy.clear();
      for (const auto* observation : observations) {
        // A corner this camera did not see is skipped for this view only. Should an ID occur twice
        // in one observation, the first entry is used.
        const auto corner =
            std::find_if(observation->corners.begin(), observation->corners.end(),
                         [k](const CornerObservation& c) { return c.corner_id == k; });
        if (corner == observation->corners.end()) continue;
        view_projections.push_back(
            projections[camera_positions.find(observation->camera_name)->second]);
        view_xy.insert(view_xy.end(), {corner->pixel_xy[0], corner->pixel_xy[1]});
      }
      // One view gives only a ray, so at least two are needed to fix a point. Otherwise the entry
      // stays NaN.
      if (view_projections.size() < 2) continue;
      views.resize(view_projections.size());
      // The solver takes a list of view positions to use; 0, 1, 2 and so on selects all views
      // gathered for this corner.
      std::iota(views.begin(), views.end(), 0);
      const Eigen::Vector3d point = detail::dlt(view_xy.data(), view_projections.data(), views);
      // Rays that are almost parallel meet extremely far away or nowhere. Such points are left as
      // NaN so that they cannot distort the plane.
      if (!point.allFinite() || point.norm() > kPointAtInfinity) continue;
      // With 24 corners, corner 5 of the third frame (f = 2) starts at (2·24 + 5)·3 = 159.
      std::copy_n(point.data(), 3, &corners_3d[(f * n_corners + k) * 3]);
    }
    // Advances once per frame even if no corner could be triangulated, so rows keep matching the
    // frames in by_frame.
    ++f;
  }

  std::vector<Eigen::Vector3d> centres;
  for (const auto& camera : cameras) centres.push_back(camera.extrinsics.world_position());
  const auto [rotation, origin] = estimate_board_groundplane(
      ArrayView{corners_3d, {static_cast<std::int64_t>(by_frame.size()), n_corners, 3}},
      board.corner_positions_board_frame(), centres);
  return GroundPlaneResult{origin, rotation, "charuco"};
}

std::pair<std::vector<CameraModel>, GroundPlaneResult> align_to_charuco_groundplane(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    std::span<const CharucoCornersObservation> all_observations) {
  auto ground_plane = estimate_charuco_groundplane(cameras, board, all_observations);
  // Braced initialisers are evaluated from left to right, so the cameras are transformed while
  // ground_plane still holds its values, before it is moved into the result.
  return {apply_groundplane_to_cameras(cameras, ground_plane), std::move(ground_plane)};
}

// Runs the whole calibration in a fixed order, since each step needs the output of the earlier
// ones. Arguments are checked up front, so a missing image size or a camera without observations
// is reported before any costly work. Apart from the ground plane, an error in any step leaves
// through an exception and no partial result is returned.
CeresCalibration run_ceres_calibration(const tracking::CharucoBoardDefinition& board,
                                       std::span<const CharucoCornersObservation> all_observations,
                                       const ImageSizes& image_sizes,
                                       const CameraIndices& camera_indices,
                                       const std::vector<std::string>& camera_ids,
                                       const CeresCalibrationSolverConfig& config,
                                       bool use_groundplane) {
  config.validate();
  if (camera_ids.size() < 2) {
    throw ValueError(fmt::format("Need at least 2 cameras, got {}", camera_ids.size()));
  }
  if (all_observations.empty()) throw ValueError("No observations provided");
  for (const auto& id : camera_ids) {
    require_storable_camera_id(id);
    if (!image_sizes.contains(id)) throw KeyError(fmt::format("No image size for camera '{}'", id));
  }

  ObservationsByCamera by_camera;
  // Creates an empty entry for each requested camera first. The next loop can then tell an unknown
  // name from a known one, and a camera that receives nothing is still found by the check after
  // it.
  for (const auto& id : camera_ids) by_camera[id];
  for (const auto& observation : all_observations) {
    const auto list = by_camera.find(observation.camera_name);
    if (list == by_camera.end()) {
      throw ValueError(fmt::format("Observation references unknown camera '{}'. Known cameras: {}",
                                   observation.camera_name, format_name_list(camera_ids)));
    }
    list->second.push_back(observation);
  }
  for (const auto& [id, observations] : by_camera) {
    if (observations.empty())
      throw ValueError(fmt::format("Camera '{}' has zero observations", id));
    ceres_calibration_logger.info("Camera '{}': {} frame observations", id, observations.size());
  }

  log_header("STEP 1: INITIALIZE INTRINSICS");
  const auto intrinsics =
      initialize_intrinsics(board, by_camera, image_sizes, config.intrinsics_mode);

  log_header("STEP 2: INITIALIZE EXTRINSICS");
  const auto extrinsics = initialize_extrinsics(board, by_camera, intrinsics, camera_ids);
  std::vector<CameraModel> cameras;
  for (const auto& id : camera_ids) {
    const auto index = camera_indices.find(id);
    if (index == camera_indices.end()) {
      throw KeyError(fmt::format("No camera index for camera '{}'", id));
    }
    CameraModel camera;
    camera.id = id;
    camera.index = index->second;
    camera.image_size = image_sizes.at(id);
    camera.intrinsics = intrinsics.at(id);
    camera.extrinsics = extrinsics.at(id);
    cameras.push_back(std::move(camera));
  }

  log_header("STEP 3: INITIALIZE BOARD POSES");
  // Several cameras usually see the same frame. The set reduces these to one index each, so every
  // frame gets a single board pose.
  std::set<int> frame_set;
  for (const auto& observation : all_observations) frame_set.insert(observation.frame_index);
  const std::vector<int> frames(frame_set.begin(), frame_set.end());
  const auto board_poses = initialize_board_poses(board, by_camera, intrinsics, extrinsics, frames);

  log_header("STEP 4: BUNDLE ADJUSTMENT");
  CeresCalibration outcome{
      run_ceres_bundle_adjustment(cameras, board, all_observations, board_poses, config),
      std::nullopt};
  auto& result = outcome.result;

  log_header("STEP 5: POST-PROCESSING");
  // The solve keeps the chosen camera where its starting pose put it, which is the origin only for
  // the first camera. This step moves the world so that the chosen camera lies at the origin. The
  // ground plane follows and therefore has the last word on the world frame.
  if (config.pin_camera_0) {
    result.cameras = pin_camera_to_origin(result.cameras,
                                          config.pin_camera_id.value_or(result.cameras.front().id));
  }
  if (use_groundplane) {
    // The cameras are solved: nothing the ground-plane step meets may discard them.
    try {
      // Both results are assigned only after the alignment has succeeded. If it throws,
      // result.cameras keeps its earlier poses and ground_plane stays empty, which tells the
      // caller that no alignment took place.
      auto [aligned, ground_plane] =
          align_to_charuco_groundplane(result.cameras, board, all_observations);
      result.cameras = std::move(aligned);
      outcome.ground_plane = std::move(ground_plane);
    } catch (const std::exception& error) {
      ceres_calibration_logger.warning("Ground plane alignment failed: {}", error.what());
    }
  }

  ceres_calibration_logger.info(
      "Calibration complete: {} cameras, reprojection error {:.4f}px, {} observations used, "
      "{} rejected, solver time {:.2f} s",
      result.cameras.size(), result.reprojection_error_px, result.n_observations_used,
      result.n_observations_rejected, result.time_seconds);
  for (const auto& camera : result.cameras) {
    const Eigen::Vector3d position = camera.extrinsics.world_position();
    ceres_calibration_logger.info(
        "  Camera '{}': position ({:.1f}, {:.1f}, {:.1f}) mm, fx={:.1f}, fy={:.1f}", camera.id,
        position.x(), position.y(), position.z(), camera.intrinsics.fx, camera.intrinsics.fy);
  }
  return outcome;
}

}  // namespace quiltra::processing
