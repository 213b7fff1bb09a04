#include "camera/types/display_orientation.h"

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace quiltra::camera {

DisplayOrientation DisplayOrientation::from_matrix(std::span<const std::int32_t, 9> matrix) {
  // The clockwise angle ffmpeg turns by, in [0, 360); NaN for a matrix that scales to nothing.
  double theta = -std::round(av_display_rotation_get(matrix.data()));
  if (!std::isfinite(theta)) return {};
  theta -= 360.0 * std::floor(theta / 360.0 + 0.9 / 360.0);
  const auto near = [&](double degrees) { return std::abs(theta - degrees) < 1.0; };
  // ffmpeg's transpose filters as a transpose followed by a flip: "clock" is a transpose then a
  // left-right flip, "cclock" one then a top-bottom flip, "cclock_flip" the transpose alone and
  // "clock_flip" one then both flips.
  if (near(90))
    return matrix[3] > 0 ? DisplayOrientation{true, NO_FLIP} : DisplayOrientation{true, 1};
  if (near(270)) return matrix[3] < 0 ? DisplayOrientation{true, -1} : DisplayOrientation{true, 0};
  if (near(180)) {
    const bool left_right = matrix[0] < 0;
    const bool top_bottom = matrix[4] < 0;
    if (left_right && top_bottom) return {false, -1};
    if (left_right) return {false, 1};
    if (top_bottom) return {false, 0};
    return {};
  }
  if (near(0) && matrix[4] < 0) return {false, 0};
  return {};
}

DisplayOrientation DisplayOrientation::of_stream(const AVStream& stream) {
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data == nullptr || size < 9 * sizeof(std::int32_t)) return {};
  std::int32_t matrix[9];
  std::memcpy(matrix, data, sizeof(matrix));
  return from_matrix(matrix);
}

void DisplayOrientation::apply(const cv::Mat& stored, cv::Mat& shown) const {
  if (transposed) {
    cv::transpose(stored, shown);
    if (flip != NO_FLIP) cv::flip(shown, shown, flip);
  } else if (flip != NO_FLIP) {
    cv::flip(stored, shown, flip);
  } else {
    stored.copyTo(shown);
  }
}

}  // namespace quiltra::camera
