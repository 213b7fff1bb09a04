/*
 * Looks up both programs, reduces the two results to one flag and a message fit to show the user,
 * and offers the outcome as JSON.
 */
#include "processing/ffmpeg/ffmpeg_check.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/logs/logger.h"
#include "runtime/system/subprocess.h"

namespace quiltra::processing {
namespace {

auto& ffmpeg_check_logger = runtime::get_logger("processing.ffmpeg.ffmpeg_check");

std::optional<std::string> program_path(const std::string& name) {
  const auto path = runtime::find_program_on_path(name);
  return path ? std::optional<std::string>(path->string()) : std::nullopt;
}

// An empty optional becomes null, so the key stays present in the JSON and readers need not tell
// absent from missing.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json FfmpegAvailability::to_json() const {
  return {{"found", found},
          {"ffmpeg_path", optional_text(ffmpeg_path)},
          {"ffprobe_path", optional_text(ffprobe_path)},
          {"message", message}};
}

FfmpegAvailability check_ffmpeg_available() {
  // Both lookups run before anything is decided, so the message can name both programs when
  // neither is there. `found` keeps its default of false until both paths are known.
  FfmpegAvailability result{.ffmpeg_path = program_path("ffmpeg"),
                            .ffprobe_path = program_path("ffprobe")};
  if (result.ffmpeg_path && result.ffprobe_path) {
    result.found = true;
    result.message = fmt::format("Found ffmpeg at: {}", *result.ffmpeg_path);
    return result;
  }
  // At least one program is missing here, so having ffmpeg means that ffprobe is the missing one,
  // and the other way round.
  const char* missing = result.ffmpeg_path    ? "ffprobe"
                        : result.ffprobe_path ? "ffmpeg"
                                              : "ffmpeg and ffprobe";
  result.message = fmt::format(
      "Could not find {} on your system PATH - install ffmpeg to enable video synchronization",
      missing);
  ffmpeg_check_logger.warning("{}", result.message);
  return result;
}

}  // namespace quiltra::processing
