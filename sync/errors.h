#pragma once
// Failures raised by the synchronisation library. A job reports the text of these as it is.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "runtime/errors.h"

namespace quiltra::sync {

// Base of every failure the library raises itself.
class TamselSyncError : public quiltra::RuntimeError {
 public:
  using quiltra::RuntimeError::RuntimeError;
};

// A video's duration, frame rate or audio sample rate cannot be determined.
class VideoProbeError : public TamselSyncError {
 public:
  using TamselSyncError::TamselSyncError;
};

// An ffmpeg or ffprobe run failed or timed out. what() shows the message and all three details;
// to_json/from_json carry all four fields across a process boundary.
class BackendSubprocessError : public TamselSyncError {
 public:
  explicit BackendSubprocessError(std::string message, std::string stderr_text = {},
                                  std::optional<int> returncode = std::nullopt,
                                  bool timed_out = false);

  const std::string& message() const { return message_; }
  const std::string& stderr_text() const { return stderr_text_; }
  std::optional<int> returncode() const { return returncode_; }
  bool timed_out() const { return timed_out_; }

 private:
  std::string message_;
  std::string stderr_text_;
  std::optional<int> returncode_;
  bool timed_out_;
};

void to_json(nlohmann::json& j, const BackendSubprocessError& error);
BackendSubprocessError backend_subprocess_error_from_json(const nlohmann::json& j);

}  // namespace quiltra::sync
