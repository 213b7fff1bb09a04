#pragma once
// Registers the board and marker detectors ("charuco", "aruco") in the keypoint-detector registry.
// Registering again changes nothing.

#include "tracking/core/detectors/detector_registry.h"

namespace quiltra::tracking {

void register_marker_detectors(KeypointDetectorRegistry& registry);

}  // namespace quiltra::tracking
