#pragma once
// Test and benchmark helper: generates small ONNX models with Debian's Python (python3-onnx) through
// onnx_test_models.py beside this file. See that script for the model kinds.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quiltra::tracking::test_support {

inline std::filesystem::path onnx_test_models_script() {
  return std::filesystem::path(QUILTRA_SOURCE_DIR) / "tracking/core/sessions/onnx_test_models.py";
}

// Writes the model to `out` and returns it; std::runtime_error when the generator fails.
inline std::filesystem::path make_test_model(const std::filesystem::path& out, const std::string& kind,
                                             int height, int width, int keypoints,
                                             const std::string& extra = "") {
  const std::string command = "/usr/bin/python3 '" + onnx_test_models_script().string() + "' " +
                              kind + " '" + out.string() + "' " + std::to_string(height) + " " +
                              std::to_string(width) + " " + std::to_string(keypoints) + " " + extra;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("model generation failed: " + command);
  return out;
}

}  // namespace quiltra::tracking::test_support
