#pragma once
// A recorded video file as libavformat reads it: through our own descriptor, within a byte budget
// and a deadline, and with a Matroska file's attachments (fonts, cover images: not video) shown to
// the demuxer as void elements, which it skips by seeking, so an attachment is neither read nor
// held in memory however large it is. Shared by the probe (video_probe.h) and the frame reader
// (video_reader.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/system/unique_fd.h"

extern "C" {
struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
}

namespace quiltra::camera {

// 8K UHD: the largest frame a camera here records, with room to spare for odd shapes.
inline constexpr std::int64_t VIDEO_MAX_PIXELS = 7680ll * 4320;

namespace video_source {

struct FormatFree {
  void operator()(AVFormatContext* format) const;
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const;
};
struct FrameFree {
  void operator()(AVFrame* frame) const;
};
struct PacketFree {
  void operator()(AVPacket* packet) const;
};
struct IoContextFree {
  void operator()(AVIOContext* io) const;
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

std::string av_error_text(int code);

// Why frames of `width` x `height` are refused, or nothing when they are within VIDEO_MAX_PIXELS.
std::optional<std::string> too_many_pixels(int width, int height);

}  // namespace video_source

// The best video stream of an opened container, its streams' details read by decoders bounded to
// VIDEO_MAX_PIXELS (dimensions a header states are refused before any decoder opens); or why there
// is none to read.
struct FoundVideoStream {
  int stream = -1;
  std::string failure;  // empty when found
};
FoundVideoStream find_video_stream(AVFormatContext& format);

// A decoder for `parameters` with `threads` threads (0: FFmpeg chooses), refusing any frame larger
// than VIDEO_MAX_PIXELS before it allocates for it; nothing with the reason in `failure`.
video_source::CodecPtr open_video_decoder(const AVCodecParameters& parameters, int threads,
                                          std::string& failure);

class VideoSource {
 public:
  // The plain file at `path`, opened without blocking (a FIFO or a device in its place cannot
  // hold the open); nothing with the reason in `failure` when it cannot be one.
  static std::unique_ptr<VideoSource> open(const std::filesystem::path& path, std::string& failure);
  ~VideoSource();
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // From now on reading stops after `byte_limit` further bytes or at `timeout` from now.
  void limit(std::uint64_t byte_limit, std::chrono::milliseconds timeout);
  bool out_of_time() const;
  bool out_of_bounds() const;
  std::uint64_t bytes_read() const { return bytes_read_; }
  // Why reading stopped at a bound: time is the storage's doing, bytes the file's.
  std::string bound_failure(std::string_view what) const;

  // The container's header read through this source (which must outlive it), or nothing with
  // FFmpeg's error code in `code`.
  video_source::FormatPtr open_container(int& code);

 private:
  struct Hidden {
    std::uint64_t start;
    std::uint64_t end;
    std::uint8_t header[9];  // a void element's ID and size in place of the element's own
  };
  VideoSource(runtime::UniqueFd fd, std::uint64_t size, std::string url);
  void find_matroska_attachments();
  static int read_packet(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int interrupted(void* opaque);

  runtime::UniqueFd fd_;
  std::uint64_t size_;
  std::string url_;
  std::uint64_t position_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t byte_budget_ = 0;
  std::uint64_t byte_limit_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds timeout_{};
  std::vector<Hidden> hidden_;
  std::unique_ptr<AVIOContext, video_source::IoContextFree> io_;
};

}  // namespace quiltra::camera
