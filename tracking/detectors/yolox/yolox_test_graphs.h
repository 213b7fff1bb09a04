#pragma once
// Test helper: writes one of the synthetic YOLOX-style graphs of yolox_test_graphs.py (see there)
// into a per-process temporary folder, removing derived files of an earlier run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include "source_dir.h"

namespace quiltra::tracking::test_support {

inline std::filesystem::path yolox_test_graph(const std::string& kind, const std::string& name) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("quiltra_yolox_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / name;
  for (const char* suffix : {"", ".dynbatch_v2.onnx", ".prenms.onnx"}) fs::remove(out.string() + suffix);
  const std::string command = "/usr/bin/python3 '" QUILTRA_SOURCE_DIR
                              "/tracking/detectors/yolox/yolox_test_graphs.py' " +
                              kind + " '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

}  // namespace quiltra::tracking::test_support
