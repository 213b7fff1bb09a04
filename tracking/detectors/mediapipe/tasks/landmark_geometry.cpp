/*
 * Turns raw detector outputs into boxes, boxes or landmarks into rotated regions, and landmarks
 * found in a region back into image coordinates. On the detector side, the anchors pair by index
 * with the network's boxes and scores; decoded detections can then be merged by suppression and
 * freed of the letterbox padding. On the region side, a rectangle built from keypoints or
 * landmarks is shifted and enlarged by transform_rect, and project_landmarks later reverses that
 * crop. Angles and distances are worked out in pixels and divided back by the image size, because
 * normalised x and y have different units on a non-square image. The functions share no state.
 */
#include "tracking/detectors/mediapipe/tasks/landmark_geometry.h"

#include <algorithm>
#include <limits>
#include <numbers>

namespace quiltra::tracking::mediapipe_tasks {

namespace {

constexpr float kHalfTurn = std::numbers::pi_v<float>;

// Subtracts whole turns, so the result lies from -pi up to but not including pi. For 3*pi/2 the
// floor is of 1.25, one turn is removed and -pi/2 remains; pi itself becomes -pi.
float normalize_radians(float angle) {
  return angle - 2 * kHalfTurn * std::floor((angle + kHalfTurn) / (2 * kHalfTurn));
}

// Boxes that merely touch count as disjoint. A box without area scores 0 even against itself,
// which the suppression loop below has to allow for.
float detection_box_iou(const Detection& a, const Detection& b) {
  const float left = std::max(a.xmin, b.xmin);
  const float top = std::max(a.ymin, b.ymin);
  const float right = std::min(a.xmin + a.width, b.xmin + b.width);
  const float bottom = std::min(a.ymin + a.height, b.ymin + b.height);
  if (right <= left || bottom <= top) return 0.0f;
  const float intersection = (right - left) * (bottom - top);
  const float united = a.width * a.height + b.width * b.height - intersection;
  return united > 0 ? intersection / united : 0.0f;
}

}  // namespace

// The order is row, column, then anchor within the location, and decode_detections relies on it to
// match anchor i with box i. A 192 x 192 input with strides 8, 16, 16, 16 gives 24 * 24 * 2 + 12 *
// 12 * 6 = 2016 anchors.
std::vector<Anchor> ssd_anchors(const SsdAnchorOptions& options) {
  std::vector<Anchor> anchors;
  const int layers = static_cast<int>(options.strides.size());
  for (int layer = 0; layer < layers;) {
    // Layers of one stride share a feature map: each adds its anchors at every location.
    int per_location = 0;
    int last = layer;
    // Only neighbouring equal strides are merged; 8, 16, 8 would make three separate maps. The
    // first pass always matches the layer itself, so `last` moves on and the outer loop ends.
    for (; last < layers && options.strides[last] == options.strides[layer]; ++last) {
      per_location += options.interpolated_scale_aspect_ratio > 0 ? 2 : 1;
    }
    const int stride = options.strides[layer];
    // Rounds up, so a partly covered cell at the edge still gets anchors: 100 pixels at stride 8
    // give 13 rows.
    const int rows = (options.input_height + stride - 1) / stride;
    const int columns = (options.input_width + stride - 1) / stride;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x) {
        for (int i = 0; i < per_location; ++i) {
          // Centres sit in the middle of their cell. With unit width and height, the decoded box
          // size depends on the raw value and the decoding scale alone.
          anchors.push_back({(x + 0.5f) / columns, (y + 0.5f) / rows, 1.0f, 1.0f});
        }
      }
    }
    layer = last;
  }
  return anchors;
}

// Sizes are not checked here: `scores` needs one value per anchor, `boxes` needs num_coords values
// per anchor, and num_coords must cover the four box values plus two per keypoint.
void decode_detections(std::span<const float> boxes, std::span<const float> scores,
                       std::span<const Anchor> anchors, const BoxDecoding& decoding,
                       float min_score, std::vector<Detection>& out) {
  out.clear();
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    // Has to come before the clamp, which would turn an infinite score into the finite clipping
    // bound and let it pass as a near-certain detection.
    if (!std::isfinite(scores[i])) continue;
    const float raw = std::clamp(scores[i], -decoding.score_clipping, decoding.score_clipping);
    const float score = sigmoid(raw);
    if (!score_reaches(score, min_score)) continue;
    const Anchor& anchor = anchors[i];
    const float* box = boxes.data() + i * decoding.num_coords;
    // Offsets are in input pixels: a raw x of 4 at scale 100 on an anchor centred at 0.5 gives
    // 0.54.
    const float x_center = box[0] / decoding.scale * anchor.width + anchor.x_center;
    const float y_center = box[1] / decoding.scale * anchor.height + anchor.y_center;
    const float width = box[2] / decoding.scale * anchor.width;
    const float height = box[3] / decoding.scale * anchor.height;
    if (!(width >= 0) || !(height >= 0)) continue;  // also NaN
    Detection detection{x_center - width / 2, y_center - height / 2, width, height, score, {}};
    for (int k = 0; k < decoding.num_keypoints; ++k) {
      detection.keypoints.push_back(
          {box[4 + 2 * k] / decoding.scale * anchor.width + anchor.x_center,
           box[4 + 2 * k + 1] / decoding.scale * anchor.height + anchor.y_center});
    }
    out.push_back(std::move(detection));
  }
}

