/*
 * Decodes one video stream frame by frame and hands the frames out as BGR, turned and mirrored for
 * display. Opening runs the probe first, then opens the file afresh and keeps source, container
 * and decoder together in one State. Reading and skipping share one decoding step, which pulls
 * packets until a frame comes out and checks its size; reading then adds the colour conversion and
 * the turn. Errors are thrown with the path in them, and the end of the video is remembered, so
 * later calls keep returning false.
 */
#include "camera/types/video_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "camera/types/display_orientation.h"
#include "camera/types/video_file.h"
#include "camera/types/video_probe.h"
#include "runtime/errors.h"
#include "runtime/system/usable_processors.h"

namespace quiltra::camera {

namespace vs = video_source;

// The pixel bound is shared out among the threads, within 1 and the processors (16 at most).
// Frames of a quarter of VIDEO_MAX_PIXELS get 4 threads on 8 processors and 2 on 2; frames above
// half of it get 1. A size of zero or less counts as unknown and gets them all.
int frame_thread_count(std::int64_t pixels) {
  const int cores = std::clamp(static_cast<int>(runtime::usable_processors()), 1, 16);
  if (pixels <= 0) return cores;
  return static_cast<int>(std::clamp<std::int64_t>(VIDEO_MAX_PIXELS / pixels, 1, cores));
}

namespace {

// A zero denominator gives 0.0, which open takes as an unknown rate and moves on to the next one.
double rate_of(AVRational rate) { return rate.den != 0 ? av_q2d(rate) : 0.0; }

struct ScalerFree {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

}  // namespace

// The order of the members matters: they are destroyed from last to first, so decoder and
// container go before the source whose callbacks and I/O context the container uses.
struct VideoReader::State {
  std::string path;
  std::unique_ptr<VideoSource> source;
  vs::FormatPtr format;
  vs::CodecPtr decoder;
  vs::PacketPtr packet;
  vs::FramePtr frame;
  std::unique_ptr<SwsContext, ScalerFree> scaler;
  DisplayOrientation orientation;
  cv::Mat stored;  // a frame as stored, when it is shown turned or mirrored
  int stream = -1;
  int width = 0;  // as stored
  int height = 0;
  double fps = 0.0;
  std::int64_t frame_count = 0;
  std::string fourcc;
  // Frames accepted so far, and so the zero-based number of the frame being decoded, as the
  // messages give it.
  std::int64_t frames_read = 0;
  bool draining = false;
  bool ended = false;

  [[noreturn]] void fail(std::string_view what) const {
    throw RuntimeError(fmt::format("Video file {} {}", path, what));
  }

  // EINVAL is taken as the decoder's max_pixels turning a frame down, hence the message with the
  // bound; other codes get the plain one.
  [[noreturn]] void fail_to_decode(int code) const {
    if (code == AVERROR(EINVAL)) {
      fail(fmt::format("cannot decode frame {} within the {} pixels a frame here may have: {}",
                       frames_read, VIDEO_MAX_PIXELS, vs::av_error_text(code)));
    }
    fail(fmt::format("cannot decode frame {}: {}", frames_read, vs::av_error_text(code)));
  }

  // The next decoded frame in `frame`; false at the end.
  bool decode_next() {
    if (ended) return false;
    // The time starts anew with each frame, so a long video is not cut off as long as every frame
    // arrives in time. Bytes are not bounded.
    source->limit(UINT64_MAX, std::chrono::milliseconds(VIDEO_FILE_TIMEOUT_MS));
    while (true) {
      // The decoder is emptied before it is fed: it may hold several frames, and one that still
      // has output waiting can refuse a packet.
      int code = avcodec_receive_frame(decoder.get(), frame.get());
      if (code >= 0) return check_size();
      if (code == AVERROR_EOF || (code == AVERROR(EAGAIN) && draining)) {
        ended = true;
        return false;
      }
      if (code != AVERROR(EAGAIN)) fail_to_decode(code);
      code = av_read_frame(format.get(), packet.get());
      if (code < 0) {
        if (source->out_of_bounds()) fail(source->bound_failure("video frame"));
        if (code != AVERROR_EOF) fail(fmt::format("cannot be read: {}", vs::av_error_text(code)));
        draining = true;
        // A null packet tells the decoder that the input is over, so that it gives out the frames
        // it held back.
        avcodec_send_packet(decoder.get(), nullptr);
        continue;
      }
      if (packet->stream_index == stream) {
        code = avcodec_send_packet(decoder.get(), packet.get());
        // A damaged packet is passed over, as FFmpeg's own tools do.
        if (code < 0 && code != AVERROR_INVALIDDATA) {
          av_packet_unref(packet.get());
          fail_to_decode(code);
        }
      }
      av_packet_unref(packet.get());
    }
  }

