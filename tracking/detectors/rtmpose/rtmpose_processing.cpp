/*
 * Provides the geometry and number work around a SimCC pose model: cropping a box to the model's
 * input, normalising pixels, and decoding per-axis logits into image coordinates. A box becomes a
 * center and scale, the scale is widened to the model's aspect ratio, and an affine warp cuts the
 * crop. Decoding takes the strongest bin on each axis and undoes that warp, so it needs the same
 * center and the widened scale that the crop used. Sizes are passed as (width, height) throughout,
 * and no state is kept between calls.
 */
#include "tracking/detectors/rtmpose/rtmpose_processing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "runtime/errors.h"

namespace quiltra::tracking {

// Padding multiplies the size and leaves the center alone: box (10, 20, 110, 220) with padding
// 1.25 gives center (60, 120) and scale (125, 250).
CenterScale bbox_xyxy2cs(const std::array<double, 4>& bbox, double padding) {
  const auto [x1, y1, x2, y2] = bbox;
  return {{(x1 + x2) * 0.5, (y1 + y2) * 0.5}, {(x2 - x1) * padding, (y2 - y1) * padding}};
}

std::vector<CenterScale> bbox_xyxy2cs(std::span<const std::array<double, 4>> boxes,
                                      double padding) {
  std::vector<CenterScale> out;
  out.reserve(boxes.size());
  for (const auto& box : boxes) out.push_back(bbox_xyxy2cs(box, padding));
  return out;
}

// Builds the map from three point pairs: the center, a point half a width above it, and a third at
// a right angle to those two. Only the width of scale sets the zoom, its height matters just for
// shift, so the aspect ratio must be fixed beforehand. A width of 0 would make the points coincide
// and leave no solution. rot is in degrees.
cv::Matx23d get_warp_matrix(const Vec2& center, const Vec2& scale, double rot,
                            const std::array<int, 2>& output_size, const Vec2& shift, bool inv) {
  const double src_w = scale[0];
  const double dst_w = output_size[0];
  const double dst_h = output_size[1];
  const double angle = rot * std::numbers::pi / 180.0;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  auto perp = [](cv::Point2d d) { return cv::Point2d(-d.y, d.x); };

  const cv::Point2d p0(center[0] + scale[0] * shift[0], center[1] + scale[1] * shift[1]);
  // This is the vector (0, -src_w / 2) rotated by the angle; with rot 0 it points straight up in
  // image coordinates.
  const cv::Point2d dir(c * 0.0 - s * (-src_w * 0.5), s * 0.0 + c * (-src_w * 0.5));
  const cv::Point2d p1 = p0 + dir;
  const cv::Point2d p2 = p1 + perp(p0 - p1);
  const cv::Point2d q0(dst_w * 0.5, dst_h * 0.5);
  const cv::Point2d q1 = q0 + cv::Point2d(0.0, -dst_w * 0.5);
  const cv::Point2d q2 = q1 + perp(q0 - q1);

  // The affine map taking a0, a1, a2 to b0, b1, b2, solved in double precision.
  auto solve = [](const cv::Point2d(&a)[3], const cv::Point2d(&b)[3]) {
    const cv::Matx33d from(a[0].x, a[0].y, 1.0, a[1].x, a[1].y, 1.0, a[2].x, a[2].y, 1.0);
    const cv::Matx32d to(b[0].x, b[0].y, b[1].x, b[1].y, b[2].x, b[2].y);
    // Each point is a row [x, y, 1], so the solution comes out as 3x2 and is transposed below into
    // the 2x3 form that OpenCV expects.
    const cv::Matx32d m = from.inv() * to;
    return cv::Matx23d(m(0, 0), m(1, 0), m(2, 0), m(0, 1), m(1, 1), m(2, 1));
  };
  const cv::Point2d src[3] = {p0, p1, p2};
  const cv::Point2d dst[3] = {q0, q1, q2};
  return inv ? solve(dst, src) : solve(src, dst);
}

// Enlarges one side and never shrinks the other, so the box stays fully inside the crop. For a
// 192x256 input the ratio is 0.75: (640, 480) becomes (640, 853.3) and (300, 480) becomes (360,
// 480).
Vec2 fix_aspect_ratio(const Vec2& bbox_scale, const std::array<int, 2>& input_size) {
  // Without the cast, 192 / 256 would be an integer division giving 0.
  const double ratio = static_cast<double>(input_size[0]) / input_size[1];
  if (bbox_scale[0] > bbox_scale[1] * ratio) return {bbox_scale[0], bbox_scale[0] / ratio};
  return {bbox_scale[1] * ratio, bbox_scale[1]};
}

// Areas outside the image are filled with black. With center (320, 240), scale (640, 480) and a
// 192x256 input, the zoom is 0.3 and the image covers rows 56 to 200. The widened scale is
// returned because decoding needs it.
std::pair<cv::Mat, Vec2> top_down_affine(const std::array<int, 2>& input_size,
                                         const Vec2& bbox_scale, const Vec2& bbox_center,
                                         const cv::Mat& img) {
  const Vec2 scale = fix_aspect_ratio(bbox_scale, input_size);
  const cv::Matx23d warp = get_warp_matrix(bbox_center, scale, 0.0, input_size);
  cv::Mat warped;
  cv::warpAffine(img, warped, warp, cv::Size(input_size[0], input_size[1]), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return {std::move(warped), scale};
}

LetterboxCrop rtmpose_letterbox_preprocess(const cv::Mat& img, const std::array<double, 4>& bbox,
                                           const std::array<int, 2>& model_input_size,
                                           const std::optional<std::array<double, 3>>& mean,
                                           const std::optional<std::array<double, 3>>& std) {
  const auto [center, scale] = bbox_xyxy2cs(bbox);
  auto [warped, fixed_scale] = top_down_affine(model_input_size, scale, center, img);
  LetterboxCrop crop{cv::Mat(), center, fixed_scale};
  // Conversion to float comes first, since subtracting the mean in 8 bits would clamp negative
  // results to 0.
  warped.convertTo(crop.image, CV_32FC3);
  // Normalisation needs both values; with just one given, the pixels stay in their original range.
  if (mean && std) {
    crop.image -= cv::Scalar((*mean)[0], (*mean)[1], (*mean)[2]);
    crop.image /= cv::Scalar((*std)[0], (*std)[1], (*std)[2]);
  }
  return crop;
}

// Computes (value - mean) / std as one multiplication and one addition per value, and splits
// interleaved pixels into three consecutive planes. For a 192x256 crop a plane has 49152 values,
// so channel 1 starts at out[49152].
void normalize_to_chw(const cv::Mat& crop, std::vector<float>& out) {
  CV_Assert(crop.type() == CV_8UC3);
  const std::size_t plane = static_cast<std::size_t>(crop.rows) * crop.cols;
  out.resize(3 * plane);
  std::array<float, 3> scale{};
  std::array<float, 3> offset{};
  for (int c = 0; c < 3; ++c) {
    scale[c] = static_cast<float>(1.0 / RTMPOSE_STD[c]);
    offset[c] = static_cast<float>(-RTMPOSE_MEAN[c] / RTMPOSE_STD[c]);
  }
  std::size_t i = 0;
  for (int y = 0; y < crop.rows; ++y) {
    // The row pointer is fetched for each row because a cv::Mat may have gaps between rows, while
    // i keeps counting without them.
    const auto* row = crop.ptr<std::uint8_t>(y);
    for (int x = 0; x < crop.cols; ++x, ++i) {
      for (int c = 0; c < 3; ++c) out[c * plane + i] = row[3 * x + c] * scale[c] + offset[c];
    }
  }
}

namespace {

// Index of the first largest logit and the softmax probability there.
std::pair<int, float> softmax_peak(const float* row, int bins) {
  const float* top = std::max_element(row, row + bins);
  const float peak = *top;
  // Single-precision exponentials, summed in double: hundreds of tiny terms added to ~1.
  double sum = 0.0;
  for (int b = 0; b < bins; ++b) sum += std::exp(row[b] - peak);
  return {static_cast<int>(top - row), static_cast<float>(1.0 / sum)};
}

// Zero images or keypoints are allowed, zero bins are not. Matching the value count to the shape
// keeps the raw row pointers in get_simcc_maximum within bounds: (1, 133, 384) needs 51072 values.
void check_simcc(const Tensor& tensor, const char* name) {
  if (tensor.shape.size() != 3 || tensor.shape[0] < 0 || tensor.shape[1] < 0 ||
      tensor.shape[2] < 1) {
    throw ValueError(fmt::format("{} must have shape (N, K, bins), got ({})", name,
                                 fmt::join(tensor.shape, ", ")));
  }
  const auto needed = static_cast<std::size_t>(tensor.shape[0] * tensor.shape[1] * tensor.shape[2]);
  if (tensor.values.size() != needed) {
    throw ValueError(fmt::format("{} holds {} values, its shape ({}) needs {}", name,
                                 tensor.values.size(), fmt::join(tensor.shape, ", "), needed));
  }
}

}  // namespace

// The two axes may have different bin counts but must agree on images and keypoints. Results are
// flat, with point p of image m at row m * k + p, and locations are still in bins, not pixels.
SimccMaximum get_simcc_maximum(const Tensor& simcc_x, const Tensor& simcc_y) {
  check_simcc(simcc_x, "simcc_x");
  check_simcc(simcc_y, "simcc_y");
  if (simcc_x.shape[0] != simcc_y.shape[0] || simcc_x.shape[1] != simcc_y.shape[1]) {
    throw ValueError("simcc_x and simcc_y differ in images or keypoints");
  }
  SimccMaximum out;
  out.n = static_cast<int>(simcc_x.shape[0]);
  out.k = static_cast<int>(simcc_x.shape[1]);
  const int bx = static_cast<int>(simcc_x.shape[2]);
  const int by = static_cast<int>(simcc_y.shape[2]);
  const std::size_t rows = static_cast<std::size_t>(out.n) * out.k;
  out.locations.resize(2 * rows);
  out.scores.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto [ix, px] = softmax_peak(simcc_x.values.data() + r * bx, bx);
    const auto [iy, py] = softmax_peak(simcc_y.values.data() + r * by, by);
    out.locations[2 * r] = static_cast<float>(ix);
    out.locations[2 * r + 1] = static_cast<float>(iy);
    out.scores[r] = 0.5f * (px + py);
  }
  return out;
}

// Divides bins by the split ratio to get crop pixels, then maps those back to the image. With
// ratio 2, input width 192, scale 640 and center 320, bin 96 is crop pixel 48 and image x 160.
DecodedKeypoints rtmpose_letterbox_postprocess(const Tensor& simcc_x, const Tensor& simcc_y,
                                               const Vec2& center, const Vec2& scale,
                                               const std::array<int, 2>& model_input_size,
                                               double simcc_split_ratio) {
  SimccMaximum maximum = get_simcc_maximum(simcc_x, simcc_y);
  // Only the scores are moved out; the locations are still read in the loop below.
  DecodedKeypoints out{maximum.n, maximum.k, {}, std::move(maximum.scores)};
  out.keypoints.resize(maximum.locations.size());
  const double w = model_input_size[0];
  const double h = model_input_size[1];
  for (std::size_t i = 0; i < maximum.locations.size(); i += 2) {
    // The quotient is rounded to single precision before the double arithmetic that follows, so
    // dropping the cast would alter the last digits of the results.
    const double x_in = static_cast<float>(maximum.locations[i] / simcc_split_ratio);
    const double y_in = static_cast<float>(maximum.locations[i + 1] / simcc_split_ratio);
    out.keypoints[i] = x_in / w * scale[0] + center[0] - scale[0] / 2.0;
    out.keypoints[i + 1] = y_in / h * scale[1] + center[1] - scale[1] / 2.0;
  }
  return out;
}

}  // namespace quiltra::tracking
