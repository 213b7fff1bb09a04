/*
 * Provides a landmarker factory that only throws, and a check that recognises it inside a
 * LandmarkerFactory, so that the same error can be raised before a landmarker is created.
 */
#include "tracking/detectors/mediapipe/landmarker.h"

#include "runtime/errors.h"

namespace quiltra::tracking {

namespace {

// A named type, so that require_landmarker_backend can recognise this back end.
struct UnavailableLandmarkers {
  std::unique_ptr<Landmarker> operator()(const LandmarkerOptions&) const {
    throw RuntimeError(
        "MediaPipe is not available in this build: its landmarker tasks need the TensorFlow Lite "
        "runtime, which this build does not include. Use the RTMPose tracker instead.");
  }
};

}  // namespace

LandmarkerFactory unavailable_landmarker_factory() { return UnavailableLandmarkers{}; }

void require_landmarker_backend(const LandmarkerFactory& landmarkers) {
  // target() gives null for a callable of another type, which passes; default options suffice
  // because the operator ignores them.
  if (const auto* unavailable = landmarkers.target<UnavailableLandmarkers>()) (*unavailable)({});
}

}  // namespace quiltra::tracking
