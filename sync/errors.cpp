/*
 * Builds the text of a failed subprocess run and moves the error to and from JSON. The constructor
 * gives the base class the full text and keeps the four parts separately, so the receiving side
 * can rebuild the same error from them.
 */
#include "sync/errors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quiltra::sync {
namespace {

std::string describe(const std::string& message, const std::string& stderr_text,
                     std::optional<int> returncode, bool timed_out) {
  return fmt::format("{} (returncode={}, timed_out={}, stderr={})", message,
                     returncode ? std::to_string(*returncode) : "None",
                     timed_out ? "True" : "False", stderr_text);
}

}  // namespace

// The base class is initialised first, so describe still reads the strings before they are moved
// into the members.
BackendSubprocessError::BackendSubprocessError(std::string message, std::string stderr_text,
                                               std::optional<int> returncode, bool timed_out)
    : TamselSyncError(describe(message, stderr_text, returncode, timed_out)),
      message_(std::move(message)),
      stderr_text_(std::move(stderr_text)),
      returncode_(returncode),
      timed_out_(timed_out) {}

void to_json(nlohmann::json& j, const BackendSubprocessError& error) {
  j = {{"message", error.message()},
       {"stderr", error.stderr_text()},
       {"returncode", error.returncode() ? nlohmann::json(*error.returncode()) : nullptr},
       {"timed_out", error.timed_out()}};
}

// "message" and "returncode" must be present, though the latter may be null. Starting from the
// bare message keeps the details from being appended twice.
BackendSubprocessError backend_subprocess_error_from_json(const nlohmann::json& j) {
  const auto& rc = j.at("returncode");
  return BackendSubprocessError(j.at("message").get<std::string>(),
                                j.value("stderr", std::string{}),
                                rc.is_null() ? std::nullopt : std::optional<int>(rc.get<int>()),
                                j.value("timed_out", false));
}

}  // namespace quiltra::sync
