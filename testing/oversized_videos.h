#pragma once
// Small video files that cost or carry much: an MJPEG frame of a few megabytes that decodes to
// hundreds (alone, or after small frames), and a sound Matroska clip that carries a large
// attachment before its first frame.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"
#include "testing/file_text.h"

namespace quiltra::test_helpers {

namespace detail {

inline void run_ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-v", "error", "-y"});
  const auto made = runtime::run_program(arguments, {.time_limit = std::chrono::seconds(120)});
  if (made.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + made.stderr_text);
}

inline void put_u16_be(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value >> 8);
  bytes[at + 1] = static_cast<char>(value & 0xFF);
}

}  // namespace detail

// One mid-grey MJPEG frame of `width` x `height` (multiples of 16), a few megabytes that a
// decoder makes into width x height x 1.5 bytes. Built from a small frame with the standard
// tables, where every 16 x 16 block of grey is the same four bytes.
inline std::string grey_mjpeg_frame(const std::filesystem::path& scratch, std::uint16_t width,
                                    std::uint16_t height) {
  const std::filesystem::path small = scratch.string() + ".small.mjpeg";
  detail::run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=16x16", "-frames:v", "1", "-c:v",
                      "mjpeg", "-huffman", "default", "-pix_fmt", "yuvj420p", "-f", "mjpeg",
                      small.string()});
  std::string frame = read_file(small);
  std::filesystem::remove(small);
  const auto start_of_frame = frame.find("\xFF\xC0");
  const auto start_of_scan = frame.find("\xFF\xDA");
  if (start_of_frame == std::string::npos || start_of_scan == std::string::npos) {
    throw std::runtime_error("no JPEG frame or scan header");
  }
  detail::put_u16_be(frame, start_of_frame + 5, height);
  detail::put_u16_be(frame, start_of_frame + 7, width);
  const std::size_t scan_header = (static_cast<unsigned char>(frame[start_of_scan + 2]) << 8) |
                                  static_cast<unsigned char>(frame[start_of_scan + 3]);
  frame.resize(start_of_scan + 2 + scan_header);
  const std::string block("\x28\xA2\x8A\x00", 4);  // four grey luma blocks, grey Cb and Cr
  const std::size_t blocks = std::size_t{width / 16u} * (height / 16u);
  frame.reserve(frame.size() + blocks * block.size() + 2);
  for (std::size_t i = 0; i < blocks; ++i) frame += block;
  frame += "\xFF\xD9";
  return frame;
}

// MJPEG frames as `video`: in AVI, whose header states the first frame's size, or (".mjpeg") as a
// bare JPEG stream that says it only in each frame.
inline void write_mjpeg_video(const std::filesystem::path& video, const std::string& frames) {
  std::filesystem::create_directories(video.parent_path());
  if (video.extension() == ".mjpeg") {
    std::ofstream(video, std::ios::binary) << frames;
    return;
  }
  const std::filesystem::path bare = video.string() + ".mjpeg";
  std::ofstream(bare, std::ios::binary) << frames;
  detail::run_ffmpeg(
      {"-f", "mjpeg", "-framerate", "30", "-i", bare.string(), "-c", "copy", video.string()});
  std::filesystem::remove(bare);
}

// One grey frame of `width` x `height` as `video` (see write_mjpeg_video).
inline void make_huge_frame_video(const std::filesystem::path& video, std::uint16_t width,
                                  std::uint16_t height) {
  std::filesystem::create_directories(video.parent_path());
  write_mjpeg_video(video, grey_mjpeg_frame(video, width, height));
}

// `small_frames` grey frames of 16 x 16, then one of `width` x `height`, as `video`.
inline void make_growing_frame_video(const std::filesystem::path& video, int small_frames,
                                     std::uint16_t width, std::uint16_t height) {
  std::filesystem::create_directories(video.parent_path());
  const std::string small = grey_mjpeg_frame(video, 16, 16);
  std::string frames;
  for (int i = 0; i < small_frames; ++i) frames += small;
  write_mjpeg_video(video, frames + grey_mjpeg_frame(video, width, height));
}

// A one-second clip with sound in Matroska, carrying an attachment of `attachment_bytes` (which
// the container stores before its first frame).
inline void make_video_with_attachment(const std::filesystem::path& video,
                                       std::uintmax_t attachment_bytes) {
  std::filesystem::create_directories(video.parent_path());
  const std::filesystem::path attachment = video.string() + ".attachment.bin";
  {
    std::ofstream out(attachment, std::ios::binary);
    const std::string block(1 << 20, 'a');
    for (std::uintmax_t left = attachment_bytes; left > 0;) {
      const auto piece = std::min<std::uintmax_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(piece));
      left -= piece;
    }
  }
  detail::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "mpeg4", "-c:a",
                      "aac", "-attach", attachment.string(), "-metadata:s:t",
                      "mimetype=application/octet-stream", video.string()});
  std::filesystem::remove(attachment);
}

}  // namespace quiltra::test_helpers