// Each round takes the best remaining detection, averages it with its overlaps and keeps the best
// one's score. Scores 0.9 and 0.6 with xmin 0.3 and 0.34 give (0.27 + 0.204) / 1.5 = 0.316.
std::vector<Detection> weighted_non_max_suppression(std::vector<Detection> detections,
                                                    float threshold) {
  // Sorting once is enough, since `remaining` keeps this order and the front is the best in every
  // round. Stability leaves equal scores in their incoming order.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> out;
  std::vector<Detection> remaining;
  while (!detections.empty()) {
    // A copy, because the loop below may move this very element into `remaining` while later
    // candidates are still compared with it.
    const Detection best = detections.front();
    Detection weighted = best;
    float total = 0.0f;
    float xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    std::vector<Point2> keypoints(best.keypoints.size());
    remaining.clear();
    for (auto& candidate : detections) {
      // Overlap is measured against the best box, not the running average, so a cluster cannot
      // drift along a chain of boxes. A box with area overlaps itself fully and so enters its own
      // average.
      if (detection_box_iou(candidate, best) <= threshold) {
        remaining.push_back(std::move(candidate));
        continue;
      }
      const float w = candidate.score;
      total += w;
      xmin += candidate.xmin * w;
      ymin += candidate.ymin * w;
      xmax += (candidate.xmin + candidate.width) * w;
      ymax += (candidate.ymin + candidate.height) * w;
      for (std::size_t k = 0; k < keypoints.size(); ++k) {
        keypoints[k].x += candidate.keypoints[k].x * w;
        keypoints[k].y += candidate.keypoints[k].y * w;
      }
    }
    // If nothing was absorbed, the next round would start from the same list and never end.
    // Moved-from elements still count in size(), so the comparison holds.
    const bool suppressed_none = remaining.size() == detections.size();
    // With a zero score sum there is nothing to divide by, and the best detection stands
    // unchanged.
    if (total > 0) {
      weighted.xmin = xmin / total;
      weighted.ymin = ymin / total;
      weighted.width = xmax / total - weighted.xmin;
      weighted.height = ymax / total - weighted.ymin;
      for (std::size_t k = 0; k < keypoints.size(); ++k) {
        weighted.keypoints[k] = {keypoints[k].x / total, keypoints[k].y / total};
      }
    }
    out.push_back(std::move(weighted));
    if (suppressed_none) break;  // a degenerate box overlaps nothing, not even itself
    std::swap(detections, remaining);
  }
  return out;
}

// The longer side fills the square and the shorter one is padded equally on both sides. For 100 x
// 200 the aspect is 2 and the horizontal padding 0.25; a square image gets none.
Letterbox square_letterbox(int image_width, int image_height) {
  const float aspect = static_cast<float>(image_height) / image_width;
  if (aspect < 1.0f) return {0.0f, (1.0f - aspect) / 2};
  return {(1.0f - 1.0f / aspect) / 2, 0.0f};
}

// The scales are the fraction of the input that the image covers. Positions lose the padding and
// are then stretched, while sizes are only stretched: with vertical padding 0.25, y 0.25 becomes 0
// and a height of 0.25 becomes 0.5.
void remove_letterbox(Detection& detection, const Letterbox& letterbox) {
  const float scale_x = 1.0f - 2 * letterbox.horizontal;
  const float scale_y = 1.0f - 2 * letterbox.vertical;
  detection.xmin = (detection.xmin - letterbox.horizontal) / scale_x;
  detection.ymin = (detection.ymin - letterbox.vertical) / scale_y;
  detection.width /= scale_x;
  detection.height /= scale_y;
  for (auto& point : detection.keypoints) {
    point.x = (point.x - letterbox.horizontal) / scale_x;
    point.y = (point.y - letterbox.vertical) / scale_y;
  }
}

float rotation_towards(Point2 start, Point2 end, float target, int image_width, int image_height) {
  const float dx = (end.x - start.x) * image_width;
  const float dy = (end.y - start.y) * image_height;
  // Image y grows downwards, so dy is negated to give atan2 an upward axis. With target pi/2, a
  // vector pointing up gives 0 and one pointing right gives pi/2, a clockwise quarter turn.
  return normalize_radians(target - std::atan2(-dy, dx));
}

