#pragma once
// Whether the `ffmpeg` and `ffprobe` programs that video synchronisation runs are on PATH.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quiltra::processing {

struct FfmpegAvailability {
  bool found = false;  // both programs found
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ffprobe_path;
  std::string message{};

  // The four fields under their names.
  nlohmann::ordered_json to_json() const;
};

// Never fails: a missing program is reported in the result and logged as a warning.
FfmpegAvailability check_ffmpeg_available();

}  // namespace quiltra::processing
