#pragma once
// Test support shared by the skeleton tests.

#include <functional>
#include <string>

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

}  // namespace quiltra::skeleton::testing
