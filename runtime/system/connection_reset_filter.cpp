/*
 * Wraps an event loop's error handler in a closure that tests each report first and returns early
 * on a match, so that only the rest reaches the wrapped handler or, if there is none, the logger.
 */
#include "runtime/system/connection_reset_filter.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "runtime/logs/logger.h"

namespace quiltra::runtime {
namespace {

auto& connection_reset_filter_logger = get_logger("runtime.system.connection_reset_filter");

}  // namespace

bool is_connection_reset_noise(std::error_code error, std::string_view message) {
  // Comparing with std::errc goes by condition, so an ECONNRESET from the system category matches
  // as well as a generic one.
  if (error == std::errc::connection_reset) return true;
  std::string lowered(message);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("connection_lost") != std::string::npos;
}

LoopErrorHandler suppress_proactor_connection_reset(LoopErrorHandler previous) {
  connection_reset_filter_logger.debug(
      "Registered proactor ConnectionResetError suppressor on event loop");
  return [previous = std::move(previous)](std::error_code error, std::string_view message) {
    if (is_connection_reset_noise(error, message)) return;
    // Calling an empty std::function would throw std::bad_function_call, hence the test.
    if (previous) {
      previous(error, message);
    } else if (error) {
      connection_reset_filter_logger.error("{}: {}", message, error.message());
    } else {
      connection_reset_filter_logger.error("{}", message);
    }
  };
}

}  // namespace quiltra::runtime
