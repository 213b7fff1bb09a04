#pragma once
// Choosing a writer FourCC that works on this machine, by writing a small probe file.

#include <chrono>
#include <functional>
#include <opencv2/core/types.hpp>
#include <string>
#include <vector>

#include "camera/recorders/video_writers.h"

namespace quiltra::camera {

inline const std::vector<std::string> WEB_COMPATIBLE_CODECS{"X264", "H264", "avc1", "X264_FFMPEG"};
inline const std::vector<std::string> NON_WEB_CODECS{"mp4v", "XVID", "MJPG"};
inline constexpr std::chrono::seconds CODEC_PROBE_TIMEOUT{5};
inline constexpr double CODEC_PROBE_FRAMERATE = 30.0;
inline constexpr std::uintmax_t CODEC_PROBE_MIN_BYTES = 100;

// The extension FOURCC_TO_EXTENSION gives the token, or "avi" for a token it lacks.
std::string writer_extension_or_avi(const std::string& fourcc);

// Whether a writer with the token writes one black frame of frame_size (width, height) into a
// temporary file of at least 100 bytes. Never throws. The probe runs on its own thread: a writer
// that hangs is abandoned after `timeout` (it finishes in the background on a file already
// removed) and the token counts as not working.
bool probe_codec(const std::string& fourcc, cv::Size frame_size,
                 const VideoWriterFactory& factory = open_video_writer,
                 std::chrono::milliseconds timeout = CODEC_PROBE_TIMEOUT);

using CodecProbe = std::function<bool(const std::string& fourcc, cv::Size frame_size)>;

// The requested token when it works, else the first working web-compatible token, else the first
// working non-web token; RuntimeError when none works.
std::string resolve_writer_fourcc(
    const std::string& requested_fourcc, cv::Size frame_size,
    const CodecProbe& probe = [](const std::string& fourcc, cv::Size size) {
      return probe_codec(fourcc, size);
    });

}  // namespace quiltra::camera
