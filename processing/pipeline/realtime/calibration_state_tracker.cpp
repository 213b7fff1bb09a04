/*
 * Turns one frame's 2D keypoints from several cameras into named 3D points, and keeps the
 * calibration this needs current from a TOML file. A load builds the triangulator; each frame is
 * then matched to calibration cameras by id, stacked into one pixel array, reduced to points at
 * least two cameras saw, triangulated, gated by reprojection error and named. Exceptions in that
 * path are counted in try_angulate, which drops the calibration after too many. The matching
 * caches and the subset triangulators belong to the loaded calibration and are cleared with it.
 * Pixel buffers are members, so one tracker handles one frame at a time.
 */
#include "processing/pipeline/realtime/calibration_state_tracker.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "processing/tasks/calibration/calibration_copies.h"
#include "processing/tasks/calibration/camera_id_resolution.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/types/numbers.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& calibration_state_tracker_logger =
    runtime::get_logger("processing.pipeline.realtime.calibration_state");

using runtime::NaN;
constexpr std::string_view kMatchContext = "runtime frame camera_id vs calibration TOML";

std::string optional_path_text(const std::optional<fs::path>& path) {
  return path ? path->string() : "None";
}

// Calls f(stage name, keypoints) for every stage holding keypoints, depth first, in the order
// Observation::to_keypoints flattens them.
template <class F>
void for_each_stage_keypoints(const tracking::StageObservation& stage, F& f) {
  // A stage's own keypoints come before its children's. Cameras are paired by position in this
  // walk, not by name, and the naming pass in angulate repeats it, so the order must be the same
  // everywhere.
  if (stage.keypoints) f(stage.name, *stage.keypoints);
  for (const auto& [name, child] : stage.children) for_each_stage_keypoints(child, f);
}
template <class F>
void for_each_stage_keypoints(const tracking::Observation& observation, F&& f) {
  for (const auto& [name, stage] : observation.stages) for_each_stage_keypoints(stage, f);
}

// The flattened name "<stage>.<point>" without its stage prefix (the text after the first '.').
std::string unprefixed_name(std::string_view stage, const std::string& point) {
  // Stage "body.left_hand" with point "wrist" gives "left_hand.wrist"; stage "body" has no dot and
  // gives plain "wrist". Points of different stages can therefore end up with the same name.
  const auto dot = stage.find('.');
  if (dot == std::string_view::npos) return point;
  return fmt::format("{}.{}", stage.substr(dot + 1), point);
}

}  // namespace

CalibrationStateTracker CalibrationStateTracker::create_and_try_load(
    std::optional<fs::path> calibration_toml_path) {
  CalibrationStateTracker tracker;
  tracker.configured_path_ = std::move(calibration_toml_path);
  try {
    // load handles its own errors, so the catch below serves a source path that cannot be formed
    // or a failing exists call. The tracker is returned either way, and a later check_for_update
    // can still load the file.
    const fs::path source = tracker.source_path();
    if (fs::exists(source)) {
      calibration_state_tracker_logger.info("Found calibration file at {}", source.string());
      tracker.load(source);
    } else {
      calibration_state_tracker_logger.warning(
          "No calibration file found at {}. Triangulation will be disabled until a calibration "
          "TOML is present at this path.",
          source.string());
    }
  } catch (const std::exception& error) {
    calibration_state_tracker_logger.debug("No existing calibration found: {}", error.what());
  }
  return tracker;
}

// Worked out anew on each call, so with no configured path a change in the last-successful
// location is picked up at the next check.
fs::path CalibrationStateTracker::source_path() const {
  return configured_path_ ? *configured_path_ : get_last_successful_calibration_toml_path();
}

