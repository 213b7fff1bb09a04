#pragma once
// Where MediaPipe's networks and bundles (built by scripts/install-deps from the npm packages) and
// the example photos and video (Debian's opencv-doc) lie, for tests and benchmarks.

#include <filesystem>

#include "source_dir.h"

namespace quiltra::test_helpers {

// "mediapipe-models/..." below it holds the ".task" bundles at their download paths.
inline std::filesystem::path mediapipe_models_dir() {
  return QUILTRA_SOURCE_DIR "/third_party/mediapipe/models";
}

// The TFLite networks under their npm names ("pose_detection.tflite", "pose_landmark_full.tflite",
// "palm_detection_full.tflite", "hand_landmark_full.tflite", "face_detection_short_range.tflite",
// "face_landmark_with_attention.tflite", ...).
inline std::filesystem::path mediapipe_npm_models_dir() {
  return QUILTRA_SOURCE_DIR "/third_party/mediapipe/npm_models";
}

// messi5.jpg, basketball1.png, basketball2.png, vtest.avi, ...
inline std::filesystem::path opencv_example_data_dir() {
  return "/usr/share/doc/opencv-doc/examples/data";
}

}  // namespace quiltra::test_helpers
