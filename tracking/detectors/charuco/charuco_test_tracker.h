#pragma once
// For tests and tools: a tracker with one stage "charuco" holding one ChArUco detector on a CPU
// session, the form in which calibration tracks the board.

#include <memory>

#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/detectors/charuco/marker_detectors.h"
#include "tracking/tracker/tracker.h"

namespace quiltra::tracking {

inline std::unique_ptr<Tracker> make_charuco_tracker(
    const CharucoBoardDefinition& board = CharucoBoardDefinition::create_letter_size_5x3()) {
  register_marker_detectors(KEYPOINT_DETECTOR_REGISTRY());
  DetectionStageConfig stage;
  stage.name = "charuco";
  stage.keypoint_detectors.push_back(std::make_shared<CharucoDetectorConfig>(board));
  TrackerConfig config;
  config.stages.push_back(stage);
  SessionMap sessions;
  sessions.insert_or_assign("cpu", CpuSession::create());
  return Tracker::create(config, sessions);
}

}  // namespace quiltra::tracking