bool CalibrationStateTracker::load(const fs::path& path) {
  try {
    // The time is read before the file: a file replaced while it is read is loaded again at the
    // next check instead of being taken for the one already loaded.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      throw FileNotFoundError(fmt::format("Calibration file not found: {}", path.string()));
    }
    // Both objects are built as locals first. If either step throws, no member has changed and the
    // previous calibration stays in use.
    auto calibration = CalibrationResult::load_anipose_toml(path);
    auto triangulator = Triangulator::from_calibration_result(calibration);
    calibration_ = std::move(calibration);
    triangulator_ = std::move(triangulator);
    calibration_path_ = path;
    valid_ = true;
    consecutive_failures_ = 0;
    // Stored only after a successful load. A file that failed to load still differs from the
    // stored time, which is what makes check_for_update try it again.
    file_mtime_ = FileTime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    calibration_state_tracker_logger.info("Loaded calibration from {} with {} cameras: {}",
                                          path.string(), triangulator_->n_cameras(),
                                          format_name_list(triangulator_->camera_ids()));
    // Cached names are ids of the previous calibration and the subsets were cut from its
    // triangulator, so neither may outlive it. Clearing the two flags below lets each warning
    // appear once more per loaded calibration.
    forget_matching();
    warned_no_two_camera_points_ = false;
    warned_all_rejected_ = false;
    return true;
  } catch (const std::exception& error) {
    calibration_state_tracker_logger.warning("Failed to load calibration from {}: {}",
                                             path.string(), error.what());
    return false;
  }
}

void CalibrationStateTracker::forget_matching() {
  subset_triangulators_.clear();
  camera_name_cache_.clear();
  last_incoming_ids_.reset();
}

// file_mtime_ is left as it is, so check_for_update does not reload the same unchanged file that
// has just been given up.
void CalibrationStateTracker::invalidate() {
  valid_ = false;
  triangulator_.reset();
  calibration_.reset();
  calibration_path_.reset();
  forget_matching();
}

bool CalibrationStateTracker::set_source_path(std::optional<fs::path> calibration_toml_path) {
  if (calibration_toml_path == configured_path_) return false;
  calibration_state_tracker_logger.info("Calibration source path changed: {} -> {}",
                                        optional_path_text(configured_path_),
                                        optional_path_text(calibration_toml_path));
  configured_path_ = std::move(calibration_toml_path);
  try {
    // Loads at once without comparing modification times. If this fails, configured_path_ already
    // names the new source while the earlier calibration, if there is one, keeps serving frames.
    return load(source_path());
  } catch (const std::exception& error) {  // the source path itself could not be formed
    calibration_state_tracker_logger.warning("Failed to load calibration from {}: {}",
                                             optional_path_text(configured_path_), error.what());
    return false;
  }
}

bool CalibrationStateTracker::check_for_update() {
  try {
    const fs::path path = source_path();
    struct stat status {};
    // A file that is absent for the moment is no update: the loaded calibration stays.
    if (::stat(path.c_str(), &status) != 0) return false;
    const FileTime mtime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    // Any difference counts, so a file replaced by an older copy is loaded too. With no stored
    // time, whatever file is there gets loaded.
    if (file_mtime_ && mtime == *file_mtime_) return false;
    calibration_state_tracker_logger.info(
        "Calibration file changed on disk at {} (mtime={}, previous_mtime={})", path.string(),
        runtime::py_float_repr(mtime.as_seconds()),
        file_mtime_ ? runtime::py_float_repr(file_mtime_->as_seconds()) : "None");
    return load(path);
  } catch (const std::exception& error) {
    calibration_state_tracker_logger.debug("Error checking calibration file: {}", error.what());
    return false;
  }
}

