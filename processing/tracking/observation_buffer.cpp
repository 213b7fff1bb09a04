/*
 * Stacks one camera's observations into a dense frames × points × 3 array by appending each
 * frame's values to a flat vector and wrapping that in an NdArray. This works only if every frame
 * gives the same number of points, so both conversions compare each frame with the one before and
 * throw on a difference. One conversion flattens the whole stage tree, the other takes a single
 * stage and blanks unseen points; the charuco helper runs the second for each camera.
 */
#include "processing/tracking/observation_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using runtime::NaN;

// The stage's points, then its children's, depth first: Observation::to_keypoints's order, without
// building the names.
void append_stage_xyz(const tracking::StageObservation& stage, std::vector<double>& values) {
  // A stage without keypoints adds no values of its own, but its children are still visited.
  if (stage.keypoints) {
    const auto& xyz = stage.keypoints->xyz();
    values.insert(values.end(), xyz.data(), xyz.data() + xyz.size());
  }
  for (const auto& [name, child] : stage.children) append_stage_xyz(child, values);
}

}  // namespace

// Nothing is checked here; a missing stage or a differing point count shows up only when an array
// is built.
void ObservationBuffer::add_observation(tracking::Observation observation) {
  observations_.push_back(std::move(observation));
}

skeleton::NdArray ObservationBuffer::to_keypoints_array() const {
  if (observations_.empty()) throw ValueError("ObservationBuffer is empty");
  std::vector<double> values;
  // -1 means no frame has been counted yet, so the first one sets the expected count, even if that
  // is 0.
  std::int64_t n_points = -1;
  for (const auto& observation : observations_) {
    const std::size_t before = values.size();
    for (const auto& [name, stage] : observation.stages) append_stage_xyz(stage, values);
    const auto points = static_cast<std::int64_t>((values.size() - before) / 3);
    if (n_points >= 0 && points != n_points) {
      throw ValueError(fmt::format(
          "ObservationBuffer.to_keypoints_array: observation at frame {} has {} keypoints, "
          "expected {}",
          observation.frame_number, points, n_points));
    }
    // The first frame's length predicts the total: 36 points are 108 values, so two frames reserve
    // 216.
    if (n_points < 0) values.reserve(observations_.size() * (values.size() - before));
    n_points = points;
  }
  return skeleton::NdArray({static_cast<std::int64_t>(observations_.size()), n_points, 3},
                           std::move(values));
}

skeleton::NdArray ObservationBuffer::to_stage_array(std::string_view stage_name,
                                                    std::optional<int> n_points) const {
  if (observations_.empty()) throw ValueError("ObservationBuffer is empty");
  std::vector<double> values;
  std::int64_t rows_per_frame = -1;
  for (const auto& observation : observations_) {
    const auto* stage = observation.stages.get(stage_name);
    if (stage == nullptr || !stage->keypoints) {
      throw ValueError(fmt::format(
          "ObservationBuffer.to_stage_array: stage '{}' missing from observation at frame {}",
          stage_name, observation.frame_number));
    }
    const auto& keypoints = *stage->keypoints;
    // `n_points` is an upper limit, not a demand: asked for 8, a stage with 5 points gives 5 rows,
    // and that passes as long as every frame gives 5.
    const int rows = n_points ? std::min(*n_points, keypoints.n_points()) : keypoints.n_points();
    if (rows_per_frame >= 0 && rows != rows_per_frame) {
      throw ValueError(fmt::format(
          "ObservationBuffer.to_stage_array: stage '{}' has {} points at frame {}, expected {}",
          stage_name, rows, observation.frame_number, rows_per_frame));
    }
    rows_per_frame = rows;
    for (int row = 0; row < rows; ++row) {
      // A NaN visibility fails this comparison too, so its row is blanked. Blanked rows stay in
      // place, which keeps a row index tied to the same point in every frame.
      if (keypoints.visibility()[row] > 0.0) {
        for (int axis = 0; axis < 3; ++axis) values.push_back(keypoints.xyz()(row, axis));
      } else {
        values.insert(values.end(), {NaN, NaN, NaN});
      }
    }
  }
  return skeleton::NdArray({static_cast<std::int64_t>(observations_.size()), rows_per_frame, 3},
                           std::move(values));
}

std::vector<std::pair<std::string, skeleton::NdArray>> charuco_corner_arrays(
    const ObservationBuffers& observation_buffers, const tracking::CharucoBoardDefinition& board) {
  if (observation_buffers.empty()) {
    throw ValueError("No observation buffers provided to process.");
  }
  std::vector<std::pair<std::string, skeleton::NdArray>> arrays;
  for (const auto& [camera_id, buffer] : observation_buffers) {
    // Looks only for the stage itself; a "charuco" stage without keypoints gets past this and ends
    // as the ValueError of to_stage_array, as does an empty buffer.
    for (const auto& observation : buffer.observations()) {
      if (!observation.stages.contains("charuco")) {
        throw TypeError(
            fmt::format("Buffer for camera ID {} contains non-charuco observations.", camera_id));
      }
    }
    // Cutting at n_corners relies on the board corners being the stage's first rows.
    arrays.emplace_back(camera_id, buffer.to_stage_array("charuco", board.n_corners()));
  }
  return arrays;
}

// Copies two of every three values, so {1, 2, 0, 3, 4, 0} becomes {1, 2, 3, 4}; NaN points stay in
// as NaN pairs.
std::vector<double> pixel_xy(const skeleton::NdArray& xyz) {
  const auto values = xyz.values();
  std::vector<double> xy;
  xy.reserve(values.size() / 3 * 2);
  for (std::size_t i = 0; i + 2 < values.size(); i += 3) {
    xy.insert(xy.end(), {values[i], values[i + 1]});
  }
  return xy;
}

}  // namespace quiltra::processing
