#pragma once
// The two video writers a recorder uses, behind one interface: OpenCV's writer (codec chosen by
// FourCC, container by file extension) and an H.264 writer on FFmpeg's libraries with libx264.

#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace quiltra::camera {

// Frames per second a writer gets when asked for a rate of zero or less.
inline constexpr double FALLBACK_WRITER_FRAMERATE = 30.0;
// OpenCV's writer loses frames silently above this rate (the AVI time base cannot hold it), so
// faster rates are written at this one.
inline constexpr double MAX_OPENCV_WRITER_FRAMERATE = 1000.0;

class VideoWriterABC {
 public:
  virtual ~VideoWriterABC() = default;
  virtual bool is_opened() const = 0;
  // One 8-bit, 3-channel BGR frame of the writer's size.
  virtual void write(const cv::Mat& frame) = 0;
  // Flushes and closes; later calls do nothing.
  virtual void release() = 0;
};

class OpenCvVideoWriter final : public VideoWriterABC {
 public:
  OpenCvVideoWriter(const std::string& path, const std::string& fourcc, double fps,
                    cv::Size frame_size);
  ~OpenCvVideoWriter() override { release(); }
  bool is_opened() const override { return writer_.isOpened(); }
  void write(const cv::Mat& frame) override { writer_.write(frame); }
  void release() override { writer_.release(); }

 private:
  cv::VideoWriter writer_;
};

// How libx264 encodes: a recording keeps its detail at an integer rate; other videos may trade
// size for memory (x264 holds several planes of the frame's size per thread, look-ahead frame and
// reference).
struct FfmpegWriterOptions {
  std::string preset = "fast";
  int crf = 18;
  int threads = 0;          // 0: libx264 chooses from the machine's cores
  bool exact_rate = false;  // the rate as given, else rounded to an integer (halves to even)
};

class FfmpegVideoWriter final : public VideoWriterABC {
 public:
  // RuntimeError when the file, the libx264 encoder or the container cannot be set up.
  FfmpegVideoWriter(const std::string& path, double fps, int width, int height,
                    const FfmpegWriterOptions& options = {});
  ~FfmpegVideoWriter() override;
  bool is_opened() const override { return opened_; }
  void write(const cv::Mat& frame) override;
  void release() override;
  std::int64_t frames_written() const { return frame_counter_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool opened_ = false;
  std::int64_t frame_counter_ = 0;
};

using VideoWriterFactory = std::function<std::unique_ptr<VideoWriterABC>(
    const std::string& path, const std::string& fourcc, double fps, cv::Size frame_size)>;

// FfmpegVideoWriter for "X264_FFMPEG", else OpenCV's writer. A rate of zero or less becomes
// FALLBACK_WRITER_FRAMERATE, and one above MAX_OPENCV_WRITER_FRAMERATE for OpenCV's writer
// becomes that rate, each with a warning.
std::unique_ptr<VideoWriterABC> open_video_writer(const std::string& path,
                                                  const std::string& fourcc, double fps,
                                                  cv::Size frame_size);

// Whether FFmpeg's libraries offer an encoder named "libx264".
bool check_ffmpeg_libx264();

}  // namespace quiltra::camera
