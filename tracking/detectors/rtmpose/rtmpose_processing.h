#pragma once
// The pre- and post-processing shared by the RTMPose detectors: a top-down affine crop of a box,
// enlarged by the padding and corrected to the model's aspect ratio (pixels outside the image are
// black), per-channel normalisation, and SimCC decoding (softmax peak per axis) back to image pixels.
// Sizes written (width, height) are marked so; the model tables give (height, width).

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tracking/sessions/session.h"

namespace quiltra::tracking {

// Channel order as frames arrive (BGR): no reordering before normalising.
inline constexpr std::array<double, 3> RTMPOSE_MEAN = {123.675, 116.28, 103.53};
inline constexpr std::array<double, 3> RTMPOSE_STD = {58.395, 57.12, 57.375};
inline constexpr double SIMCC_SPLIT_RATIO = 2.0;
inline constexpr double RTMPOSE_BOX_PADDING = 1.25;

using Vec2 = std::array<double, 2>;

struct CenterScale {
  Vec2 center;  // x, y
  Vec2 scale;   // width, height
};

// Box x1, y1, x2, y2 -> centre and padded size.
CenterScale bbox_xyxy2cs(const std::array<double, 4>& bbox, double padding = RTMPOSE_BOX_PADDING);
std::vector<CenterScale> bbox_xyxy2cs(std::span<const std::array<double, 4>> boxes,
                                      double padding = RTMPOSE_BOX_PADDING);

// The affine map fixed by three point pairs around `center` (source) and the output centre
// (destination), rotated by `rot` degrees; `output_size` is (width, height). Source to destination,
// or the reverse when `inv`.
cv::Matx23d get_warp_matrix(const Vec2& center, const Vec2& scale, double rot,
                            const std::array<int, 2>& output_size, const Vec2& shift = {0.0, 0.0},
                            bool inv = false);

// The scale grown to the aspect ratio of `input_size` (width, height).
Vec2 fix_aspect_ratio(const Vec2& bbox_scale, const std::array<int, 2>& input_size);

// Warps `img` into an image of `input_size` (width, height), bilinear, black outside the source;
// returns it with the corrected scale.
std::pair<cv::Mat, Vec2> top_down_affine(const std::array<int, 2>& input_size, const Vec2& bbox_scale,
                                         const Vec2& bbox_center, const cv::Mat& img);

struct LetterboxCrop {
  cv::Mat image;  // height x width, 3 channels of 32-bit reals
  Vec2 center;
  Vec2 scale;
};

// The normalised crop of `bbox` at `model_input_size` (width, height). Without mean or std the crop
// is only converted to 32-bit reals.
LetterboxCrop rtmpose_letterbox_preprocess(const cv::Mat& img, const std::array<double, 4>& bbox,
                                           const std::array<int, 2>& model_input_size,
                                           const std::optional<std::array<double, 3>>& mean,
                                           const std::optional<std::array<double, 3>>& std);

// Writes a warped 8-bit BGR crop as a contiguous (3, H, W) normalised tensor.
void normalize_to_chw(const cv::Mat& crop, std::vector<float>& out);

struct SimccMaximum {
  int n = 0;
  int k = 0;
  std::vector<float> locations;  // n x k x 2, in bins, x first
  std::vector<float> scores;     // n x k, mean of the two peak probabilities
};

// `simcc_x` (N, K, Bx) and `simcc_y` (N, K, By) logits.
SimccMaximum get_simcc_maximum(const Tensor& simcc_x, const Tensor& simcc_y);

struct DecodedKeypoints {
  int n = 0;
  int k = 0;
  std::vector<double> keypoints;  // n x k x 2, image pixels
  std::vector<float> scores;      // n x k
};

// SimCC outputs -> points in the pixels of the image the crop (center, scale) was taken from;
// `model_input_size` is (width, height).
DecodedKeypoints rtmpose_letterbox_postprocess(const Tensor& simcc_x, const Tensor& simcc_y,
                                               const Vec2& center, const Vec2& scale,
                                               const std::array<int, 2>& model_input_size,
                                               double simcc_split_ratio = SIMCC_SPLIT_RATIO);

}  // namespace quiltra::tracking