NormRect rect_from_alignment_points(Point2 start, Point2 end, int image_width, int image_height) {
  const float dx = (end.x - start.x) * image_width;
  const float dy = (end.y - start.y) * image_height;
  // Square in pixels, hence usually unequal once normalised: points 40 pixels apart on a 100 x 200
  // image give side 80, width 0.8 and height 0.4.
  const float side = 2 * std::sqrt(dx * dx + dy * dy);
  return {start.x, start.y, side / image_width, side / image_height,
          rotation_towards(start, end, kHalfTurn / 2, image_width, image_height)};
}

// The keypoints set only the rotation; centre and size come from the box. Both indices must exist
// in detection.keypoints.
NormRect rect_from_box(const Detection& detection, int start, int end, float target,
                       int image_width, int image_height) {
  return {detection.xmin + detection.width / 2, detection.ymin + detection.height / 2,
          detection.width, detection.height,
          rotation_towards(detection.keypoints[start], detection.keypoints[end], target,
                           image_width, image_height)};
}

// The order matters: the shift is a fraction of the incoming size, before squaring and scaling. A
// height of 0.1 with shift_y -0.5 moves the centre by 0.05 whatever the scale.
NormRect transform_rect(NormRect rect, const RectTransform& transform, int image_width,
                        int image_height) {
  if (rect.rotation == 0.0f) {
    rect.x_center += rect.width * transform.shift_x;
    rect.y_center += rect.height * transform.shift_y;
  } else {
    // The shift follows the region's own axes, so it is turned in pixels. At a quarter turn
    // clockwise, an upward shift of 5 pixels moves the centre 5 pixels right.
    const float c = std::cos(rect.rotation);
    const float s = std::sin(rect.rotation);
    const float along_x = image_width * rect.width * transform.shift_x;
    const float along_y = image_height * rect.height * transform.shift_y;
    rect.x_center += (along_x * c - along_y * s) / image_width;
    rect.y_center += (along_x * s + along_y * c) / image_height;
  }
  if (transform.square_long) {
    // The longer side is chosen in pixels: 0.1 x 0.1 on a 200 x 100 image has side 20 and becomes
    // 0.1 x 0.2.
    const float side = std::max(rect.width * image_width, rect.height * image_height);
    rect.width = side / image_width;
    rect.height = side / image_height;
  }
  rect.width *= transform.scale_x;
  rect.height *= transform.scale_y;
  return rect;
}

float rect_iou(const NormRect& a, const NormRect& b) {
  const float left = std::max(a.x_center - a.width / 2, b.x_center - b.width / 2);
  const float right = std::min(a.x_center + a.width / 2, b.x_center + b.width / 2);
  const float top = std::max(a.y_center - a.height / 2, b.y_center - b.height / 2);
  const float bottom = std::min(a.y_center + a.height / 2, b.y_center + b.height / 2);
  if (right <= left || bottom <= top) return 0.0f;
  const float intersection = (right - left) * (bottom - top);
  const float united = a.width * a.height + b.width * b.height - intersection;
  return united > 0 ? intersection / united : 0.0f;
}

// Turns each point about the crop's centre, then scales and moves it, so (0.5, 0.5) lands on the
// region's centre. Turning before scaling is exact only for regions that are square in pixels, as
// transform_rect makes them with square_long.
void project_landmarks(std::span<NormalizedLandmark> landmarks, const NormRect& rect) {
  const float c = std::cos(rect.rotation);
  const float s = std::sin(rect.rotation);
  for (auto& landmark : landmarks) {
    const float x = landmark.x - 0.5f;
    const float y = landmark.y - 0.5f;
    landmark.x = (c * x - s * y) * rect.width + rect.x_center;
    landmark.y = (s * x + c * y) * rect.height + rect.y_center;
    landmark.z *= rect.width;
  }
}

void refine_from_heatmap(std::span<NormalizedLandmark> landmarks, std::span<const float> heatmap,
                         int height, int width, int channels, int kernel_size,
                         float min_confidence) {
  // Half the window: kernel 7 reaches 3 cells to each side. An even kernel is effectively one
  // smaller, since the window is symmetric.
  const int offset = (kernel_size - 1) / 2;
  for (int index = 0; index < static_cast<int>(landmarks.size()) && index < channels; ++index) {
    auto& landmark = landmarks[index];
    const int center_col = static_cast<int>(landmark.x * width);
    const int center_row = static_cast<int>(landmark.y * height);
    // The sign is tested on the untruncated product, because the cast would turn -0.5 into cell 0.
    // A landmark at exactly 1.0 falls past the last cell and is left as it is.
    if (!(landmark.x * width >= 0) || center_col >= width || !(landmark.y * height >= 0) ||
        center_row >= height) {
      continue;
    }
    float sum = 0, weighted_col = 0, weighted_row = 0, best = 0;
    // The window is cut off at the map's edges, so near a border the average comes from fewer
    // cells.
    for (int row = std::max(0, center_row - offset);
         row < std::min(height, center_row + offset + 1); ++row) {
      for (int col = std::max(0, center_col - offset);
           col < std::min(width, center_col + offset + 1); ++col) {
        const float confidence =
            sigmoid(heatmap[(static_cast<std::size_t>(row) * width + col) * channels + index]);
        sum += confidence;
        best = std::max(best, confidence);
        weighted_col += col * confidence;
        weighted_row += row * confidence;
      }
    }
    // The best single cell decides whether to move, while all cells of the window weigh in on
    // where. Equal peaks in columns 7 and 8 of 16 give x = 7.5 / 16.
    if (best >= min_confidence && sum > 0) {
      landmark.x = weighted_col / width / sum;
      landmark.y = weighted_row / height / sum;
    }
  }
}

