#pragma once
// A recorded video's header and frames, decoded by FFmpeg's libraries through the video source
// (video_source.h: attachments unread, every read bounded in time). Every frame is held to
// VIDEO_MAX_PIXELS by the decoder itself, before it allocates for it, and must keep the size the
// stream states; and the decoder runs fewer frame threads, each holding frames of its own, the
// larger the frames: a reader holds a few frames of the video's size whatever its length. Frames
// come out as a viewer shows them: turned and mirrored as the stream's display matrix says
// (display_orientation.h), with the size they are shown at.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>

namespace quiltra::camera {

// Threads a decoder or an encoder of frames of `pixels` pixels gets: each holds frames of its own,
// so their number shrinks as frames grow (one for 8K UHD frames, four for 4K), within the
// processors the process may use.
int frame_thread_count(std::int64_t pixels);

class VideoReader {
 public:
  // The video at `path`, checked first by the probe (video_probe.h). RuntimeError "Failed to open
  // video file: {path}", followed by " ({cause})" when the cause is known.
  static VideoReader open(const std::filesystem::path& path);
  VideoReader(VideoReader&&) noexcept;
  VideoReader& operator=(VideoReader&&) noexcept;
  ~VideoReader();

  // As the header states them, the size as the frames are shown (a quarter turn swaps width and
  // height); the frame count is the container's, else estimated from its duration and rate, as
  // OpenCV's FFmpeg back-end reports them.
  int width() const;
  int height() const;
  double fps() const;
  std::int64_t frame_count() const;
  // The codec's four-character code: the container's tag, else the codec's short name.
  std::string fourcc() const;

  // The next frame in decoding order, as 8-bit BGR and shown, into `frame` (whose buffer is
  // reused); false at the end of the video. RuntimeError naming the file when a frame is larger
  // than the bound or another size than the stream's, cannot be decoded, or the storage does not
  // answer.
  bool read(cv::Mat& frame);
  // Steps over the next frame without converting it; as read otherwise.
  bool grab();

 private:
  struct State;
  explicit VideoReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quiltra::camera
