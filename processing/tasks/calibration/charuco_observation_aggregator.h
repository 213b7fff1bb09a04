#pragma once
// Collects the ChArUco tracking results of every frame per camera and turns them into the
// per-camera solver rows of the default calibration solver, in the solver's camera order.

#include <string>
#include <vector>

#include "processing/tasks/calibration/charuco_board_observations.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

// One frame: camera id → its tracking result (a frame without detections is a result without
// stages or keypoints).
using CharucoObservations = tracking::OrderedMap<tracking::Observation>;

class CharucoObservationAggregator {
 public:
  // The first frame. ValueError when its camera ids differ from the ordering's (as sets).
  static CharucoObservationAggregator from_charuco_observation_payload(
      const CharucoObservations& charuco_observations_by_camera,
      std::vector<std::string> anipose_camera_ordering);
  // Appends one more frame; LookupError for a camera not present in the first frame.
  void add_observations(const CharucoObservations& charuco_observations_by_camera);

  // One list of rows per camera in the ordering; a result without a "charuco" stage with keypoints
  // gives no row. The corner count comes from the board (`n_corners` is not read).
  std::vector<std::vector<CharucoSolverRow>> to_anipose_rows(
      int n_corners, const tracking::CharucoBoardDefinition& board_def) const;

  const std::vector<std::string>& anipose_camera_ordering() const {
    return anipose_camera_ordering_;
  }
  const tracking::OrderedMap<std::vector<tracking::Observation>>&
  individual_camera_observations() const {
    return individual_camera_observations_;
  }

 private:
  std::vector<std::string> anipose_camera_ordering_;
  tracking::OrderedMap<std::vector<tracking::Observation>> individual_camera_observations_;
};

// The solver row of one camera's "charuco" keypoints in one frame (no pose yet).
CharucoSolverRow charuco_solver_row(const tracking::Keypoints& keypoints,
                                    const tracking::CharucoBoardDefinition& board,
                                    std::int64_t frame_number);

}  // namespace quiltra::processing
