/*
 * Picks the model folder, lists its networks and loads one as raw bytes, the form convert_to_onnx
 * takes. A folder that is not found is an empty optional, so a test can skip.
 */
#pragma once
// Where tests find MediaPipe's published TFLite networks: the checkout's
// third_party/mediapipe/npm_models, else the folder QUILTRA_MEDIAPIPE_NPM_MODELS names.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "source_dir.h"

namespace quiltra::tracking::tflite::test_support {

inline std::optional<std::filesystem::path> npm_models_folder() {
  const std::filesystem::path bundled =
      std::filesystem::path(QUILTRA_SOURCE_DIR) / "third_party/mediapipe/npm_models";
  // pose_detection.tflite stands for the whole set: a folder without it counts as absent, and the
  // checkout wins over the environment variable.
  if (std::filesystem::exists(bundled / "pose_detection.tflite")) return bundled;
  if (const char* env = std::getenv("QUILTRA_MEDIAPIPE_NPM_MODELS")) {
    if (std::filesystem::exists(std::filesystem::path(env) / "pose_detection.tflite")) return env;
  }
  return std::nullopt;
}

// The .tflite files of the folder, sorted.
inline std::vector<std::filesystem::path> npm_model_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".tflite") files.push_back(entry.path());
  }
  // directory_iterator promises no order; sorting gives the same sequence on each machine.
  std::sort(files.begin(), files.end());
  return files;
}

inline std::vector<std::byte> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that does not open reads as no characters, so the result is an empty vector and not an
  // error.
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

}  // namespace quiltra::tracking::tflite::test_support
