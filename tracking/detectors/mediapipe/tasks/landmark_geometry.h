#pragma once
// The geometry between MediaPipe's networks: SSD anchors and box decoding for the detectors,
// weighted non-maximum suppression, the regions of interest the landmark networks see (from
// detections or from the previous frame's landmarks) and the projection of their output back
// onto the image. All coordinates are normalised to the image (x by width, y by height), as in
// MediaPipe; rotations are radians, clockwise in image coordinates.

#include <cmath>
#include <span>
#include <vector>

#include "tracking/detectors/mediapipe/landmarker.h"

namespace quiltra::tracking::mediapipe_tasks {

struct Point2 {
  float x = 0.0f;
  float y = 0.0f;
};

// A rotated rectangle around its centre.
struct NormRect {
  float x_center = 0.0f;
  float y_center = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float rotation = 0.0f;
};

struct Detection {
  float xmin = 0.0f;
  float ymin = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float score = 0.0f;
  std::vector<Point2> keypoints;
};

// An SSD anchor: an unrotated rectangle.
using Anchor = NormRect;

struct SsdAnchorOptions {
  int input_width = 0;
  int input_height = 0;
  std::vector<int> strides;  // one per layer; equal neighbours share a feature map
  float interpolated_scale_aspect_ratio = 1.0f;
};

// SSD anchors as MediaPipe lays them out (offset 0.5, aspect ratio 1, fixed anchor size, so the
// layers' scales do not enter the boxes).
std::vector<Anchor> ssd_anchors(const SsdAnchorOptions& options);

// How a detector's raw boxes are read: per anchor, x centre, y centre, width, height, then
// keypoints as x, y pairs, all in input pixels relative to the anchor.
struct BoxDecoding {
  int num_coords = 0;
  int num_keypoints = 0;
  float scale = 0.0f;  // the input size in pixels
  float score_clipping = 100.0f;
};

// Detections whose sigmoid score reaches `min_score`, in anchor order, into `out` (cleared).
void decode_detections(std::span<const float> boxes, std::span<const float> scores,
                       std::span<const Anchor> anchors, const BoxDecoding& decoding,
                       float min_score, std::vector<Detection>& out);

// Weighted non-maximum suppression with intersection over union: best first, each detection
// averaged (by score) with all that overlap it more than `threshold`.
std::vector<Detection> weighted_non_max_suppression(std::vector<Detection> detections,
                                                    float threshold);

// Letterboxing of a whole image into a square network input: the normalised padding on each side.
struct Letterbox {
  float horizontal = 0.0f;  // left and right
  float vertical = 0.0f;    // top and bottom
};
Letterbox square_letterbox(int image_width, int image_height);
// Maps a detection from the letterboxed input back to the image.
void remove_letterbox(Detection& detection, const Letterbox& letterbox);

// Rotation of the vector from `start` to `end` against `target` radians, in (-pi, pi].
float rotation_towards(Point2 start, Point2 end, float target, int image_width, int image_height);

// Centre at keypoint `start`, side twice its distance to keypoint `end` (in pixels), rotated so
// that the vector points up.
NormRect rect_from_alignment_points(Point2 start, Point2 end, int image_width, int image_height);
// The detection's box, rotated by the vector from keypoint `start` to keypoint `end` against
// `target` radians.
NormRect rect_from_box(const Detection& detection, int start, int end, float target,
                       int image_width, int image_height);

struct RectTransform {
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  float shift_x = 0.0f;
  float shift_y = 0.0f;
  bool square_long = false;
};
NormRect transform_rect(NormRect rect, const RectTransform& transform, int image_width,
                        int image_height);

// Intersection over union of the rectangles' axis-aligned extents (rotation ignored, as
// MediaPipe's association of regions does).
float rect_iou(const NormRect& a, const NormRect& b);

// Landmarks normalised to a region's crop, mapped onto the image (z scaled by the region's width).
void project_landmarks(std::span<NormalizedLandmark> landmarks, const NormRect& rect);

// Moves each landmark to the confidence-weighted centre of its heatmap channel around it (kernel
// `kernel_size`) when that window's best sigmoid confidence reaches `min_confidence`. `heatmap`
// is height × width × channels, one channel per landmark.
void refine_from_heatmap(std::span<NormalizedLandmark> landmarks, std::span<const float> heatmap,
                         int height, int width, int channels, int kernel_size,
                         float min_confidence = 0.5f);

// The axis-aligned extent of landmarks.
struct LandmarkBounds {
  float min_x = 0.0f;
  float min_y = 0.0f;
  float max_x = 0.0f;
  float max_y = 0.0f;
};
LandmarkBounds landmark_bounds(std::span<const NormalizedLandmark> landmarks);

// The hand's region for the next frame: oriented from the wrist towards the fingers, tight
// around all 21 landmarks (before the caller's enlargement).
NormRect hand_rect_from_landmarks(std::span<const NormalizedLandmark> landmarks, int image_width,
                                  int image_height);

// Axis-aligned bounds of the landmarks, rotated by the vector from landmark `start` to `end`
// against `target` radians.
NormRect rect_from_landmark_bounds(std::span<const NormalizedLandmark> landmarks, int start,
                                   int end, float target, int image_width, int image_height);

inline float sigmoid(float value) { return 1.0f / (1.0f + std::exp(-value)); }

// Whether a score reaches `threshold`; a NaN or infinite one, as a damaged network gives, never
// does.
inline bool score_reaches(float score, float threshold) {
  return std::isfinite(score) && score >= threshold;
}

}  // namespace quiltra::tracking::mediapipe_tasks