  bool check_size() {
    if (frame->width != width || frame->height != height) {
      if (vs::too_many_pixels(frame->width, frame->height)) {
        fail(
            fmt::format("has a frame of {}x{} pixels at frame {}, more than the {} pixels a "
                        "video here may have",
                        frame->width, frame->height, frames_read, VIDEO_MAX_PIXELS));
      }
      fail(fmt::format("changes its frame size from {}x{} to {}x{} at frame {}", width, height,
                       frame->width, frame->height, frames_read));
    }
    ++frames_read;
    return true;
  }
};

VideoReader VideoReader::open(const std::filesystem::path& path) {
  const std::string name = path.string();
  const auto refuse = [&](std::string_view cause) -> VideoReader {
    throw RuntimeError(fmt::format("Failed to open video file: {} ({})", name, cause));
  };
  if (auto failure = video_probe_failure(path)) refuse(*failure);
  auto state = std::make_unique<State>();
  state->path = name;
  std::string failure;
  state->source = VideoSource::open(path, failure);
  if (!state->source) refuse(failure);
  // This one time limit covers the header, the stream search and opening the decoder together.
  state->source->limit(UINT64_MAX, std::chrono::milliseconds(VIDEO_FILE_TIMEOUT_MS));
  int code = 0;
  state->format = state->source->open_container(code);
  if (!state->format) {
    if (state->source->out_of_bounds()) refuse(state->source->bound_failure("video header"));
    refuse("is not a video FFmpeg recognises: " + vs::av_error_text(code));
  }
  const auto found = find_video_stream(*state->format);
  if (!found.failure.empty()) refuse(found.failure);
  state->stream = found.stream;
  const AVStream& stream = *state->format->streams[found.stream];
  const AVCodecParameters& parameters = *stream.codecpar;
  state->width = parameters.width;
  state->height = parameters.height;
  state->orientation = DisplayOrientation::of_stream(stream);
  state->decoder = open_video_decoder(
      parameters, frame_thread_count(std::int64_t{parameters.width} * parameters.height), failure);
  if (!state->decoder) refuse(failure);
  state->packet.reset(av_packet_alloc());
  state->frame.reset(av_frame_alloc());
  if (!state->packet || !state->frame) refuse("cannot be read: out of memory");

  // The rate and count OpenCV's FFmpeg back-end reports: the average rate, else the real base
  // rate, else the codec's time base; the container's count, else the duration times the rate.
  double fps = rate_of(stream.avg_frame_rate);
  // A rate below 1e-6 counts as not stated.
  if (fps < 1e-6) fps = rate_of(stream.r_frame_rate);
  if (fps < 1e-6 && state->decoder->time_base.num != 0)
    fps = 1.0 / rate_of(state->decoder->time_base);
  state->fps = fps;
  state->frame_count = stream.nb_frames;
  if (state->frame_count <= 0) {
    double seconds = state->format->duration != AV_NOPTS_VALUE
                         ? static_cast<double>(state->format->duration) / AV_TIME_BASE
                         : 0.0;
    if (seconds < 1e-6 && stream.duration != AV_NOPTS_VALUE) {
      seconds = static_cast<double>(stream.duration) * rate_of(stream.time_base);
    }
    // Rounded to the nearest frame: 2.99 s at 30 frames per second is 89.7 and gives 90. A
    // negative duration gives 0.
    state->frame_count =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(seconds * fps + 0.5)));
  }
  std::uint32_t tag = parameters.codec_tag;
  if (tag == 0) {
    const char* codec_name = avcodec_get_name(parameters.codec_id);
    // Only a name of exactly four letters serves as the code, such as h264; mjpeg has five and is
    // looked up in the tables, RIFF before MOV.
    if (codec_name != nullptr && std::strlen(codec_name) == 4) {
      state->fourcc.assign(codec_name, 4);
    } else {
      const AVCodecTag* const tables[] = {avformat_get_riff_video_tags(),
                                          avformat_get_mov_video_tags(), nullptr};
      tag = av_codec_get_tag(tables, parameters.codec_id);
    }
  }
  if (state->fourcc.empty()) {
    // The first character lies in the lowest byte: 0x7634706D gives "mp4v".
    for (int i = 0; i < 4; ++i) state->fourcc += static_cast<char>((tag >> (8 * i)) & 0xFF);
  }
  return VideoReader(std::move(state));
}

VideoReader::VideoReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, since State is complete only in this file. A reader moved
// from holds no state and may only be assigned to or destroyed.
VideoReader::VideoReader(VideoReader&&) noexcept = default;
VideoReader& VideoReader::operator=(VideoReader&&) noexcept = default;
VideoReader::~VideoReader() = default;

int VideoReader::width() const {
  return state_->orientation.shown_size({state_->width, state_->height}).width;
}
int VideoReader::height() const {
  return state_->orientation.shown_size({state_->width, state_->height}).height;
}
double VideoReader::fps() const { return state_->fps; }
std::int64_t VideoReader::frame_count() const { return state_->frame_count; }
std::string VideoReader::fourcc() const { return state_->fourcc; }

// The frame is still decoded in full, as later frames may be predicted from it, and its size is
// still checked.
bool VideoReader::grab() { return state_->decode_next(); }

bool VideoReader::read(cv::Mat& frame) {
  State& s = *state_;
  if (!s.decode_next()) return false;
  const AVFrame& decoded = *s.frame;
  // sws_getCachedContext either returns the old context or frees it and makes another, so
  // ownership is released to it first; keeping it in the pointer would free it twice.
  s.scaler.reset(sws_getCachedContext(
      s.scaler.release(), decoded.width, decoded.height, static_cast<AVPixelFormat>(decoded.format),
      decoded.width, decoded.height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!s.scaler) s.fail("cannot be read: no conversion of its frames to BGR");
  cv::Mat& converted = s.orientation.upright() ? frame : s.stored;
  // A matrix of the right size and type keeps its buffer, so a caller that holds on to an earlier
  // upright frame sharing that buffer must clone it before the next read.
  converted.create(decoded.height, decoded.width, CV_8UC3);
  std::uint8_t* const target[1] = {converted.data};
  const int target_stride[1] = {static_cast<int>(converted.step)};
  sws_scale(s.scaler.get(), decoded.data, decoded.linesize, 0, decoded.height, target,
            target_stride);
  if (!s.orientation.upright()) s.orientation.apply(s.stored, frame);
  return true;
}

}  // namespace quiltra::camera
