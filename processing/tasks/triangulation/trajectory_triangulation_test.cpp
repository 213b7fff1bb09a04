/*
 * Exercises triangulate_dict end to end on a synthetic three-camera setup: known 3-D points are
 * projected to pixels, fed back in as per-camera arrays, and the recovered points are compared
 * with the originals. The tests alter the fixture's pixels or the keys to reach one rule at a
 * time, such as missing observations, partial camera sets or unclear names. The views handed out
 * by the fixture point into its own pixel storage, so a NaN has to be written there for the call
 * to see it.
 */
#include "processing/tasks/triangulation/trajectory_triangulation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "processing/testing/synthetic_rig.h"
#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

constexpr int kFrames = 4;
constexpr int kMarkers = 3;

class TriangulateDictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cameras = test_rig::camera_ring(3);
    triangulator_.emplace(cameras);
    points_ = test_rig::random_points(kFrames * kMarkers, 21);
    const auto pixels = triangulator_->project(points_);
    const std::size_t per_camera = kFrames * kMarkers * 2;
    // The projection is camera-major, so a camera's block holds 4 × 3 × 2 = 24 values and camera 1
    // takes values 24 to 47.
    for (int c = 0; c < 3; ++c) {
      pixels_.emplace_back(pixels.begin() + c * per_camera, pixels.begin() + (c + 1) * per_camera);
    }
  }
  ArrayView camera(int c) const { return {pixels_[c], {kFrames, kMarkers, 2}}; }
  std::string message(const CameraArrays& data) const {
    try {
      triangulate_dict(data, *triangulator_);
    } catch (const std::exception& e) {
      return e.what();
    }
    // Returned rather than failing here, so that a call that unexpectedly succeeds shows up as a
    // text mismatch in the caller's EXPECT_EQ.
    return "no error";
  }

  std::optional<Triangulator> triangulator_;
  std::vector<double> points_;
  std::vector<std::vector<double>> pixels_;
};

TEST_F(TriangulateDictTest, ExactKeysFollowTheTriangulatorOrder) {
  pixels_[1][0] = std::nan("");  // camera cam_1 misses marker 0 of frame 0
  const CameraArrays data{{"cam_2", camera(2)}, {"cam_0", camera(0)}, {"cam_1", camera(1)}};
  TriangulationConfig config;
  config.use_outlier_rejection = false;
  const auto t = triangulate_dict(data, *triangulator_, config);
  EXPECT_EQ(t.start_frame, 0);
  EXPECT_EQ(t.end_frame, kFrames);
  EXPECT_EQ(t.triangulated_data->shape(), (std::vector<std::int64_t>{kFrames, kMarkers, 3}));
  EXPECT_EQ(t.reprojection_error->shape(), (std::vector<std::int64_t>{kFrames, kMarkers}));
  EXPECT_EQ(t.reprojection_error_by_camera->shape(),
            (std::vector<std::int64_t>{3, kFrames, kMarkers}));
  const auto& by_camera = *t.reprojection_error_by_camera;
  // The camera without an observation sits at axis position 1, whatever the map's order.
  EXPECT_TRUE(std::isnan(by_camera(1, 0, 0)));
  EXPECT_FALSE(std::isnan(by_camera(0, 0, 0)));
  EXPECT_FALSE(std::isnan(by_camera(2, 0, 0)));
  // The mean divides by the two cameras that saw the marker, not by all three.
  EXPECT_NEAR((*t.reprojection_error)(0, 0), (by_camera(0, 0, 0) + by_camera(2, 0, 0)) / 2.0, 1e-15);
  for (int i = 0; i < kFrames * kMarkers; ++i) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(t.triangulated_data->values()[3 * i + k], points_[3 * i + k], 1e-6);
    }
  }
  const auto framed = triangulate_dict(data, *triangulator_, config, 100, 104);
  EXPECT_EQ(framed.start_frame, 100);
  EXPECT_EQ(framed.end_frame, 104);
}

TEST_F(TriangulateDictTest, KeysContainingIdsNarrowTheTriangulator) {
  pixels_[0][0] = std::nan("");  // frame 0, marker 0 seen by one camera only
  const CameraArrays data{{"video_synchronized_cam_2", camera(2)},
                          {"video_synchronized_cam_0", camera(0)}};
  const auto t = triangulate_dict(data, *triangulator_);
  // cam_1 has no key, so the camera axis shrinks to two: cam_0 at 0 and cam_2 at 1, although the
  // data lists cam_2 first.
  EXPECT_EQ(t.reprojection_error_by_camera->dim(0), 2);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan((*t.triangulated_data)(0, 0, k)));
  EXPECT_TRUE(std::isnan((*t.reprojection_error_by_camera)(0, 0, 0)));
  // Only cam_2's observation remains for that marker, but the point is missing: NaN throughout.
  EXPECT_TRUE(std::isnan((*t.reprojection_error)(0, 0)));
  // Frame 1, marker 2 is point 1 × 3 + 2 = 5 of the flat list, so its x sits at index 15.
  EXPECT_NEAR((*t.triangulated_data)(1, 2, 0), points_[3 * (kMarkers + 2)], 1e-6);
}

TEST_F(TriangulateDictTest, MismatchesAndAmbiguitiesFailClearly) {
  EXPECT_EQ(message({{"cam_0", camera(0)}, {"video_7", camera(1)}}),
            "Camera names in data do not match triangulator. Make sure calibration matches input "
            "data. Triangulator: ['cam_0', 'cam_1', 'cam_2'], data: ['cam_0', 'video_7']");
  // 4 × 3 × 3 = 36 values fit the declared shape, which leaves the last axis as the sole error.
  const std::vector<double> three(kFrames * kMarkers * 3, 1.0);
  EXPECT_EQ(message({{"cam_0", camera(0)}, {"cam_1", ArrayView{three, {kFrames, kMarkers, 3}}}}),
            "Input data arrays must have shape (frames, markers, 2); got shape (4, 3, 3) for camera "
            "cam_1");

  // Ids of which one contains another: "1" is never paired with "…10" silently.
  auto cameras = test_rig::camera_ring(2);
  cameras[0].id = "1";
  cameras[1].id = "10";
  const Triangulator one_ten(cameras);
  // "1" is also a substring of "video_10", yet the pairing has to succeed here, where each id
  // stands alone after the underscore.
  const CameraArrays tokens{{"video_10", camera(1)}, {"video_1", camera(0)}};
  EXPECT_NO_THROW(triangulate_dict(tokens, one_ten));
  const CameraArrays glued{{"v10x", camera(1)}, {"v1x", camera(0)}};
  try {
    triangulate_dict(glued, one_ten);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("['v10x', 'v1x']"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quiltra::processing
