/*
 * Turns a solved calibration into figures that show how plausible it is, and sets two calibrations
 * side by side. A health report checks each camera's intrinsics against its image size and, when
 * observations are given, triangulates the board corners frame by frame to compare neighbour
 * distances with the known square length. The comparison first requires equal camera ids, builds a
 * report for both results and then adds per-camera differences with their mean and maximum. The
 * summary methods only format numbers that are already stored.
 */
#include "processing/tasks/calibration/calibration_health.h"

#include <fmt/format.h>

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/statistics.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {
namespace {

const char* mark(bool ok) { return ok ? "✓" : "✗"; }

// DLT of one corner through undistorted projection matrices; none when degenerate.
std::optional<Eigen::Vector3d> triangulate_corner(const std::vector<Matrix34d>& projections,
                                                  const std::vector<Eigen::Vector2d>& pixels) {
  // Each view gives two equations linear in the homogeneous point X: from u = (P0·X)/(P2·X)
  // follows (u·P2 − P0)·X = 0, and the same for v with P1. Two views give four rows, enough to fix
  // X up to its scale.
  Eigen::MatrixX4d a(2 * projections.size(), 4);
  for (std::size_t i = 0; i < projections.size(); ++i) {
    a.row(2 * i) = pixels[i].x() * projections[i].row(2) - projections[i].row(0);
    a.row(2 * i + 1) = pixels[i].y() * projections[i].row(2) - projections[i].row(1);
  }
  const Eigen::JacobiSVD<Eigen::MatrixX4d> svd(a, Eigen::ComputeFullV);
  // Singular values come in decreasing order, so the last column of V is the unit vector that
  // makes the equations' residual smallest.
  const Eigen::Vector4d h = svd.matrixV().col(3);
  // A fourth component near zero means a point at or near infinity, as from parallel rays, and
  // dividing by it would blow up. Otherwise (0.2, 0.4, 0.8, 0.4) becomes the point (0.5, 1, 2).
  if (std::abs(h[3]) < 1e-10) return std::nullopt;
  return Eigen::Vector3d(h.head<3>() / h[3]);
}

// Measures the calibration by the board itself: neighbouring corners must lie one square length
// apart, whatever the board's pose. Gives none when no frame has two neighbouring corners that
// could both be triangulated.
std::optional<BoardReconstructionHealth> board_health(
    const CalibrationResult& result, const std::vector<CharucoCornersObservation>& observations) {
  const auto pairs = adjacent_corner_pairs(result.board);
  const int n_corners = result.board.n_corners();
  // frame → camera (in order met) → record; a later record of the same camera replaces.
  std::map<int, tracking::OrderedMap<const CharucoCornersObservation*>> frames;
  for (const auto& observation : observations) {
    // Only pointers are kept, so `observations` must stay unchanged while the frames are
    // evaluated.
    frames[observation.frame_index].insert_or_assign(observation.camera_name, &observation);
  }
  std::vector<double> errors;
  for (const auto& [frame, by_camera] : frames) {
    // Started afresh for each frame, because the board moves and corners of different frames must
    // not be paired.
    std::vector<std::optional<Eigen::Vector3d>> positions(n_corners);
    for (int corner = 0; corner < n_corners; ++corner) {
      std::vector<Matrix34d> projections;
      std::vector<Eigen::Vector2d> pixels;
      for (const auto& [camera_name, record] : by_camera) {
        const auto camera = std::find_if(result.cameras.begin(), result.cameras.end(),
                                         [&](const CameraModel& c) { return c.id == camera_name; });
        // Records of cameras outside this calibration are skipped, as there is no projection
        // matrix for them.
        if (camera == result.cameras.end()) continue;
        const auto found =
            std::find_if(record->corners.begin(), record->corners.end(),
                         [&](const CornerObservation& c) { return c.corner_id == corner; });
        if (found == record->corners.end()) continue;
        projections.push_back(camera->projection_matrix());
        pixels.emplace_back(found->pixel_xy[0], found->pixel_xy[1]);
      }
      // A single view fixes only a ray and no depth, so such a corner stays empty.
      if (projections.size() >= 2) positions[corner] = triangulate_corner(projections, pixels);
    }
    for (const auto& [a, b] : pairs) {
      if (positions[a] && positions[b]) {
        // The sign is kept: with 54 mm squares, corners found 53.2 mm apart give −0.8. A mean
        // clearly off zero therefore hints at a wrong scale, while plain noise mostly cancels out.
        errors.push_back((*positions[a] - *positions[b]).norm() - result.board.square_length_mm);
      }
    }
  }
  // Everything below divides by the number of errors or takes their maximum, so an empty list has
  // to leave here.
  if (errors.empty()) return std::nullopt;
  BoardReconstructionHealth health;
  const double n = static_cast<double>(errors.size());
  health.n_distance_measurements = static_cast<int>(errors.size());
  health.expected_distance_mm = result.board.square_length_mm;
  std::vector<double> absolute;
  double sum = 0.0;
  for (double e : errors) {
    sum += e;
    absolute.push_back(std::abs(e));
  }
  health.mean_error_mm = sum / n;
  double variance = 0.0;
  for (double e : errors) variance += (e - health.mean_error_mm) * (e - health.mean_error_mm);
  // Divides by n and not n − 1, so a single measurement gives 0 and no division by zero.
  health.std_error_mm = std::sqrt(variance / n);
  health.median_error_mm = runtime::median_of(errors);
  double abs_sum = 0.0;
  int within_1 = 0;
  int within_5 = 0;
  for (double e : absolute) {
    abs_sum += e;
    // The comparison adds 1 or 0. The limits are strict and overlap: an error of 0.4 mm counts in
    // both, one of exactly 1.0 mm only in the 5 mm group.
    within_1 += e < 1.0;
    within_5 += e < 5.0;
  }
  health.mean_abs_error_mm = abs_sum / n;
  health.median_abs_error_mm = runtime::median_of(absolute);
  health.max_abs_error_mm = *std::max_element(absolute.begin(), absolute.end());
  health.pct_within_1mm = 100.0 * within_1 / n;
  health.pct_within_5mm = 100.0 * within_5 / n;
  return health;
}

}  // namespace

std::string PerCameraHealth::summary() const {
  return fmt::format(
      "  Camera#{}: {}:\n"
      "    Focal length:    fx={:.1f}  fy={:.1f}  (fx/fy={:.3f})  [{}]\n"
      "    Principal point: cx={:.1f}  cy={:.1f}  (image: {}x{})  [{}]\n"
      "    Distortion:      k1={:.4f}  k2={:.4f}",
      camera_index, camera_id, fx, fy, fx_fy_ratio, mark(focal_length_reasonable), cx, cy,
      image_width, image_height, mark(principal_point_reasonable), k1, k2);
}

std::string BoardReconstructionHealth::summary() const {
  return fmt::format(
      "  Board reconstruction ({} adjacent-corner distances, expected={:.2f}mm):\n"
      "    Signed error:   mean={:+.3f}mm  median={:+.3f}mm  std={:.3f}mm\n"
      "    Absolute error: mean={:.3f}mm  median={:.3f}mm  max={:.3f}mm\n"
      "    Within 1mm: {:.1f}%  Within 5mm: {:.1f}%",
      n_distance_measurements, expected_distance_mm, mean_error_mm, median_error_mm, std_error_mm,
      mean_abs_error_mm, median_abs_error_mm, max_abs_error_mm, pct_within_1mm, pct_within_5mm);
}

std::string CalibrationHealthReport::summary() const {
  std::vector<std::string> lines{
      fmt::format("--- {} ---", label),
      fmt::format("  Reprojection error: {:.4f}px ({} obs used, {} rejected)",
                  reprojection_error_px, n_observations_used, n_observations_rejected),
      fmt::format("  Solver time: {:.2f}s", time_seconds)};
  // The board block is left out altogether when nothing was measured, so its absence does not read
  // as a zero error.
  if (board_reconstruction) lines.push_back(board_reconstruction->summary());
  for (const auto& camera : per_camera) lines.push_back(camera.summary());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Corner ids run row by row over the inner corners. With squares_x = 5 and squares_y = 3 there are
// 4 columns and 2 rows: 6 pairs along the rows, from (0, 1), and 4 across them, from (0, 4), 10 in
// all.
std::vector<std::pair<int, int>> adjacent_corner_pairs(
    const tracking::CharucoBoardDefinition& board) {
  const int cols = board.squares_x - 1;
  const int rows = board.squares_y - 1;
  std::vector<std::pair<int, int>> pairs;
  for (int r = 0; r < rows; ++r) {
    // Stopping one column early keeps the end of a row from pairing with the start of the next,
    // such as 3 with 4 on a board 4 corners wide.
    for (int c = 0; c + 1 < cols; ++c) pairs.emplace_back(r * cols + c, r * cols + c + 1);
  }
  for (int r = 0; r + 1 < rows; ++r) {
    for (int c = 0; c < cols; ++c) pairs.emplace_back(r * cols + c, (r + 1) * cols + c);
  }
  return pairs;
}

CalibrationHealthReport compute_calibration_health(
    const CalibrationResult& result, const std::string& label,
    const std::vector<CharucoCornersObservation>* all_observations) {
  // The values are matched by position, so their order has to follow the order of the report's
  // fields. The camera list and the board part start empty and are filled below.
  CalibrationHealthReport report{label,
                                 result.reprojection_error_px,
                                 result.n_observations_used,
                                 result.n_observations_rejected,
                                 result.time_seconds,
                                 {},
                                 std::nullopt};
  for (const auto& camera : result.cameras) {
    const auto& in = camera.intrinsics;
    const double w = camera.image_size[0];
    const double h = camera.image_size[1];
    const double focal = (in.fx + in.fy) / 2.0;
    // Also positional. The focal length passes strictly between 0.5 and 3 image widths, for a
    // width of 1280 between 640 and 3840. The principal point passes within a quarter of the image
    // size from the centre, for 1280 × 720 with cx between 320 and 960 and cy between 180 and 540.
    // A zero fy gives an infinite ratio, so no division by zero happens.
    PerCameraHealth health{
        camera.id,
        camera.index,
        in.fx,
        in.fy,
        in.cx,
        in.cy,
        in.k1,
        in.k2,
        camera.image_size[0],
        camera.image_size[1],
        0.5 * w < focal && focal < 3.0 * w,
        std::abs(in.cx - w / 2.0) / w < 0.25 && std::abs(in.cy - h / 2.0) / h < 0.25,
        in.fy == 0.0 ? std::numeric_limits<double>::infinity() : in.fx / in.fy};
    report.per_camera.push_back(health);
  }
  // Both a null pointer and an empty list mean that the report comes without a board part.
  if (all_observations != nullptr && !all_observations->empty()) {
    report.board_reconstruction = board_health(result, *all_observations);
  }
  return report;
}

}  // namespace quiltra::processing

namespace quiltra::processing {
namespace {

// Sorting makes the id check independent of the order in which each result lists its cameras, and
// it also sets the order of the compared cameras.
std::vector<std::string> sorted_ids(const CalibrationResult& result) {
  auto ids = result.camera_ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string id_list(const std::vector<std::string>& ids) {
  std::vector<std::string> quoted;
  for (const auto& id : ids) quoted.push_back(runtime::py_repr(id));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Gives 0 for an empty list, since two results without cameras pass the id check and would
// otherwise lead to 0/0.
double mean_of(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

double max_of(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

}  // namespace

CalibrationComparisonResult compare_calibration_results(
    const CalibrationResult& result_a, const CalibrationResult& result_b,
    const std::string& label_a, const std::string& label_b,
    const std::vector<CharucoCornersObservation>* all_observations) {
  const auto ids = sorted_ids(result_a);
  // Past this check, each id of one result also exists in the other, which the lookups in the loop
  // below rely on.
  if (ids != sorted_ids(result_b)) {
    throw ValueError(fmt::format("Camera name mismatch: {} has {}, {} has {}", label_a,
                                 id_list(ids), label_b, id_list(sorted_ids(result_b))));
  }
  // Both reports get the same observations, so differences in their board figures come from the
  // cameras alone.
  CalibrationComparisonResult comparison{
      label_a,
      label_b,
      compute_calibration_health(result_a, label_a, all_observations),
      compute_calibration_health(result_b, label_b, all_observations),
      {}};
  std::vector<double> focal;
  std::vector<double> position;
  std::vector<double> rotation;
  for (const auto& id : ids) {
    const auto& a = result_a.get_camera(id);
    const auto& b = result_b.get_camera(id);
    CameraComparisonResult camera;
    camera.camera_id = id;
    camera.camera_index = a.index;
    camera.fx_a = a.intrinsics.fx;
    camera.fx_b = b.intrinsics.fx;
    camera.fy_a = a.intrinsics.fy;
    camera.fy_b = b.intrinsics.fy;
    camera.cx_a = a.intrinsics.cx;
    camera.cx_b = b.intrinsics.cx;
    camera.cy_a = a.intrinsics.cy;
    camera.cy_b = b.intrinsics.cy;
    camera.k1_a = a.intrinsics.k1;
    camera.k1_b = b.intrinsics.k1;
    camera.k2_a = a.intrinsics.k2;
    camera.k2_b = b.intrinsics.k2;
    // Positions and rotations are compared as they stand, with no alignment. Both results must
    // share one world frame, for example camera 0 at the origin, or the deltas mostly show the
    // offset between the frames.
    camera.position_a_mm = a.extrinsics.world_position();
    camera.position_b_mm = b.extrinsics.world_position();
    // Length of the combined difference: 3 px in fx and 4 px in fy give 5 px.
    camera.focal_length_delta_px = std::hypot(camera.fx_a - camera.fx_b, camera.fy_a - camera.fy_b);
    camera.principal_point_delta_px =
        std::hypot(camera.cx_a - camera.cx_b, camera.cy_a - camera.cy_b);
    camera.position_delta_mm = (camera.position_a_mm - camera.position_b_mm).norm();
    // The product is the rotation that leads from one camera orientation to the other. Its trace
    // is 1 + 2·cos(angle): 3 for equal orientations, hence 0°, and 1 for a quarter turn, hence
    // 90°.
    const double trace = (a.extrinsics.rotation_matrix() *
                          b.extrinsics.rotation_matrix().transpose())
                             .trace();
    // Rounding can push the trace of nearly equal rotations slightly above 3; without the clamp
    // the acos argument would exceed 1 and give NaN.
    camera.rotation_delta_deg =
        std::acos((std::clamp(trace, -1.0, 3.0) - 1.0) / 2.0) * 180.0 / M_PI;
    focal.push_back(camera.focal_length_delta_px);
    position.push_back(camera.position_delta_mm);
    rotation.push_back(camera.rotation_delta_deg);
    // The camera is moved from here, so its deltas have to be copied into the lists before.
    comparison.per_camera.push_back(std::move(camera));
  }
  comparison.mean_focal_length_delta_px = mean_of(focal);
  comparison.max_focal_length_delta_px = max_of(focal);
  comparison.mean_position_delta_mm = mean_of(position);
  comparison.max_position_delta_mm = max_of(position);
  comparison.mean_rotation_delta_deg = mean_of(rotation);
  comparison.max_rotation_delta_deg = max_of(rotation);
  return comparison;
}

std::string CalibrationComparisonResult::summary() const {
  const std::string rule(70, '=');
  // Both full reports come first and the differences after them; the empty strings become blank
  // lines when the parts are joined.
  std::vector<std::string> lines{rule, fmt::format("CALIBRATION COMPARISON: {} vs {}", label_a,
                                                   label_b),
                                 rule, report_a.summary(), "", report_b.summary(), "",
                                 "--- Agreement between solvers ---"};
  lines.push_back(fmt::format("  Focal length delta:  mean={:.2f}px  max={:.2f}px",
                              mean_focal_length_delta_px, max_focal_length_delta_px));
  lines.push_back(fmt::format("  Position delta:      mean={:.2f}mm  max={:.2f}mm",
                              mean_position_delta_mm, max_position_delta_mm));
  lines.push_back(fmt::format("  Rotation delta:      mean={:.3f}deg  max={:.3f}deg",
                              mean_rotation_delta_deg, max_rotation_delta_deg));
  lines.push_back("");
  lines.push_back("--- Per-camera deltas ---");
  for (const auto& camera : per_camera) {
    lines.push_back(fmt::format(
        "  Camera#{}: {}:  focal={:.2f}px  principal point={:.2f}px  position={:.2f}mm  "
        "rotation={:.3f}deg",
        camera.camera_index, camera.camera_id, camera.focal_length_delta_px,
        camera.principal_point_delta_px, camera.position_delta_mm, camera.rotation_delta_deg));
  }
  lines.push_back(rule);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace quiltra::processing
