#pragma once
// The interface behind which video files are probed and cut. Backends hold no state of their own,
// are cheap to create, and are built from a VideoBackendKind wherever one is needed.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "sync/models.h"

namespace quiltra::sync {

class VideoBackend {
 public:
  virtual ~VideoBackend() = default;
  // Path, stem, duration and frame rate; frame_count stays empty.
  virtual VideoInfo probe(const fs::path& filepath) = 0;
  // Writes `frame_count` frames starting at `start_seconds` to `output_path`; returns it.
  virtual fs::path trim(const fs::path& filepath, double start_seconds, std::int64_t frame_count,
                        const fs::path& output_path) = 0;
};

// Child programs of the backend are killed when `stop` is requested.
std::unique_ptr<VideoBackend> get_backend(VideoBackendKind kind, std::stop_token stop = {});
// ValueError "Unknown video backend kind: {kind}" for any other text than "ffmpeg"/"piped_decoder".
std::unique_ptr<VideoBackend> get_backend(std::string_view kind, std::stop_token stop = {});

}  // namespace quiltra::sync
