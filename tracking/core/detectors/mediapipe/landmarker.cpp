#include "tracking/core/detectors/mediapipe/landmarker.h"

#include "runtime/errors.h"

namespace quiltra::tracking {

// Obtaining the factory succeeds even without MediaPipe; the RuntimeError comes when the factory
// is called, so the failure waits until a landmarker is wanted.
LandmarkerFactory unavailable_landmarker_factory() {
  return [](const LandmarkerOptions&) -> std::unique_ptr<Landmarker> {
    throw RuntimeError(
        "MediaPipe is not available in this build: its landmarker tasks need the TensorFlow Lite "
        "runtime, which this build does not include. Use the RTMPose tracker instead.");
  };
}

}  // namespace quiltra::tracking
