#pragma once
// The whole content of a file, as the tests compare it; empty when it cannot be read.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quiltra::test_helpers {

inline std::string read_file(const std::filesystem::path& path) {
  std::ostringstream text;
  std::ifstream file(path, std::ios::binary);
  if (file) text << file.rdbuf();
  return text.str();
}

}  // namespace quiltra::test_helpers
