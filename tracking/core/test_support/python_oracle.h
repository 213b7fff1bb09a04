#pragma once
// Test helper: runs a script with Debian's Python (numpy, scipy) and returns its standard output.
// Used to compute expected values independently of the code under test.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quiltra::tracking::test_support {

inline std::string run_python(const std::string& script) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quiltra_oracle_" + std::to_string(::getpid()) + ".py");
  {
    std::ofstream file(path);
    file << script;
  }
  const std::string command = "/usr/bin/python3 " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "could not run " << command;
    return {};
  }
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed:\n" << script;
  return output;
}

// Splits whitespace-separated numbers ("nan" included).
inline std::vector<double> parse_numbers(const std::string& text) {
  std::vector<double> values;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) break;
    std::size_t used = 0;
    values.push_back(std::stod(text.substr(pos), &used));
    pos += used;
  }
  return values;
}

}  // namespace quiltra::tracking::test_support
