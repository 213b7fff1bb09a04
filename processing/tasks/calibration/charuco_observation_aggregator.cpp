/*
 * Gathers each camera's tracking results frame by frame and turns them into solver rows. The first
 * payload fixes which camera ids exist, and later payloads append to those lists. The conversion
 * then walks the cameras in the stored ordering, so the outer index of the result is the solver's
 * camera index and not the payload's order.
 */
#include "processing/tasks/calibration/charuco_observation_aggregator.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "runtime/errors.h"
#include "tracking/detectors/charuco/charuco_corners.h"

namespace quiltra::processing {
CharucoObservationAggregator CharucoObservationAggregator::from_charuco_observation_payload(
    const CharucoObservations& charuco_observations_by_camera,
    std::vector<std::string> anipose_camera_ordering) {
  // Both sides are compared as sets, so the payload may list the cameras in a different order from
  // the solver.
  std::set<std::string> given;
  for (const auto& [camera_id, observation] : charuco_observations_by_camera) {
    given.insert(camera_id);
  }
  if (given != std::set<std::string>(anipose_camera_ordering.begin(),
                                     anipose_camera_ordering.end())) {
    throw ValueError(
        "charuco_observations_by_camera and anipose_camera_ordering must have the same camera ids");
  }
  CharucoObservationAggregator aggregator;
  aggregator.anipose_camera_ordering_ = std::move(anipose_camera_ordering);
  for (const auto& [camera_id, observation] : charuco_observations_by_camera) {
    // The keys created here are the ones add_observations accepts later.
    aggregator.individual_camera_observations_[camera_id].push_back(observation);
  }
  return aggregator;
}

void CharucoObservationAggregator::add_observations(
    const CharucoObservations& charuco_observations_by_camera) {
  for (const auto& [camera_id, observation] : charuco_observations_by_camera) {
    // find is used instead of operator[], which would quietly create a list for an unknown camera.
    auto found = individual_camera_observations_.find(camera_id);
    if (found == individual_camera_observations_.end()) {
      throw LookupError(fmt::format("Camera {} was not in the first frame's observations",
                                    camera_id));
    }
    found->second.push_back(observation);
  }
}

std::vector<std::vector<CharucoSolverRow>> CharucoObservationAggregator::to_anipose_rows(
    int /*n_corners*/, const tracking::CharucoBoardDefinition& board_def) const {
  std::vector<std::vector<CharucoSolverRow>> rows;
  for (const auto& camera_id : anipose_camera_ordering_) {
    auto& camera_rows = rows.emplace_back();
    for (const auto& observation : individual_camera_observations_.at(camera_id)) {
      const auto* stage = observation.stages.get("charuco");
      // Skipped results leave no gap, so the lists of two cameras can differ in length. A row's
      // frame is known by its frame_number, not by its position.
      if (stage == nullptr || !stage->keypoints) continue;
      camera_rows.push_back(
          charuco_solver_row(*stage->keypoints, board_def, observation.frame_number));
    }
  }
  return rows;
}

CharucoSolverRow charuco_solver_row(const tracking::Keypoints& keypoints,
                                    const tracking::CharucoBoardDefinition& board,
                                    std::int64_t frame_number) {
  const auto detected = tracking::to_anipose_camera_row(keypoints, board, frame_number);
  CharucoSolverRow row;
  // framenum is the pair (0, frame_number), so element 1 carries the frame.
  row.frame_number = detected.framenum[1];
  for (Eigen::Index i = 0; i < detected.corners.rows(); ++i) {
    row.corners.emplace_back(detected.corners(i, 0), detected.corners(i, 1));
  }
  for (const auto id : detected.ids) row.ids.push_back(static_cast<int>(id));
  for (Eigen::Index i = 0; i < detected.filled.rows(); ++i) {
    row.filled.emplace_back(detected.filled(i, 0), detected.filled(i, 1));
  }
  return row;
}

}  // namespace quiltra::processing
