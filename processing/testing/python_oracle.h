#pragma once
// Test-only: runs a script with Debian's Python (numpy, scipy, toml) and returns its standard
// output. Input goes through a file so scripts can read any amount of data.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace quiltra::processing::test_rig {

inline std::string run_python(const std::string& script, const std::string& input = "") {
  const auto dir = std::filesystem::temp_directory_path();
  const auto stem = "quiltra_oracle_" + std::to_string(::getpid()) + "_" +
                    std::to_string(std::hash<std::string>{}(script + input));
  const auto script_path = dir / (stem + ".py");
  const auto input_path = dir / (stem + ".in");
  std::ofstream(script_path) << script;
  std::ofstream(input_path) << input;
  const std::string command =
      "/usr/bin/python3 '" + script_path.string() + "' < '" + input_path.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start /usr/bin/python3");
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(script_path);
  std::filesystem::remove(input_path);
  if (status != 0) throw std::runtime_error("python failed: " + output);
  return output;
}

}  // namespace quiltra::processing::test_rig
