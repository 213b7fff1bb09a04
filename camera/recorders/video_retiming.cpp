/*
 * Rewrites a recorded video so that its frames sit evenly at one given rate, copying the
 * compressed packets and replacing their times. The cameras' grab times become one time per frame,
 * then a shown span, then the rate that retime_video is given. retime_video reads the video twice:
 * the first pass gathers the packets' times and works out the display order, the second writes the
 * packets with new times. A video with the wrong frames is turned away before the output file is
 * opened.
 */
#include "camera/recorders/video_retiming.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "camera/types/video_source.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;
namespace vs = video_source;

auto& video_retiming_logger = runtime::get_logger("camera.core.recorders.video_retiming");

// The largest term of the rate's fraction: the fraction then lies within 1e-7 of the take's rate
// (relative), so a video keeps the take's duration within a frame up to 10^7 frames, and the
// containers' 32-bit clocks hold it.
constexpr int MAX_RATE_TERM = 1 << 24;

void check_av(int code, std::string_view what, const fs::path& video) {
  if (code < 0) {
    throw RuntimeError(fmt::format("Cannot retime video {}: {} failed: {}", video.string(), what,
                                   vs::av_error_text(code)));
  }
}

// Closes the file, if still open, before freeing the context that points to it. After a full run
// retime_video has closed it already and pb is null, so it is not closed twice.
struct RetimedOutputFree {
  void operator()(AVFormatContext* format) const {
    if (format->pb != nullptr) avio_closep(&format->pb);
    avformat_free_context(format);
  }
};

struct RetimingInput {
  vs::FormatPtr format;
  int stream = -1;
};

RetimingInput open_input(const fs::path& video) {
  AVFormatContext* raw = nullptr;
  check_av(avformat_open_input(&raw, video.c_str(), nullptr, nullptr), "opening", video);
  RetimingInput input{vs::FormatPtr(raw)};
  check_av(avformat_find_stream_info(raw, nullptr), "reading the stream details", video);
  // The count is tested first, so streams[0] is read only when it exists. The output gets a single
  // stream, so a sound track would have no place in it.
  if (raw->nb_streams != 1 || raw->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    throw RuntimeError(fmt::format("Cannot retime video {}: it holds {} streams, not one video",
                                   video.string(), raw->nb_streams));
  }
  input.stream = 0;
  return input;
}

// The presentation time of every packet, in the order the file stores them (decoding order).
std::vector<std::int64_t> packet_times(const fs::path& video, std::size_t expected) {
  RetimingInput input = open_input(video);
  vs::PacketPtr packet(av_packet_alloc());
  if (!packet) throw RuntimeError("Out of memory");
  std::vector<std::int64_t> times;
  times.reserve(expected);
  while (true) {
    const int read = av_read_frame(input.format.get(), packet.get());
    if (read == AVERROR_EOF) break;
    check_av(read, "reading", video);
    const std::int64_t pts = packet->pts;
    av_packet_unref(packet.get());
    if (pts == AV_NOPTS_VALUE) {
      throw RuntimeError(
          fmt::format("Cannot retime video {}: a frame has no presentation time", video.string()));
    }
    // Stops at the first packet too many, so a far longer file is not read to its end.
    if (times.size() == expected) {
      throw RuntimeError(fmt::format("Cannot retime video {}: it has more than {} frames",
                                     video.string(), expected));
    }
    times.push_back(pts);
  }
  if (times.size() != expected) {
    throw RuntimeError(fmt::format("Cannot retime video {}: it has {} frames, the take {}",
                                   video.string(), times.size(), expected));
  }
  return times;
}

// Position of each packet in display order.
std::vector<std::size_t> display_positions(const fs::path& video,
                                           const std::vector<std::int64_t>& times) {
  std::vector<std::int64_t> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  // Equal times would give two packets the same position and leave another position unused.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw RuntimeError(fmt::format("Cannot retime video {}: two frames share a presentation time",
                                   video.string()));
  }
  std::vector<std::size_t> positions(times.size());
  for (std::size_t k = 0; k < times.size(); ++k) {
    // Stored times 0, 3000, 1000, 2000 give positions 0, 3, 1, 2.
    positions[k] = static_cast<std::size_t>(
        std::lower_bound(sorted.begin(), sorted.end(), times[k]) - sorted.begin());
  }
  return positions;
}

// Needs at least two times, which shown_span checks before calling. With an even number of
// intervals it takes the upper of the two middle ones: 10 and 30 give 30. The median keeps one
// long stall from stretching the last frame: 33, 33 and 2500 give 33.
std::int64_t median_interval(std::span<const std::int64_t> times) {
  std::vector<std::int64_t> intervals(times.size() - 1);
  for (std::size_t i = 1; i < times.size(); ++i) intervals[i - 1] = times[i] - times[i - 1];
  auto middle = intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
  std::nth_element(intervals.begin(), middle, intervals.end());
  return *middle;
}

}  // namespace

std::vector<std::int64_t> take_frame_times_ns(const FrameMetadatasByCamera& metadatas) {
  std::vector<std::int64_t> times;
  if (metadatas.empty()) return times;
  // The first camera's list sets the frame count; further frames in a longer list are not read.
  const std::size_t frames = metadatas.begin()->second.size();
  const auto cameras = static_cast<std::int64_t>(metadatas.size());
  times.assign(frames, 0);
  for (const auto& [camera_id, frame_list] : metadatas) {
    for (std::size_t i = 0; i < frames; ++i) {
      const auto& stamps = frame_list.at(i).timestamps;
      times[i] += (stamps.pre_frame_grab_ns + stamps.post_frame_grab_ns) / 2;
    }
  }
  for (auto& time : times) time /= cameras;
  return times;
}

