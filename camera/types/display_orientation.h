#pragma once
// How a viewer shows a video's stored frames: a camera held on its side (a phone upright) stores
// its frames turned and a display matrix in the stream that turns them back, a quarter turn at a
// time, mirrored where the matrix says so. Read and applied exactly as FFmpeg's own tools turn
// frames (ffmpeg's autorotate); the one place every reader of a video takes it from.

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <span>

extern "C" {
struct AVStream;
}

namespace quiltra::camera {

struct DisplayOrientation {
  static constexpr int NO_FLIP = 2;  // not one of OpenCV's flip codes

  bool transposed = false;  // rows become columns: a quarter turn, or a diagonal mirror
  int flip = NO_FLIP;       // after it, OpenCV's flip code: 0 top-bottom, 1 left-right, -1 both

  // A 3 x 3 display matrix as FFmpeg stores it (16.16 fixed point, row by row). A matrix that
  // turns by no multiple of a quarter turn (within a degree), or holds no rotation at all, shows
  // the frames as stored.
  static DisplayOrientation from_matrix(std::span<const std::int32_t, 9> matrix);
  // The stream's display matrix, upright when it has none.
  static DisplayOrientation of_stream(const AVStream& stream);

  bool upright() const { return !transposed && flip == NO_FLIP; }
  // The frame size a viewer sees for stored frames of `stored`.
  cv::Size shown_size(cv::Size stored) const {
    return transposed ? cv::Size(stored.height, stored.width) : stored;
  }
  // `stored` as a viewer sees it, into `shown` (its buffer reused; not `stored` itself).
  void apply(const cv::Mat& stored, cv::Mat& shown) const;
};

}  // namespace quiltra::camera
