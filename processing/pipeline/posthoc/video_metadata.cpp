/*
 * Builds the metadata record of one video from its header values, refusing an invalid frame range,
 * and derives the recording and camera names from the file path on request.
 */
#include "processing/pipeline/posthoc/video_metadata.h"

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::processing {

VideoMetadata VideoMetadata::create(std::filesystem::path file_path, int width, int height,
                                    double fps, std::int64_t frame_count, std::string fourcc,
                                    std::int64_t start_frame,
                                    std::optional<std::int64_t> end_frame) {
  VideoMetadata metadata;
  metadata.file_path = std::move(file_path);
  metadata.width = width;
  metadata.height = height;
  metadata.fps = fps;
  metadata.frame_count = frame_count;
  metadata.fourcc = std::move(fourcc);
  // Covers the whole file, not the chosen range: 12 frames at 30 fps give 0.4 s.
  metadata.duration_seconds = fps > 0.0 ? static_cast<double>(frame_count) / fps : 0.0;
  metadata.start_frame = start_frame;
  metadata.end_frame = end_frame.value_or(frame_count);
  // With the default end, a frame count of 0 or below is refused here; the check after it matters
  // only for an end_frame passed in.
  if (metadata.start_frame < 0 || metadata.start_frame >= metadata.end_frame) {
    throw ValueError(fmt::format("Invalid frame range: start_frame={}, end_frame={}",
                                 metadata.start_frame, metadata.end_frame));
  }
  if (metadata.end_frame > frame_count) {
    throw ValueError(fmt::format("end_frame ({}) exceeds total frame_count ({})",
                                 metadata.end_frame, frame_count));
  }
  return metadata;
}

// Parsed anew on each call and never stored, so the result follows file_path.
camera::ParsedVideoFilename VideoMetadata::parsed_filename() const {
  return camera::ParsedVideoFilename::from_path(file_path);
}

}  // namespace quiltra::processing