LandmarkBounds landmark_bounds(std::span<const NormalizedLandmark> landmarks) {
  // Starts inside out so that the first landmark replaces all four limits; an empty span returns
  // these extremes with min above max.
  LandmarkBounds b{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                   std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};
  for (const auto& landmark : landmarks) {
    b.min_x = std::min(b.min_x, landmark.x);
    b.max_x = std::max(b.max_x, landmark.x);
    b.min_y = std::min(b.min_y, landmark.y);
    b.max_y = std::max(b.max_y, landmark.y);
  }
  return b;
}

NormRect hand_rect_from_landmarks(std::span<const NormalizedLandmark> landmarks, int image_width,
                                  int image_height) {
  // MediaPipe's hand task reads these landmarks by index from the full list of 21.
  constexpr int kWrist = 0, kFirst = 4, kMiddle = 6, kThird = 8;
  // Weights landmarks 4, 6 and 8 by 1/4, 1/2 and 1/4 to get the point the hand is aimed at from
  // the wrist.
  const float x1 = ((landmarks[kFirst].x + landmarks[kThird].x) / 2 + landmarks[kMiddle].x) / 2;
  const float y1 = ((landmarks[kFirst].y + landmarks[kThird].y) / 2 + landmarks[kMiddle].y) / 2;
  const float rotation = rotation_towards({landmarks[kWrist].x, landmarks[kWrist].y}, {x1, y1},
                                          kHalfTurn / 2, image_width, image_height);
  // Turning the landmarks back by the hand's angle sets it upright, so a plain min/max box there
  // fits tightly along the hand.
  const float reverse = normalize_radians(-rotation);

  const LandmarkBounds bounds = landmark_bounds(landmarks);
  const float center_x = (bounds.min_x + bounds.max_x) / 2;
  const float center_y = (bounds.min_y + bounds.max_y) / 2;

  // These limits are in pixels, relative to the centre of the unrotated bounds, which serves only
  // as the pivot.
  float min_x = std::numeric_limits<float>::max(), min_y = min_x;
  float max_x = std::numeric_limits<float>::lowest(), max_y = max_x;
  const float rc = std::cos(reverse), rs = std::sin(reverse);
  for (const auto& landmark : landmarks) {
    const float x = (landmark.x - center_x) * image_width;
    const float y = (landmark.y - center_y) * image_height;
    const float px = x * rc - y * rs;
    const float py = x * rs + y * rc;
    min_x = std::min(min_x, px);
    max_x = std::max(max_x, px);
    min_y = std::min(min_y, py);
    max_y = std::max(max_y, py);
  }
  // The tight box's centre is generally off the pivot, and this offset is still in the upright
  // frame. It must be turned by the forward rotation before the pivot is added, or the region
  // would sit beside a tilted hand.
  const float pcx = (min_x + max_x) / 2;
  const float pcy = (min_y + max_y) / 2;
  const float c = std::cos(rotation), s = std::sin(rotation);
  return {(pcx * c - pcy * s + image_width * center_x) / image_width,
          (pcx * s + pcy * c + image_height * center_y) / image_height,
          (max_x - min_x) / image_width, (max_y - min_y) / image_height, rotation};
}

// Unlike hand_rect_from_landmarks, the extent is measured along the image axes and the rotation
// merely attached, so width and height do not follow the turned axes.
NormRect rect_from_landmark_bounds(std::span<const NormalizedLandmark> landmarks, int start,
                                   int end, float target, int image_width, int image_height) {
  const LandmarkBounds b = landmark_bounds(landmarks);
  return {
      (b.min_x + b.max_x) / 2, (b.min_y + b.max_y) / 2, b.max_x - b.min_x, b.max_y - b.min_y,
      rotation_towards({landmarks[start].x, landmarks[start].y},
                       {landmarks[end].x, landmarks[end].y}, target, image_width, image_height)};
}

}  // namespace quiltra::tracking::mediapipe_tasks