std::optional<AngulationResult> CalibrationStateTracker::try_angulate(
    std::int64_t frame_number, const FrameObservations& frame_observations_by_camera,
    double max_reprojection_error_px,
    const std::optional<TriangulationConfig>& triangulation_config) {
  if (!is_valid()) {
    const tracking::Observation* single = nullptr;
    int count = 0;
    for (const auto& [camera_id, observation] : frame_observations_by_camera) {
      if (observation == nullptr) continue;
      single = observation;
      ++count;
    }
    // Zero observations, or two and more, give no result here; only a lone one can be projected
    // without a calibration.
    if (count != 1) return std::nullopt;
    consecutive_failures_ = 0;
    return AngulationResult{project_2d_observation_to_3d(*single), std::nullopt};
  }
  try {
    auto result = angulate(frame_number, frame_observations_by_camera, max_reprojection_error_px,
                           triangulation_config.value_or(TriangulationConfig{}));
    return result;
  } catch (const std::exception& error) {
    ++consecutive_failures_;
    // With the limit at 10, failures 1 to 9 only warn and the tenth invalidates. Frames that
    // return early from angulate with an empty result leave the count alone, so they do not
    // interrupt a run of failures.
    if (consecutive_failures_ >= MAX_CONSECUTIVE_FAILURES) {
      calibration_state_tracker_logger.exception(
          "Triangulation failed {} times consecutively — invalidating calibration. Last error: {}",
          consecutive_failures_, error.what());
      invalidate();
    } else {
      calibration_state_tracker_logger.warning("Triangulation failed (failure {}/{}): {}",
                                               consecutive_failures_, MAX_CONSECUTIVE_FAILURES,
                                               error.what());
    }
    return std::nullopt;
  }
}

const Triangulator& CalibrationStateTracker::triangulator_for(const std::string& camera_mask) {
  // A mask without '0' means every calibration camera matched, so the loaded triangulator serves
  // directly. Otherwise "1011" selects cameras 0, 2 and 3, in calibration order, and the subset is
  // built once per mask. Map entries do not move on insertion, so the returned reference holds
  // until forget_matching or a reload.
  if (camera_mask.find('0') == std::string::npos) return *triangulator_;
  auto found = subset_triangulators_.find(camera_mask);
  if (found == subset_triangulators_.end()) {
    std::vector<std::string> ids;
    for (std::size_t c = 0; c < camera_mask.size(); ++c) {
      if (camera_mask[c] == '1') ids.push_back(triangulator_->camera_ids()[c]);
    }
    found = subset_triangulators_.emplace(camera_mask, triangulator_->subset(ids)).first;
  }
  return found->second;
}

