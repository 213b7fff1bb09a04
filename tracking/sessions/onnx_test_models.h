#pragma once
// Test and benchmark helpers of the ONNX session and its detectors: small ONNX models generated with
// Debian's Python (python3-onnx) through onnx_test_models.py beside this file (see that script for
// the model kinds), an empty session, and the text of an expected error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <string>

#include "tracking/sessions/onnx_session.h"
#include "source_dir.h"

namespace quiltra::tracking::test_support {

inline std::filesystem::path onnx_test_models_script() {
  return std::filesystem::path(QUILTRA_SOURCE_DIR) / "tracking/sessions/onnx_test_models.py";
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

// A session holding no model, for detectors whose pre- and post-processing need none.
inline std::shared_ptr<OnnxSession> empty_onnx_session() {
  return std::make_shared<OnnxSession>(OrderedMap<std::unique_ptr<LoadedOnnxModel>>{}, ExecutionProviderName::cpu, 0,
                                       1);
}

// The text of the `Error` that `f` raises (a test failure when it raises none).
template <class Error, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const Error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

}  // namespace quiltra::tracking::test_support
