#pragma once
// Cuts by decoding the source through an ffmpeg child that pipes 24-bit BGR frames, keeping the
// wanted frames and writing them with OpenCV's "mp4v" writer. The output has no sound track.

#include <optional>
#include <string>

#include "sync/backends/ffmpeg_backend.h"

namespace quiltra::sync {

// Display rotation (degrees) -> filter applied while decoding; nullopt for a rotation not handled.
std::optional<std::string> rotation_filter(int rotation_degrees);

class PipedDecoderBackend : public VideoBackend {
 public:
  explicit PipedDecoderBackend(std::stop_token stop = {}) : stop_(stop), probe_backend_(stop) {}
  VideoInfo probe(const fs::path& filepath) override { return probe_backend_.probe(filepath); }
  fs::path trim(const fs::path& filepath, double start_seconds, std::int64_t frame_count,
                const fs::path& output_path) override;

 private:
  std::stop_token stop_;
  FfmpegBackend probe_backend_;
};

}  // namespace quiltra::sync