AngulationResult CalibrationStateTracker::angulate(std::int64_t frame_number,
                                                   const FrameObservations& observations,
                                                   double max_reprojection_error_px,
                                                   const TriangulationConfig& config) {
  // Name matching, cached while the set of live ids stays the same.
  incoming_ids_.clear();
  for (const auto& [camera_id, observation] : observations) {
    if (observation != nullptr) incoming_ids_.push_back(camera_id);
  }
  // Sorted so that the same cameras arriving in another order do not count as a new set and empty
  // the name cache.
  std::sort(incoming_ids_.begin(), incoming_ids_.end());
  if (!last_incoming_ids_ || *last_incoming_ids_ != incoming_ids_) {
    camera_name_cache_.clear();
    last_incoming_ids_ = incoming_ids_;
  }
  const auto& calibration_ids = triangulator_->camera_ids();
  // One slot per calibration camera, null when unmatched. Filling by slot puts the stacked cameras
  // in calibration order, the order the mask and the subset triangulator also use.
  std::vector<const tracking::Observation*> by_calibration_camera(calibration_ids.size(), nullptr);
  for (const auto& [camera_id, observation] : observations) {
    if (observation == nullptr) continue;
    auto cached = camera_name_cache_.find(camera_id);
    if (cached == camera_name_cache_.end()) {
      cached = camera_name_cache_
                   .emplace(camera_id,
                            resolve_camera_id_or_raise(camera_id, calibration_ids, kMatchContext))
                   .first;
    }
    const auto index = std::find(calibration_ids.begin(), calibration_ids.end(), cached->second) -
                       calibration_ids.begin();
    by_calibration_camera[index] = observation;  // a later live id of the same camera wins
  }

  // The error map is present from the start, so early returns carry empty errors rather than none,
  // and the naming pass can dereference it.
  AngulationResult result{{}, tracking::OrderedMap<double>{}};
  std::string camera_mask(calibration_ids.size(), '0');
  std::vector<const tracking::Observation*> cameras;
  for (std::size_t c = 0; c < by_calibration_camera.size(); ++c) {
    if (by_calibration_camera[c] == nullptr) continue;
    camera_mask[c] = '1';
    cameras.push_back(by_calibration_camera[c]);
  }
  // Fewer than two matched cameras: nothing to triangulate, and no pixel positions either.
  if (cameras.size() < 2) return result;
  const Triangulator& triangulator = triangulator_for(camera_mask);
  const auto n_cameras = static_cast<std::int64_t>(cameras.size());

  // Cameras × points × 2 pixels; the first camera's flattened points name them.
  std::int64_t n_points = 0;
  for_each_stage_keypoints(*cameras[0], [&](const std::string&, const tracking::Keypoints& kp) {
    n_points += kp.n_points();
  });
  // Values are laid out by camera, then point, then x and y. With 5 points, x of point 2 in camera
  // 1 is at (1 * 5 + 2) * 2 = 14. Old contents need no clearing, because the count check below
  // makes sure each camera fills its whole block.
  pixels_.resize(static_cast<std::size_t>(n_cameras * n_points * 2));
  for (std::int64_t c = 0; c < n_cameras; ++c) {
    std::int64_t row = 0;
    double* out = pixels_.data() + c * n_points * 2;
    for_each_stage_keypoints(*cameras[c], [&](const std::string&, const tracking::Keypoints& kp) {
      const auto& xyz = kp.xyz();
      for (int i = 0; i < kp.n_points(); ++i, ++row) {
        // Extra points are not written, which would spill into the next camera's block, but row
        // keeps counting so that the error reports the camera's real total.
        if (row < n_points) {
          out[row * 2] = xyz(i, 0);
          out[row * 2 + 1] = xyz(i, 1);
        }
      }
    });
    if (row != n_points) {
      throw ValueError(fmt::format(
          "Camera {} reports {} keypoints but camera {} reports {}: cannot stack observations",
          triangulator.camera_ids()[c], row, triangulator.camera_ids()[0], n_points));
    }
  }

  // Points seen by at least two cameras.
  kept_points_.clear();
  for (std::int64_t p = 0; p < n_points; ++p) {
    int seen = 0;
    // A point counts as unseen when its x is NaN; y is not looked at. With x values 412.0, NaN and
    // 87.5 in three cameras, seen is 2 and the point is kept.
    for (std::int64_t c = 0; c < n_cameras; ++c)
      seen += !std::isnan(pixels_[(c * n_points + p) * 2]);
    if (seen >= 2) kept_points_.push_back(static_cast<int>(p));
  }
  // Every point was seen by one camera at most, hence the "n_cameras - 1" in the message: with 4
  // cameras, each point is NaN in at least 3.
  if (kept_points_.empty()) {
    if (!warned_no_two_camera_points_) {
      warned_no_two_camera_points_ = true;
      calibration_state_tracker_logger.warning(
          "Triangulation frame {}: no keypoints visible in ≥2 cameras (all {} keypoints are NaN in "
          "at least {} cameras). Check that the person is visible to multiple cameras and "
          "confidence gating is not too aggressive.",
          frame_number, n_points, n_cameras - 1);
    }
    return result;
  }
  const auto n_kept = static_cast<std::int64_t>(kept_points_.size());
  kept_pixels_.resize(static_cast<std::size_t>(n_cameras * n_kept * 2));
  for (std::int64_t c = 0; c < n_cameras; ++c) {
    for (std::int64_t k = 0; k < n_kept; ++k) {
      // With 5 points and kept points {1, 4}, camera 1 and k = 1 copy from (5 + 4) * 2 = 18 to (2
      // + 1) * 2 = 6. A camera that missed a kept point still passes its NaN on.
      const double* from = pixels_.data() + (c * n_points + kept_points_[k]) * 2;
      double* to = kept_pixels_.data() + (c * n_kept + k) * 2;
      to[0] = from[0];
      to[1] = from[1];
    }
  }

  auto triangulated =
      triangulator.triangulate(ArrayView{kept_pixels_, {n_cameras, n_kept, 2}}, config);
  auto& points = triangulated.points_3d;
  // Each point's mean pixel error over the cameras that saw it (the triangulation's own errors).
  const auto errors = mean_camera_errors(triangulated.reprojection_error, cameras.size());

  // Reprojection gate; a NaN error never exceeds it.
  int rejected = 0;
  for (std::int64_t k = 0; k < n_kept; ++k) {
    // An error equal to the limit passes. Rejected points are overwritten with NaN instead of
    // removed, so that index k still fits points, errors and kept_points_ alike.
    if (errors[k] > max_reprojection_error_px) {
      std::fill_n(points.begin() + k * 3, 3, NaN);
      ++rejected;
    }
  }
  if (rejected == n_kept && !warned_all_rejected_) {
    warned_all_rejected_ = true;
    // n_kept is above zero here, and each error exceeded the limit, so none is NaN and the minimum
    // and maximum are well defined.
    const auto [lowest, highest] = std::minmax_element(errors.begin(), errors.end());
    calibration_state_tracker_logger.warning(
        "Triangulation frame {}: ALL {} keypoints rejected by reprojection error gate "
        "(threshold={}px, min_error={}px, max_error={}px). Calibration may be stale or cameras may "
        "have moved. Try re-running calibration or increasing max_reprojection_error_px in filter "
        "settings.",
        frame_number, n_kept, runtime::py_float_repr(max_reprojection_error_px),
        runtime::py_format_fixed(*lowest, 1), runtime::py_format_fixed(*highest, 1));
  }

  // Names of the kept points that survived, from the first camera's stages; a name met twice
  // keeps its first place and its last values.
  std::size_t next = 0;
  std::int64_t row = 0;
  result_slots_.clear();
  result.points.reserve(kept_points_.size());
  result.errors_px->reserve(kept_points_.size());
  for_each_stage_keypoints(
      *cameras[0], [&](const std::string& stage, const tracking::Keypoints& kp) {
        for (int i = 0; i < kp.n_points(); ++i, ++row) {
          // kept_points_ is ascending, so one pass suffices: for {1, 4}, row 1 takes entry 0 and
          // row 4 takes entry 1.
          if (next >= kept_points_.size() || kept_points_[next] != row) continue;
          const double* point = points.data() + next * 3;
          const double error = errors[next];
          // Advanced before the NaN test; otherwise a rejected point would stay next in line and
          // no later point would match its row.
          ++next;
          if (std::isnan(point[0]) || std::isnan(point[1]) || std::isnan(point[2])) continue;
          std::string name = unprefixed_name(stage, kp.names()[i]);
          // The slot is the size before appending, and both maps grow together, so it locates the
          // point and its error. A repeated name overwrites both in place; a rejected repeat never
          // gets here, so the earlier values stand.
          const auto [slot, added] = result_slots_.try_emplace(name, result.points.size());
          if (added) {
            result.points.append_new(name, {point[0], point[1], point[2]});
            result.errors_px->append_new(std::move(name), error);
          } else {
            (result.points.begin() + slot->second)->second = {point[0], point[1], point[2]};
            (result.errors_px->begin() + slot->second)->second = error;
          }
        }
      });
  // Reached even when the gate rejected every point: that is a poor frame, not a failed one.
  consecutive_failures_ = 0;
  return result;
}

}  // namespace quiltra::processing
