/*
 * Adds both marker detectors to the given registry by calling their own registration functions,
 * ArUco before ChArUco.
 */
#include "tracking/detectors/charuco/marker_detectors.h"

#include "tracking/detectors/charuco/aruco_detector.h"
#include "tracking/detectors/charuco/charuco_detector.h"

namespace quiltra::tracking {

void register_marker_detectors(KeypointDetectorRegistry& registry) {
  register_aruco_detector(registry);
  register_charuco_detector(registry);
}

}  // namespace quiltra::tracking
