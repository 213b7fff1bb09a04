#pragma once
// Test support shared by the skeleton tests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"
#include "testing/log_capture.h"

namespace quiltra::skeleton::testing {

// The message of the `Error` that `action` throws, or "(no error)".
template <class Error>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

using test_helpers::LogCapture;

// Runs a program that prints one JSON document and returns it (null after a reported failure).
inline nlohmann::json run_json_program(const std::vector<std::string>& argv) {
  const runtime::ProgramOutput result =
      runtime::run_program(argv, {.time_limit = std::chrono::minutes(2)});
  if (result.exit_code != 0) {
    ADD_FAILURE() << argv.front() << " failed: " << result.stderr_text;
    return nullptr;
  }
  return nlohmann::json::parse(result.stdout_text);
}

}  // namespace quiltra::skeleton::testing
