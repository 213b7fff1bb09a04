#pragma once
// A quick look at a file, by libavformat alone, before OpenCV or the frame reader (video_reader.h)
// opens it: OpenCV's FFmpeg back-end
// holds one process-wide lock for a whole open, so a file that cannot be a video (a header
// followed by gigabytes of zeros, as a power cut leaves one) would hold every other open behind it
// for the whole open bound. The look reads at most VIDEO_PROBE_MAX_BYTES of the video (attachments
// are skipped unread, video_source.h), gives up after VIDEO_PROBE_TIMEOUT_MS, whatever the file's
// size, and shares no lock with any other open. A frame larger than VIDEO_MAX_PIXELS is refused
// before any decoder exists: a small file of huge dimensions would otherwise cost hundreds of
// megabytes per open.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "camera/types/video_source.h"

namespace quiltra::camera {

inline constexpr std::uint64_t VIDEO_PROBE_MAX_BYTES = 64ull << 20;
inline constexpr std::chrono::milliseconds VIDEO_PROBE_TIMEOUT_MS{3'000};

// The bounds of one look; every open uses the defaults.
struct VideoProbeLimits {
  std::uint64_t max_bytes = VIDEO_PROBE_MAX_BYTES;
  std::chrono::milliseconds timeout = VIDEO_PROBE_TIMEOUT_MS;
};

// What a look found: why the file cannot be opened as a video (not a plain file, no container
// FFmpeg recognises, no video stream, frames larger than VIDEO_MAX_PIXELS, no video packet within
// the bounds, storage that did not answer in time), or nothing when it can; and how many bytes of
// the file it read.
struct VideoProbe {
  std::optional<std::string> failure;
  std::uint64_t bytes_read = 0;
};
VideoProbe probe_video_file(const std::filesystem::path& path, const VideoProbeLimits& limits = {});

// probe_video_file's failure.
std::optional<std::string> video_probe_failure(const std::filesystem::path& path,
                                               const VideoProbeLimits& limits = {});

}  // namespace quiltra::camera
