#include "camera/types/video_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "runtime/system/unique_fd.h"

namespace quiltra::camera {

namespace {

constexpr int AVIO_BUFFER_BYTES = 64 * 1024;

// What libavformat reads through: our own descriptor, a byte budget and a deadline.
struct ProbeSource {
  int fd = -1;
  std::uint64_t bytes_read = 0;
  std::chrono::steady_clock::time_point deadline;

  bool out_of_bounds() const {
    return bytes_read >= VIDEO_PROBE_MAX_BYTES || std::chrono::steady_clock::now() >= deadline;
  }
};

int read_source(void* opaque, std::uint8_t* buffer, int size) {
  auto& source = *static_cast<ProbeSource*>(opaque);
  if (source.out_of_bounds()) return AVERROR_EXIT;
  ssize_t got;
  do {
    got = ::read(source.fd, buffer, static_cast<std::size_t>(size));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return AVERROR(errno);
  if (got == 0) return AVERROR_EOF;
  source.bytes_read += static_cast<std::uint64_t>(got);
  return static_cast<int>(got);
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto& source = *static_cast<ProbeSource*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(source.fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
  }
  const off_t at = ::lseek(source.fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

int interrupted(void* opaque) { return static_cast<ProbeSource*>(opaque)->out_of_bounds() ? 1 : 0; }

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

std::optional<std::string> video_probe_failure(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO or a device in place of a video cannot hold the open.
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return std::string("cannot be opened: ") + std::strerror(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "is not a plain file";
  if (info.st_size == 0) return "is empty";

  ProbeSource source{fd.get(), 0, std::chrono::steady_clock::now() + VIDEO_PROBE_TIMEOUT_MS};
  auto* buffer = static_cast<unsigned char*>(av_malloc(AVIO_BUFFER_BYTES));
  if (buffer == nullptr) return "cannot be probed: out of memory";
  std::unique_ptr<AVIOContext, IoContextFree> io(avio_alloc_context(
      buffer, AVIO_BUFFER_BYTES, 0, &source, read_source, nullptr, seek_source));
  if (!io) {
    av_free(buffer);
    return "cannot be probed: out of memory";
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return "cannot be probed: out of memory";
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = {interrupted, &source};
  raw->probesize = 5'000'000;
  raw->max_analyze_duration = 5 * AV_TIME_BASE;
  const std::string url = path.string();
  if (const int code = avformat_open_input(&raw, url.c_str(), nullptr, nullptr); code < 0) {
    // `raw` is freed on failure.
    if (source.out_of_bounds()) return "holds no video header FFmpeg recognises within its first bytes";
    return "is not a video FFmpeg recognises: " + av_error_text(code);
  }
  std::unique_ptr<AVFormatContext, FormatFree> format(raw);
  if (const int code = avformat_find_stream_info(format.get(), nullptr); code < 0) {
    return "has no readable streams: " + av_error_text(code);
  }
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) return "has no video stream";
  // A header may be whole and all after it zeros: one decoded frame shows there is a video.
  const AVCodecParameters* parameters = format->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return "has a video stream no decoder here reads";
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!decoder || !packet || !frame) return "cannot be probed: out of memory";
  decoder->thread_count = 1;
  if (avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return "has a video stream its decoder cannot open";
  }
  bool sent_video_packet = false;
  for (bool draining = false;;) {
    if (!draining) {
      const int code = av_read_frame(format.get(), packet.get());
      if (code < 0 && source.out_of_bounds()) return "holds no video frame within its first bytes";
      // Read to its end within the bounds without one packet: a whole video of no frames, which
      // opens at once and whose frame range its reader refuses.
      if (code == AVERROR_EOF && !sent_video_packet) return std::nullopt;
      if (code < 0) {
        draining = true;
        avcodec_send_packet(decoder.get(), nullptr);
      } else {
        if (packet->stream_index == stream) {
          avcodec_send_packet(decoder.get(), packet.get());
          sent_video_packet = true;
        }
        av_packet_unref(packet.get());
      }
    }
    const int code = avcodec_receive_frame(decoder.get(), frame.get());
    if (code >= 0) return std::nullopt;
    if (draining && code != AVERROR(EAGAIN)) return "holds no video frame that can be decoded";
    if (source.out_of_bounds()) return "holds no video frame within its first bytes";
  }
}

}  // namespace quiltra::camera