std::optional<PerfCounterSpan> shown_span(std::span<const std::int64_t> frame_times_ns) {
  if (frame_times_ns.size() < 2) return std::nullopt;
  return PerfCounterSpan{frame_times_ns.front(),
                         frame_times_ns.back() + median_interval(frame_times_ns)};
}

std::optional<double> take_frame_rate(std::span<const std::int64_t> frame_times_ns) {
  const auto span = shown_span(frame_times_ns);
  // Times that do not rise could give a zero or negative span, hence no usable rate. Times 0, 0.1
  // and 0.2 s have a median interval of 0.1 s, so 3 frames over 0.3 s give 10 frames per second.
  if (!span || span->end_ns <= span->begin_ns) return std::nullopt;
  return static_cast<double>(frame_times_ns.size()) * 1e9 /
         static_cast<double>(span->end_ns - span->begin_ns);
}

void retime_video(const fs::path& video, const fs::path& rewritten, std::size_t frame_count,
                  double frames_per_second) {
  // Written as a negation so that NaN is refused too.
  if (!(frames_per_second > 0)) {
    throw RuntimeError(fmt::format("Cannot retime video {}: frame rate {} is not positive",
                                   video.string(), frames_per_second));
  }
  const std::vector<std::size_t> display =
      display_positions(video, packet_times(video, frame_count));

  // Opened afresh, because packet_times has read its own input to the end.
  RetimingInput input = open_input(video);
  const AVStream& in_stream = *input.format->streams[input.stream];
  // The container follows the source's name, so `rewritten` may carry a different extension.
  const AVOutputFormat* container = av_guess_format(nullptr, video.c_str(), nullptr);
  if (container == nullptr) {
    throw RuntimeError(fmt::format("Cannot retime video {}: unknown container", video.string()));
  }
  AVFormatContext* raw_output = nullptr;
  check_av(avformat_alloc_output_context2(&raw_output, container, nullptr, rewritten.c_str()),
           "choosing the container", video);
  std::unique_ptr<AVFormatContext, RetimedOutputFree> output(raw_output);
  AVStream* out_stream = avformat_new_stream(output.get(), nullptr);
  if (out_stream == nullptr) throw RuntimeError("Out of memory");
  check_av(avcodec_parameters_copy(out_stream->codecpar, in_stream.codecpar), "copying the stream",
           video);
  // The source's tag may not suit the new container; 0 lets the muxer pick one.
  out_stream->codecpar->codec_tag = 0;
  // A rate of 12.5 becomes 25/2, and a frame then lasts 2/25 s.
  const AVRational rate = av_d2q(frames_per_second, MAX_RATE_TERM);
  const AVRational frame_duration = av_inv_q(rate);
  out_stream->time_base = frame_duration;
  out_stream->avg_frame_rate = rate;
  out_stream->r_frame_rate = rate;
  check_av(avio_open(&output->pb, rewritten.c_str(), AVIO_FLAG_WRITE), "opening the new file",
           video);
  check_av(avformat_write_header(output.get(), nullptr), "writing the header", video);
  const AVRational time_base = out_stream->time_base;  // the muxer may have chosen its own

  // Presentation time of each frame in display order, rising strictly after rounding (a
  // container with a coarse clock, such as Matroska's milliseconds).
  std::vector<std::int64_t> shown(frame_count);
  for (std::size_t i = 0; i < frame_count; ++i) {
    shown[i] = av_rescale_q(static_cast<std::int64_t>(i), frame_duration, time_base);
    // At 2000 frames per second on a millisecond clock, frames 1 and 2 both round to 1, so frame 2
    // is moved to 2.
    if (i > 0) shown[i] = std::max(shown[i], shown[i - 1] + 1);
  }
  const std::int64_t last_duration =
      std::max<std::int64_t>(1, av_rescale_q(1, frame_duration, time_base));
  // Decoding times follow the storage order, shifted so none is after its frame's showing.
  std::int64_t delay = 0;
  // Stored positions 0, 3, 1, 2 with one tick per frame: the packet at k = 2 is shown at 1 but
  // would be decoded at 2, so the delay is 1. Decoding times become -1, 0, 1, 2 against showing
  // times 0, 3, 1, 2.
  for (std::size_t k = 0; k < frame_count; ++k) {
    delay = std::max(delay, shown[k] - shown[display[k]]);
  }

  vs::PacketPtr packet(av_packet_alloc());
  if (!packet) throw RuntimeError("Out of memory");
  for (std::size_t k = 0; k < frame_count; ++k) {
    // Packets come in the same storage order as in packet_times, so the k-th one belongs to
    // display[k]. An early end of file is a negative code too and throws.
    check_av(av_read_frame(input.format.get(), packet.get()), "reading", video);
    const std::size_t position = display[k];
    packet->stream_index = out_stream->index;
    packet->pts = shown[position];
    packet->dts = shown[k] - delay;
    packet->duration =
        position + 1 < frame_count ? shown[position + 1] - shown[position] : last_duration;
    packet->pos = -1;
    packet->time_base = time_base;
    // The muxer takes over the packet's data and leaves the packet blank, ready for the next read.
    check_av(av_interleaved_write_frame(output.get(), packet.get()), "writing a frame", video);
  }
  check_av(av_write_trailer(output.get()), "finishing the new file", video);
  // Closed here rather than left to the deleter, which would drop an error from writing out the
  // last buffered bytes.
  check_av(avio_closep(&output->pb), "closing the new file", video);
  video_retiming_logger.debug("Retimed video {}: {} frames at {}/{} frames per second",
                              video.string(), frame_count, rate.num, rate.den);
}

}  // namespace quiltra::camera
