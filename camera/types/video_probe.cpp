#include "camera/types/video_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "runtime/system/unique_fd.h"

namespace quiltra::camera {

namespace {

constexpr int AVIO_BUFFER_BYTES = 64 * 1024;

// What libavformat reads through: our own descriptor, a byte budget and a deadline. No read goes
// past the budget: a read is cut to what is left of it.
struct ProbeSource {
  int fd = -1;
  std::uint64_t bytes_read = 0;
  std::uint64_t byte_limit = 0;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds timeout{};

  bool out_of_time() const { return std::chrono::steady_clock::now() >= deadline; }
  bool out_of_bytes() const { return bytes_read >= byte_limit; }
  bool out_of_bounds() const { return out_of_bytes() || out_of_time(); }
};

int read_source(void* opaque, std::uint8_t* buffer, int size) {
  auto& source = *static_cast<ProbeSource*>(opaque);
  if (source.out_of_bounds()) return AVERROR_EXIT;
  const auto wanted =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size), source.byte_limit - source.bytes_read);
  ssize_t got;
  do {
    got = ::read(source.fd, buffer, static_cast<std::size_t>(wanted));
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

// Why reading stopped when a bound was met: time is the storage's doing, bytes the file's.
std::string bound_failure(const ProbeSource& source, std::string_view what) {
  if (source.out_of_time()) {
    return fmt::format("could not be read within {} s: its storage did not answer in time",
                       source.timeout.count() / 1000.0);
  }
  return fmt::format("holds no {} FFmpeg recognises within its first {} MiB", what,
                     source.byte_limit >> 20);
}

std::optional<std::string> too_many_pixels(const AVCodecParameters& parameters) {
  const std::int64_t pixels = std::int64_t{parameters.width} * parameters.height;
  if (pixels <= VIDEO_MAX_PIXELS) return std::nullopt;
  return fmt::format("has frames of {}x{} pixels, more than the {} pixels a video here may have",
                     parameters.width, parameters.height, VIDEO_MAX_PIXELS);
}

// Bytes of attachments (fonts, covers) a container read with its header: not video, so not held
// against the video's budget, within their own bound.
std::uint64_t attachment_bytes(const AVFormatContext& format, std::uint64_t bound) {
  std::uint64_t bytes = 0;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVCodecParameters& parameters = *format.streams[i]->codecpar;
    if (parameters.codec_type == AVMEDIA_TYPE_ATTACHMENT && parameters.extradata_size > 0) {
      bytes += static_cast<std::uint64_t>(parameters.extradata_size);
    }
  }
  return std::min(bytes, bound);
}

struct DictionaryFree {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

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

std::optional<std::string> video_probe_failure(const std::filesystem::path& path,
                                               const VideoProbeLimits& limits) {
  // Non-blocking, so that a FIFO or a device in place of a video cannot hold the open.
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return std::string("cannot be opened: ") + std::strerror(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "is not a plain file";
  if (info.st_size == 0) return "is empty";

  ProbeSource source{.fd = fd.get(),
                     .byte_limit = limits.max_bytes + limits.max_attachment_bytes,
                     .deadline = std::chrono::steady_clock::now() + limits.timeout,
                     .timeout = limits.timeout};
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
    if (source.out_of_bounds()) return bound_failure(source, "video header");
    return "is not a video FFmpeg recognises: " + av_error_text(code);
  }
  std::unique_ptr<AVFormatContext, FormatFree> format(raw);
  // From here the budget is the video's, beside what the header's attachments took.
  source.byte_limit = std::max(
      source.bytes_read, attachment_bytes(*format, limits.max_attachment_bytes) + limits.max_bytes);
  // Dimensions a header states are refused before any decoder is opened; the decoders that
  // reading the streams' details opens get the same bound for what the header left unsaid.
  std::vector<std::unique_ptr<AVDictionary, DictionaryFree>> stream_options(format->nb_streams);
  std::vector<AVDictionary*> raw_options(format->nb_streams, nullptr);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters& parameters = *format->streams[i]->codecpar;
    if (parameters.codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (auto failure = too_many_pixels(parameters)) return failure;
    av_dict_set_int(&raw_options[i], "max_pixels", VIDEO_MAX_PIXELS, 0);
  }
  const int found = avformat_find_stream_info(format.get(), raw_options.data());
  for (std::size_t i = 0; i < raw_options.size(); ++i) stream_options[i].reset(raw_options[i]);
  if (found < 0) {
    if (source.out_of_bounds()) return bound_failure(source, "readable stream");
    return "has no readable streams: " + av_error_text(found);
  }
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) return "has no video stream";
  if (auto failure = too_many_pixels(*format->streams[stream]->codecpar)) return failure;
  // A header may be whole and all after it zeros: one decoded frame shows there is a video.
  const AVCodecParameters* parameters = format->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return "has a video stream no decoder here reads";
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!decoder || !packet || !frame) return "cannot be probed: out of memory";
  decoder->thread_count = 1;
  decoder->max_pixels = VIDEO_MAX_PIXELS;
  if (avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return "has a video stream its decoder cannot open";
  }
  bool sent_video_packet = false;
  for (bool draining = false;;) {
    if (!draining) {
      const int code = av_read_frame(format.get(), packet.get());
      if (code < 0 && source.out_of_bounds()) return bound_failure(source, "video frame");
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
    if (source.out_of_bounds()) return bound_failure(source, "video frame");
  }
}

}  // namespace quiltra::camera
