/*
 * Runs a file through FFmpeg under a byte and a time budget until one video frame has been
 * decoded, and gives the first obstacle as text. The steps sit in a lambda that returns at the
 * first verdict, so bytes_read is filled in whichever way it ends. Container, decoder, packet and
 * frame live inside that lambda and are freed before the source they read through.
 */
#include "camera/types/video_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quiltra::camera {

namespace vs = video_source;

VideoProbe probe_video_file(const std::filesystem::path& path, const VideoProbeLimits& limits) {
  VideoProbe probe;
  std::string failure;
  const auto source = VideoSource::open(path, failure);
  if (!source) {
    probe.failure = std::move(failure);
    return probe;
  }
  // The budget starts here: what opening the source has read already shows in bytes_read but is
  // not charged to max_bytes.
  source->limit(limits.max_bytes, limits.timeout);
  const auto look = [&]() -> std::optional<std::string> {
    int code = 0;
    vs::FormatPtr format = source->open_container(code);
    if (!format) {
      // The bounds are asked before FFmpeg's code is reported, because a read stopped by them
      // reaches FFmpeg as an ordinary error.
      if (source->out_of_bounds()) return source->bound_failure("video header");
      return "is not a video FFmpeg recognises: " + vs::av_error_text(code);
    }
    const auto found = find_video_stream(*format);
    if (!found.failure.empty()) {
      if (source->out_of_bounds()) return source->bound_failure("readable stream");
      return found.failure;
    }
    // A header may be whole and all after it zeros: one decoded frame shows there is a video.
    vs::CodecPtr decoder = open_video_decoder(*format->streams[found.stream]->codecpar, 1, failure);
    if (!decoder) return failure;
    vs::PacketPtr packet(av_packet_alloc());
    vs::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return "cannot be probed: out of memory";
    bool sent_video_packet = false;
    for (bool draining = false;;) {
      if (!draining) {
        const int code = av_read_frame(format.get(), packet.get());
        if (code < 0 && source->out_of_bounds()) return source->bound_failure("video frame");
        // Read to its end within the bounds without one packet: a whole video of no frames, which
        // opens at once and whose frame range its reader refuses.
        if (code == AVERROR_EOF && !sent_video_packet) return std::nullopt;
        if (code < 0) {
          draining = true;
          avcodec_send_packet(decoder.get(), nullptr);
        } else {
          if (packet->stream_index == found.stream) {
            // The result is not looked at: a packet the decoder rejects gives no frame, and the
            // loop goes on to the next one.
            avcodec_send_packet(decoder.get(), packet.get());
            sent_video_packet = true;
          }
          av_packet_unref(packet.get());
        }
      }
      const int code = avcodec_receive_frame(decoder.get(), frame.get());
      if (code >= 0) return std::nullopt;
      // Before draining, an error only means that another packet is needed; once no more input can
      // come, it is final.
      if (draining && code != AVERROR(EAGAIN)) return "holds no video frame that can be decoded";
      if (source->out_of_bounds()) return source->bound_failure("video frame");
    }
  };
  probe.failure = look();
  probe.bytes_read = source->bytes_read();
  return probe;
}

std::optional<std::string> video_probe_failure(const std::filesystem::path& path,
                                               const VideoProbeLimits& limits) {
  return probe_video_file(path, limits).failure;
}

}  // namespace quiltra::camera
