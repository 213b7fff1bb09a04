#pragma once
// Registers the marker and board detectors ("aruco", then "charuco") in the keypoint-detector
// registry. Registering again changes nothing.

#include "tracking/detectors/detector_registry.h"

namespace quiltra::tracking {

void register_marker_detectors(KeypointDetectorRegistry& registry);

}  // namespace quiltra::tracking
