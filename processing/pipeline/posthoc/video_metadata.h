#pragma once
// What a recording's video announces in its container header, and the frame range taken from it.
// Camera id and index come from the file name (canonical "<recording>.id-<id>.idx-<index>" or a
// best guess); an index that cannot be parsed is -1.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "camera/recorders/recording_info.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

struct VideoMetadata {
  std::filesystem::path file_path{};
  int width = 0;     // px
  int height = 0;    // px
  double fps = 0.0;  // may be 0
  std::int64_t frame_count = 0;
  std::string fourcc{};
  double duration_seconds = 0.0;  // frame_count / fps, 0.0 when fps <= 0
  std::int64_t start_frame = 0;
  std::int64_t end_frame = 0;  // excluded

  // Computes the duration and checks 0 <= start_frame < end_frame <= frame_count (end_frame
  // defaults to frame_count): ValueError "Invalid frame range: start_frame=.., end_frame=.." or
  // "end_frame (..) exceeds total frame_count (..)".
  static VideoMetadata create(std::filesystem::path file_path, int width, int height, double fps,
                              std::int64_t frame_count, std::string fourcc,
                              std::int64_t start_frame = 0,
                              std::optional<std::int64_t> end_frame = std::nullopt);

  camera::ParsedVideoFilename parsed_filename() const;
  std::string recording_name() const { return parsed_filename().recording_name; }
  std::string camera_id() const { return parsed_filename().camera_id; }
  int camera_index() const { return parsed_filename().camera_index; }
};

// Camera id → metadata of its video, in the recording's video order.
using VideoMetadataById = tracking::OrderedMap<VideoMetadata>;

}  // namespace quiltra::processing
