#include "camera/recorders/video_retiming.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "camera/types/video_source.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/atomic_file.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;
namespace vs = video_source;

auto& video_retiming_logger = runtime::get_logger("camera.core.recorders.video_retiming");

// MPEG's clock: fine enough that frames milliseconds apart keep distinct, exact times.
constexpr AVRational RETIMED_TIME_BASE{1, 90000};
constexpr AVRational RETIMING_NANOSECONDS{1, 1'000'000'000};

void check_av(int code, std::string_view what, const fs::path& video) {
  if (code < 0) {
    throw RuntimeError(fmt::format("Cannot retime video {}: {} failed: {}", video.string(), what,
                                   vs::av_error_text(code)));
  }
}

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
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw RuntimeError(fmt::format("Cannot retime video {}: two frames share a presentation time",
                                   video.string()));
  }
  std::vector<std::size_t> positions(times.size());
  for (std::size_t k = 0; k < times.size(); ++k) {
    positions[k] = static_cast<std::size_t>(
        std::lower_bound(sorted.begin(), sorted.end(), times[k]) - sorted.begin());
  }
  return positions;
}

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

void retime_video(const fs::path& video, std::span<const std::int64_t> frame_times_ns) {
  const std::size_t count = frame_times_ns.size();
  if (count < 2) return;  // one frame has no rate to correct
  for (std::size_t i = 1; i < count; ++i) {
    if (frame_times_ns[i] <= frame_times_ns[i - 1]) {
      throw RuntimeError(fmt::format(
          "Cannot retime video {}: the frame times do not rise (frame {})", video.string(), i));
    }
  }
  const std::vector<std::size_t> display = display_positions(video, packet_times(video, count));

  RetimingInput input = open_input(video);
  const AVStream& in_stream = *input.format->streams[input.stream];
  const AVOutputFormat* container = av_guess_format(nullptr, video.c_str(), nullptr);
  if (container == nullptr) {
    throw RuntimeError(fmt::format("Cannot retime video {}: unknown container", video.string()));
  }
  runtime::AtomicFileWriter staged(video);
  AVFormatContext* raw_output = nullptr;
  check_av(avformat_alloc_output_context2(&raw_output, container, nullptr,
                                          staged.temporary_path().c_str()),
           "choosing the container", video);
  std::unique_ptr<AVFormatContext, RetimedOutputFree> output(raw_output);
  AVStream* out_stream = avformat_new_stream(output.get(), nullptr);
  if (out_stream == nullptr) throw RuntimeError("Out of memory");
  check_av(avcodec_parameters_copy(out_stream->codecpar, in_stream.codecpar), "copying the stream",
           video);
  out_stream->codecpar->codec_tag = 0;
  // AVI holds one rate for all frames: the mean one, so that the video still lasts as long.
  const bool one_rate = std::strcmp(container->name, "avi") == 0;
  const std::int64_t span_ns = frame_times_ns.back() - frame_times_ns.front();
  const AVRational mean_interval =
      av_d2q(static_cast<double>(span_ns) / 1e9 / (count - 1), 1 << 30);
  out_stream->time_base = one_rate ? mean_interval : RETIMED_TIME_BASE;
  out_stream->avg_frame_rate = av_inv_q(mean_interval);
  check_av(avio_open(&output->pb, staged.temporary_path().c_str(), AVIO_FLAG_WRITE),
           "opening the new file", video);
  check_av(avformat_write_header(output.get(), nullptr), "writing the header", video);
  const AVRational time_base = out_stream->time_base;  // the muxer may have chosen its own

  // Presentation time of each frame in display order, rising strictly after rounding.
  std::vector<std::int64_t> shown(count);
  for (std::size_t i = 0; i < count; ++i) {
    shown[i] = one_rate ? av_rescale_q(static_cast<std::int64_t>(i), mean_interval, time_base)
                        : av_rescale_q(frame_times_ns[i] - frame_times_ns[0], RETIMING_NANOSECONDS,
                                       time_base);
    if (i > 0) shown[i] = std::max(shown[i], shown[i - 1] + 1);
  }
  const std::int64_t last_duration = std::max<std::int64_t>(
      1, one_rate ? av_rescale_q(1, mean_interval, time_base)
                  : av_rescale_q(median_interval(frame_times_ns), RETIMING_NANOSECONDS, time_base));
  // Decoding times follow the storage order, shifted so none is after its frame's showing.
  std::int64_t delay = 0;
  for (std::size_t k = 0; k < count; ++k) delay = std::max(delay, shown[k] - shown[display[k]]);

  vs::PacketPtr packet(av_packet_alloc());
  if (!packet) throw RuntimeError("Out of memory");
  for (std::size_t k = 0; k < count; ++k) {
    check_av(av_read_frame(input.format.get(), packet.get()), "reading", video);
    const std::size_t position = display[k];
    packet->stream_index = out_stream->index;
    packet->pts = shown[position];
    packet->dts = shown[k] - delay;
    packet->duration = position + 1 < count ? shown[position + 1] - shown[position] : last_duration;
    packet->pos = -1;
    packet->time_base = time_base;
    check_av(av_interleaved_write_frame(output.get(), packet.get()), "writing a frame", video);
  }
  check_av(av_write_trailer(output.get()), "finishing the new file", video);
  avio_closep(&output->pb);
  output.reset();
  input.format.reset();
  staged.commit();
  video_retiming_logger.debug("Retimed video {}: {} frames over {:.3f} s", video.string(), count,
                              static_cast<double>(span_ns) / 1e9);
}

}  // namespace quiltra::camera
