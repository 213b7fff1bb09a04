/*
 * Turns BGR images into video files through one of two writers, which open_video_writer picks by
 * the codec name after replacing unusable rates. The FFmpeg writer sets up container, encoder and
 * colour conversion in its constructor; a frame is then converted, numbered, encoded, and its
 * packets are written as the encoder gives them out. Its release must come last, as it drains the
 * encoder and completes the file, and the destructor calls it if nobody has. A failed opening
 * shows differently: the FFmpeg writer throws, while the OpenCV writer stays closed.
 */
#include "camera/recorders/video_writers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <cfenv>
#include <cmath>
#include <opencv2/videoio.hpp>

#include "camera/types/camera_config.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

namespace {

auto& video_writers_logger = runtime::get_logger("camera.core.recorders.video_writers");

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void check_av(int code, std::string_view what) {
  if (code < 0) throw RuntimeError(fmt::format("FFmpeg: {} failed: {}", what, av_error_text(code)));
}

}  // namespace

// OpenCV writer ---------------------------------------------------------------------------------

OpenCvVideoWriter::OpenCvVideoWriter(const std::string& path, const std::string& fourcc, double fps,
                                     cv::Size frame_size) {
  if (fourcc.size() != 4) return;  // not a FourCC: the writer stays closed
  try {
    writer_.open(path, cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]), fps,
                 frame_size);
  } catch (const cv::Exception& error) {
    video_writers_logger.debug("OpenCV writer for {} did not open: {}", path, error.what());
  }
}

// FFmpeg writer ---------------------------------------------------------------------------------

struct FfmpegVideoWriter::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  SwsContext* scaler = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int width = 0;
  int height = 0;

  // Frees what was set up, however far the constructor got: if it throws, the writer's own
  // destructor does not run, but this one does. It does not finish the video; that is release's
  // work. After release, pb is null and the file is not closed again.
  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(scaler);
    avcodec_free_context(&codec);
    if (format != nullptr) {
      if (format->pb != nullptr && !(format->oformat->flags & AVFMT_NOFILE))
        avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Sends a frame (null: flush) and writes every packet the encoder returns.
  void encode(AVFrame* input) {
    // The encoder may hold frames back, so one frame can yield no packet or several. The loop
    // below empties it each time, which leaves it ready to accept the next frame.
    check_av(avcodec_send_frame(codec, input), "sending a frame to the encoder");
    while (true) {
      const int result = avcodec_receive_packet(codec, packet);
      // EAGAIN means it wants another frame first; EOF means a flush has given out the last
      // packet.
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      check_av(result, "encoding");
      // The encoder counts in frames, but the muxer may have chosen a finer clock: at 30 fps and
      // 1/15360 s ticks, time 1 becomes 512.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check_av(av_interleaved_write_frame(format, packet), "writing a packet");
    }
  }
};

FfmpegVideoWriter::FfmpegVideoWriter(const std::string& path, double fps, int width, int height,
                                     const FfmpegWriterOptions& writer_options)
    : impl_(std::make_unique<Impl>()) {
  // An exact rate becomes a fraction with terms up to 65536. Otherwise the rate is rounded to a
  // whole number, at least 1 so that the time base below stays valid: 29.97 gives 30, and 0.4
  // gives 1.
  const AVRational rate = writer_options.exact_rate && fps > 0
                              ? av_d2q(fps, 1 << 16)
                              : AVRational{std::max(1, static_cast<int>(std::nearbyint(fps))), 1};
  auto& s = *impl_;
  s.width = width;
  s.height = height;
  check_av(avformat_alloc_output_context2(&s.format, nullptr, nullptr, path.c_str()),
           "choosing the container");
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) throw RuntimeError("FFmpeg: the libx264 encoder is not available");
  s.stream = avformat_new_stream(s.format, nullptr);
  s.codec = avcodec_alloc_context3(encoder);
  if (s.stream == nullptr || s.codec == nullptr) throw RuntimeError("FFmpeg: out of memory");
  s.codec->width = width;
  s.codec->height = height;
  s.codec->pix_fmt = AV_PIX_FMT_YUV420P;
  s.codec->time_base = av_inv_q(rate);
  s.codec->framerate = rate;
  s.codec->thread_count = writer_options.threads;
  // Such containers keep the codec's headers once, in the stream's description, instead of in the
  // packets. The flag has to be set before the encoder is opened.
  if (s.format->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "crf", writer_options.crf, 0);
  av_dict_set(&options, "preset", writer_options.preset.c_str(), 0);
  const int opened = avcodec_open2(s.codec, encoder, &options);
  // Freed before the result is checked, so a failed opening does not leak the options.
  av_dict_free(&options);
  check_av(opened, "opening libx264");
  // Follows the opening, since the encoder produces its global headers there.
  check_av(avcodec_parameters_from_context(s.stream->codecpar, s.codec), "configuring the stream");
  s.stream->time_base = s.codec->time_base;
  s.stream->avg_frame_rate = s.codec->framerate;
  s.stream->r_frame_rate = s.codec->framerate;
  check_av(avio_open(&s.format->pb, path.c_str(), AVIO_FLAG_WRITE), "opening " + path);
  check_av(avformat_write_header(s.format, nullptr), "writing the container header");
  s.scaler = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, AV_PIX_FMT_YUV420P,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (s.scaler == nullptr || s.frame == nullptr || s.packet == nullptr)
    throw RuntimeError("FFmpeg: out of memory");
  s.frame->format = AV_PIX_FMT_YUV420P;
  s.frame->width = width;
  s.frame->height = height;
  // The buffer's size comes from the format, width and height set just above.
  check_av(av_frame_get_buffer(s.frame, 0), "allocating a frame");
  opened_ = true;
}

