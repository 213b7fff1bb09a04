#pragma once
// This build's landmarker back end: MediaPipe's pose, hand and face landmarker tasks on their own
// networks, read from the ".task" bundle, converted to ONNX and run by ONNX Runtime.

#include "tracking/detectors/mediapipe/landmarker.h"

namespace quiltra::tracking {

// Landmarkers on the CPU, or on a CUDA device when their options ask for the GPU; without one
// their creation fails with a GPU context error (which the session's GPU probe recognises).
// Bundle and model faults are UnusableBundleError or FileNotFoundError naming the bundle and
// member; options out of range are ValueError.
LandmarkerFactory onnx_landmarker_factory();

}  // namespace quiltra::tracking
