#pragma once
// The trace text of the failure being handled, in the form
//   Traceback (most recent call last):
//     File "<program>", in <function>      (the call stack where it was caught, oldest first)
//   <Kind>: <message>
// Nested failures (std::throw_with_nested) follow, each introduced by Python's linking sentence.

#include <exception>
#include <optional>
#include <string>

namespace quiltra::runtime {

// Empty when no failure is being handled. `skip_frames` leaves out the innermost frames.
std::optional<std::string> current_exception_trace(int skip_frames = 1);
// "<Kind>: <message>" of a failure.
std::string exception_summary(const std::exception_ptr& error);

}  // namespace quiltra::runtime
