#pragma once
// Test helpers: run a command, or a script with Debian's Python (numpy, scipy), and return its
// standard output. Used to compute expected values independently of the code under test.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace quiltra::tracking::test_support {

// Runs `command` through the shell and returns its standard output; a test failure when it does
// not exit with 0.
inline std::string run_command(const std::string& command) {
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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed:\n" << output;
  return output;
}

inline std::string run_python(const std::string& script) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quiltra_oracle_" + std::to_string(::getpid()) + ".py");
  {
    std::ofstream file(path);
    file << script;
  }
  const std::string output = run_command("/usr/bin/python3 " + path.string());
  std::filesystem::remove(path);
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
