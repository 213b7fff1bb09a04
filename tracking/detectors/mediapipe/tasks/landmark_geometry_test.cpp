#include "tracking/detectors/mediapipe/tasks/landmark_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "tracking/detectors/mediapipe/tasks/face_mesh_refinement.h"
#include "tracking/detectors/mediapipe/tasks/landmark_smoothing.h"
#include "tracking/detectors/mediapipe/tasks/roi_sampler.h"

namespace quiltra::tracking::mediapipe_tasks {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(MediaPipeTaskGeometry, AnchorsMatchTheDetectorsBoxCounts) {
  const auto pose = ssd_anchors({224, 224, {8, 16, 32, 32, 32}});
  const auto palm = ssd_anchors({192, 192, {8, 16, 16, 16}});
  const auto face = ssd_anchors({128, 128, {8, 16, 16, 16}});
  EXPECT_EQ(pose.size(), 2254u);
  EXPECT_EQ(palm.size(), 2016u);
  EXPECT_EQ(face.size(), 896u);
  // Two anchors per location on the first map (28 × 28), six on the last shared one (7 × 7).
  EXPECT_FLOAT_EQ(pose[0].x_center, 0.5f / 28);
  EXPECT_FLOAT_EQ(pose[1].x_center, 0.5f / 28);
  EXPECT_FLOAT_EQ(pose[2].x_center, 1.5f / 28);
  EXPECT_FLOAT_EQ(pose[2 * 28].y_center, 1.5f / 28);
  EXPECT_FLOAT_EQ(pose.back().x_center, 6.5f / 7);
  EXPECT_FLOAT_EQ(pose[2254 - 6].y_center, 6.5f / 7);
  EXPECT_FLOAT_EQ(pose[2254 - 7].x_center, 5.5f / 7);
}

// Two overlapping detections and a separate one: the overlapping pair becomes one box averaged
// by score; scores below the threshold never enter.
TEST(MediaPipeTaskGeometry, DecodingAndWeightedSuppression) {
  const std::vector<Anchor> anchors{{0.5f, 0.5f, 1.0f, 1.0f},
                                    {0.5f, 0.5f, 1.0f, 1.0f},
                                    {0.2f, 0.2f, 1.0f, 1.0f},
                                    {0.8f, 0.8f, 1.0f, 1.0f}};
  // Per anchor: x, y, w, h in input pixels (100) and one keypoint.
  const std::vector<float> boxes{0, 0, 40, 40, 10, 0,  //
                                 4, 0, 40, 40, 20, 0,  //
                                 0, 0, 10, 10, 0,  0,  //
                                 0, 0, 10, 10, 0,  0};
  const float logit_high = std::log(0.9f / 0.1f), logit_low = std::log(0.6f / 0.4f);
  const std::vector<float> scores{logit_high, logit_low, logit_high, -3.0f};
  std::vector<Detection> detections;
  decode_detections(boxes, scores, anchors, {6, 1, 100.0f}, 0.5f, detections);
  ASSERT_EQ(detections.size(), 3u);
  EXPECT_NEAR(detections[1].xmin, 0.54f - 0.2f, 1e-6);
  EXPECT_NEAR(detections[1].keypoints[0].x, 0.7f, 1e-6);
  EXPECT_NEAR(detections[2].width, 0.1f, 1e-6);

  const auto kept = weighted_non_max_suppression(detections, 0.3f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NEAR(kept[0].score, 0.9f, 1e-6);  // the best keeps its score
  EXPECT_NEAR(kept[0].xmin, (0.9f * 0.3f + 0.6f * 0.34f) / 1.5f, 1e-6);
  EXPECT_NEAR(kept[0].width, 0.4f, 1e-6);
  EXPECT_NEAR(kept[0].keypoints[0].x, (0.9f * 0.6f + 0.6f * 0.7f) / 1.5f, 1e-6);
  EXPECT_NEAR(kept[1].xmin, 0.15f, 1e-6);

  // A damaged network's NaN or infinite score is no detection, whatever the clipping makes of it.
  const std::vector<float> damaged{std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(), logit_high,
                                   -std::numeric_limits<float>::infinity()};
  decode_detections(boxes, damaged, anchors, {6, 1, 100.0f}, 0.5f, detections);
  ASSERT_EQ(detections.size(), 1u);
  EXPECT_NEAR(detections[0].score, 0.9f, 1e-6);
}

TEST(MediaPipeTaskGeometry, LetterboxRemovalUndoesTheSquarePadding) {
  // 200 × 100: the square input holds the image in its middle half, vertically.
  const Letterbox box = square_letterbox(200, 100);
  EXPECT_FLOAT_EQ(box.vertical, 0.25f);
  EXPECT_FLOAT_EQ(box.horizontal, 0.0f);
  Detection detection{0.1f, 0.25f, 0.2f, 0.25f, 1.0f, {{0.5f, 0.75f}}};
  remove_letterbox(detection, box);
  EXPECT_FLOAT_EQ(detection.ymin, 0.0f);
  EXPECT_FLOAT_EQ(detection.height, 0.5f);
  EXPECT_FLOAT_EQ(detection.keypoints[0].y, 1.0f);
  EXPECT_FLOAT_EQ(detection.xmin, 0.1f);
  const NormRect full = letterboxed_image_rect(200, 100);
  EXPECT_FLOAT_EQ(full.width, 1.0f);
  EXPECT_FLOAT_EQ(full.height, 2.0f);
}

TEST(MediaPipeTaskGeometry, RegionsFromAlignmentPointsAndBoxes) {
  // A person upright: the second point straight above the first gives no rotation.
  const NormRect upright = rect_from_alignment_points({0.5f, 0.6f}, {0.5f, 0.4f}, 100, 200);
  EXPECT_NEAR(upright.rotation, 0.0f, 1e-6);
  EXPECT_NEAR(upright.width, 0.8f, 1e-6);  // 2 × 40 px of 100
  EXPECT_NEAR(upright.height, 0.4f, 1e-6);
  // Lying with the head to the right: a quarter turn clockwise.
  const NormRect lying = rect_from_alignment_points({0.4f, 0.5f}, {0.6f, 0.5f}, 100, 100);
  EXPECT_NEAR(lying.rotation, kPi / 2, 1e-6);

  const Detection palm{0.2f, 0.2f, 0.2f, 0.1f, 1.0f, {{0.3f, 0.3f}, {}, {0.3f, 0.2f}}};
  const NormRect hand = rect_from_box(palm, 0, 2, kPi / 2, 100, 100);
  EXPECT_NEAR(hand.x_center, 0.3f, 1e-6);
  EXPECT_NEAR(hand.y_center, 0.25f, 1e-6);
  EXPECT_NEAR(hand.rotation, 0.0f, 1e-6);
}

TEST(MediaPipeTaskGeometry, TransformShiftsAlongTheRotationThenSquaresAndScales) {
  const NormRect upright{0.5f, 0.5f, 0.2f, 0.1f, 0.0f};
  const NormRect moved = transform_rect(upright, {2.0f, 2.0f, 0.0f, -0.5f, true}, 100, 100);
  EXPECT_NEAR(moved.y_center, 0.45f, 1e-6);  // half its height up
  EXPECT_NEAR(moved.width, 0.4f, 1e-6);
  EXPECT_NEAR(moved.height, 0.4f, 1e-6);
  // Rotated a quarter turn clockwise, "up" in the region is "right" in the image.
  const NormRect turned =
      transform_rect({0.5f, 0.5f, 0.2f, 0.1f, kPi / 2}, {1.0f, 1.0f, 0.0f, -0.5f, false}, 100, 100);
  EXPECT_NEAR(turned.x_center, 0.55f, 1e-6);
  EXPECT_NEAR(turned.y_center, 0.5f, 1e-6);
  // Square on the long side in pixels, on a non-square image.
  const NormRect square =
      transform_rect({0.5f, 0.5f, 0.1f, 0.1f, 0.0f}, {1, 1, 0, 0, true}, 200, 100);
  EXPECT_NEAR(square.width, 0.1f, 1e-6);
  EXPECT_NEAR(square.height, 0.2f, 1e-6);
}

// The sampled crop and the projection of crop coordinates back onto the image agree: a dot drawn
// in the image is found in the rotated crop where projecting it back lands on the dot. Regions
// are square in pixels, as all the tasks' regions are (the projection assumes it).
TEST(MediaPipeTaskGeometry, SamplingAndProjectionAgree) {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(0));
  const cv::Point2f dot(200.0f, 90.0f);
  cv::circle(image, dot, 2, cv::Scalar(255, 255, 255), cv::FILLED);
  for (const float rotation : {0.0f, 0.7f, -2.0f}) {
    SCOPED_TRACE(rotation);
    const NormRect rect{0.55f, 0.45f, 0.5f, 0.5f * 320 / 240, rotation};
    RoiSampler sampler(64, 64);
    std::vector<float> tensor(64 * 64 * 3);
    sampler.sample(image, rect, Border::ZERO, {0.0f, 1.0f}, tensor);
    double sx = 0, sy = 0, sw = 0;
    for (int v = 0; v < 64; ++v) {
      for (int u = 0; u < 64; ++u) {
        const float w = tensor[(v * 64 + u) * 3];
        sx += w * u;
        sy += w * v;
        sw += w;
      }
    }
    ASSERT_GT(sw, 0);
    std::vector<NormalizedLandmark> found{
        {static_cast<float>(sx / sw / 64), static_cast<float>(sy / sw / 64), 0.0f, {}, {}}};
    project_landmarks(found, rect);
    EXPECT_NEAR(found[0].x * 320, dot.x, 1.5);
    EXPECT_NEAR(found[0].y * 240, dot.y, 1.5);
  }
}

TEST(MediaPipeTaskGeometry, HeatmapRefinementMovesToTheWeightedPeak) {
  constexpr int size = 16, channels = 2;
  std::vector<float> heatmap(size * size * channels, -10.0f);  // sigmoid ≈ 0
  heatmap[(5 * size + 7) * channels + 0] = 10.0f;              // channel 0 peaks at (7, 5)
  heatmap[(5 * size + 8) * channels + 0] = 10.0f;              // and (8, 5)
  heatmap[(5 * size + 7) * channels + 1] = -1.0f;              // channel 1 never confident
  std::vector<NormalizedLandmark> landmarks{{6.0f / size, 6.0f / size, 0.0f, {}, {}},
                                            {7.0f / size, 5.0f / size, 0.0f, {}, {}}};
  refine_from_heatmap(landmarks, heatmap, size, size, channels, 7);
  EXPECT_NEAR(landmarks[0].x, 7.5f / size, 1e-3);
  EXPECT_NEAR(landmarks[0].y, 5.0f / size, 1e-3);
  EXPECT_FLOAT_EQ(landmarks[1].x, 7.0f / size);  // unchanged below the confidence
}

TEST(MediaPipeTaskGeometry, HandRegionFollowsTheFingers) {
  // A hand pointing right: fingers at larger x than the wrist.
  std::vector<NormalizedLandmark> hand(21);
  for (int i = 0; i < 21; ++i) hand[i] = {0.3f + 0.01f * i, 0.5f + 0.002f * (i % 3), 0, {}, {}};
  const NormRect rect = hand_rect_from_landmarks(hand, 100, 100);
  EXPECT_NEAR(rect.rotation, kPi / 2, 0.05);
  EXPECT_NEAR(rect.x_center, 0.4f, 0.01);
  EXPECT_NEAR(rect.height, 0.2f, 0.01);  // the hand's length lies along the region's height
}

TEST(MediaPipeTaskGeometry, FaceMeshRefinementPlacesPartsAndIrisDepth) {
  std::vector<NormalizedLandmark> mesh(468), lips(80), left_eye(71), right_eye(71), left_iris(5),
      right_iris(5), out(478);
  for (int i = 0; i < 468; ++i) mesh[i] = {0.0f, 0.0f, static_cast<float>(i), {}, {}};
  lips[0] = {0.25f, 0.5f, 99.0f, {}, {}};
  left_iris[2] = {0.4f, 0.6f, 99.0f, {}, {}};
  refine_face_mesh({mesh, lips, left_eye, right_eye, left_iris, right_iris}, out);
  EXPECT_FLOAT_EQ(out[61].x, 0.25f);  // the first lip point is mesh point 61
  EXPECT_FLOAT_EQ(out[61].z, 61.0f);  // with the mesh's depth
  EXPECT_FLOAT_EQ(out[470].x, 0.4f);
  const int inner_left[16] = {33,  7,   163, 144, 145, 153, 154, 155,
                              133, 246, 161, 160, 159, 158, 157, 173};
  float depth = 0;
  for (int i : inner_left) depth += i;
  EXPECT_FLOAT_EQ(out[470].z, depth / 16);
  EXPECT_FLOAT_EQ(out[10].z, 10.0f);
}

TEST(MediaPipeTaskGeometry, SmoothingHoldsStillPointsAndDampsJitterUntilReset) {
  LandmarkSmoother smoother({}, true);
  std::vector<NormalizedLandmark> points{{0.5f, 0.5f, 0.0f, 1.0f, {}},
                                         {0.6f, 0.7f, 0.0f, 1.0f, {}}};
  for (int t = 0; t < 5; ++t) {
    auto frame = points;
    smoother.apply(frame, 1000 + 33 * t, 640, 480, 100.0f);
    EXPECT_FLOAT_EQ(frame[0].x, 0.5f);
  }
  auto jitter = points;
  jitter[0].x += 1.0f / 640;  // one pixel
  jitter[0].visibility = 0.0f;
  smoother.apply(jitter, 1000 + 33 * 5, 640, 480, 100.0f);
  EXPECT_GT(jitter[0].x, 0.5f);
  EXPECT_LT(jitter[0].x, 0.5f + 0.6f / 640);  // mostly held
  EXPECT_NEAR(*jitter[0].visibility, 0.9f, 1e-6);
  std::vector<NormalizedLandmark> none;
  smoother.apply(none, 1000 + 33 * 6, 640, 480, 100.0f);  // lost: start afresh
  auto again = points;
  again[0].x = 0.9f;
  smoother.apply(again, 1000 + 33 * 7, 640, 480, 100.0f);
  EXPECT_FLOAT_EQ(again[0].x, 0.9f);
}

}  // namespace
}  // namespace quiltra::tracking::mediapipe_tasks