// An exception must not leave a destructor, so a failure to finish is logged here. A caller that
// needs to know of it calls release itself.
FfmpegVideoWriter::~FfmpegVideoWriter() {
  try {
    release();
  } catch (const std::exception& error) {
    video_writers_logger.error("Failed to finish video: {}", error.what());
  }
}

void FfmpegVideoWriter::write(const cv::Mat& frame) {
  if (!opened_) throw RuntimeError("FfmpegVideoWriter is closed");
  auto& s = *impl_;
  // sws_scale reads the image by the size and format fixed at construction, so a smaller image
  // would be read past its end.
  if (frame.type() != CV_8UC3 || frame.cols != s.width || frame.rows != s.height) {
    throw ValueError(
        fmt::format("FfmpegVideoWriter expects {}x{} BGR frames, got {}x{} with {} channels",
                    s.width, s.height, frame.cols, frame.rows, frame.channels()));
  }
  // The encoder may still refer to the last image's buffer; this gives the frame a buffer of its
  // own before it is overwritten.
  check_av(av_frame_make_writable(s.frame), "preparing a frame");
  const uint8_t* source[1] = {frame.data};
  const int source_stride[1] = {static_cast<int>(frame.step)};
  sws_scale(s.scaler, source, source_stride, 0, s.height, s.frame->data, s.frame->linesize);
  // One tick of the encoder's time base per frame, so the spacing does not depend on when write is
  // called.
  s.frame->pts = frame_counter_++;
  s.encode(s.frame);
}

void FfmpegVideoWriter::release() {
  if (!opened_) return;
  // Cleared before the work, so that after a failure below neither a second call nor the
  // destructor tries to finish the file again.
  opened_ = false;
  auto& s = *impl_;
  // The held-back frames have to be written before the trailer, or the video would lose its end.
  s.encode(nullptr);
  check_av(av_write_trailer(s.format), "writing the container trailer");
  avio_closep(&s.format->pb);
}

// -----------------------------------------------------------------------------------------------

std::unique_ptr<VideoWriterABC> open_video_writer(const std::string& path,
                                                  const std::string& fourcc, double fps,
                                                  cv::Size frame_size) {
  // The negated test catches NaN as well as zero and negative rates.
  if (!(fps > 0)) {
    video_writers_logger.warning("Video writer asked for {} fps for {}; writing at {} fps instead",
                                 fps, path, FALLBACK_WRITER_FRAMERATE);
    fps = FALLBACK_WRITER_FRAMERATE;
  }
  if (fourcc == FFMPEG_H264_FOURCC) {
    return std::make_unique<FfmpegVideoWriter>(path, fps, frame_size.width, frame_size.height);
  }
  // Comes after the FFmpeg branch, so this upper limit applies to the OpenCV writer alone.
  if (fps > MAX_OPENCV_WRITER_FRAMERATE) {
    video_writers_logger.warning("Video writer asked for {} fps for {}; writing at {} fps instead",
                                 fps, path, MAX_OPENCV_WRITER_FRAMERATE);
    fps = MAX_OPENCV_WRITER_FRAMERATE;
  }
  return std::make_unique<OpenCvVideoWriter>(path, fourcc, fps, frame_size);
}

bool check_ffmpeg_libx264() {
  try {
    return avcodec_find_encoder_by_name("libx264") != nullptr;
  } catch (...) {
    return false;
  }
}

}  // namespace quiltra::camera
