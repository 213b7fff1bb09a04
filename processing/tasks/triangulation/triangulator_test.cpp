/*
 * Projects known world points through a synthetic ring of cameras, disturbs or removes some of the
 * pixels, triangulates them and compares the result with the starting points. Observations are
 * flat arrays with the camera axis first, so the x of point p in camera c sits at (c * n_points +
 * p) * 2, while weights are stored per point and then per camera. Later tests leave the ring
 * fixture: two place a single camera's pixels in a plane, and the last compares the camera subset
 * search with a numpy script run as a separate Python process.
 */
#include "processing/tasks/triangulation/triangulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "processing/testing/python_oracle.h"
#include "processing/testing/synthetic_rig.h"
#include "runtime/errors.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using runtime::NaN;

// Pixels of `points` (P × 3) in every camera, cameras × P × 2.
std::vector<double> observe(const Triangulator& t, const std::vector<double>& points) {
  return t.project(points);
}

ArrayView view(const std::vector<double>& values, std::vector<std::int64_t> shape) {
  return {values, std::move(shape)};
}

// Largest Euclidean distance between matching points of two flat P × 3 arrays; `b` must be at
// least as long as `a`. A NaN distance leaves `worst` as it is, because std::max returns its first
// argument when the comparison is false, so tests for missing points use std::isnan instead.
double max_distance(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  // The bound is written with additions so that an empty array does not wrap the unsigned size.
  // With 6 values, i = 0 and 3 run and i = 6 stops, since 8 < 7 is false.
  for (std::size_t i = 0; i + 2 < a.size() + 1; i += 3) {
    worst = std::max(worst, std::sqrt(std::pow(a[i] - b[i], 2) + std::pow(a[i + 1] - b[i + 1], 2) +
                                      std::pow(a[i + 2] - b[i + 2], 2)));
  }
  return worst;
}

class TriangulatorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees another's rig. The shapes,
  // index sums and camera ids in the tests assume four cameras, cam_0 to cam_3.
  Triangulator rig{test_rig::camera_ring(4)};
};

TEST_F(TriangulatorTest, ExactObservationsGiveExactPoints) {
  const auto points = test_rig::random_points(200, 1);
  const auto pixels = observe(rig, points);
  for (const bool rejection : {true, false}) {
    TriangulationConfig config;
    config.use_outlier_rejection = rejection;
    const auto result = rig.triangulate(view(pixels, {4, 200, 2}), config);
    ASSERT_TRUE(result.single_frame);
    EXPECT_EQ(result.points_3d_shape(), (std::vector<std::int64_t>{200, 3}));
    EXPECT_EQ(result.per_camera_weights_shape(), (std::vector<std::int64_t>{200, 4}));
    EXPECT_EQ(result.reprojection_error_shape(), (std::vector<std::int64_t>{4, 200}));
    EXPECT_LE(max_distance(result.points_3d, points), 1e-6);
    // The two modes scale weights differently: with rejection on, a point that keeps all its
    // cameras has 1.0 for each, otherwise the cameras share a total of 1, here 1/4 each.
    for (double w : result.per_camera_weights) EXPECT_EQ(w, rejection ? 1.0 : 0.25);
    for (double e : result.reprojection_error) EXPECT_LT(e, 1e-6);
  }
}

TEST_F(TriangulatorTest, NoisyObservationsStayWithinTheExpectedError) {
  const int n = 2000;
  const auto points = test_rig::random_points(n, 2);
  auto pixels = observe(rig, points);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.5);  // px
  for (double& v : pixels) v += noise(rng);
  const auto result = rig.triangulate(view(pixels, {4, n, 2}));
  // Expected squared error of each point: σ²·trace((JᵀJ)⁻¹), J the pixel Jacobian of the point
  // in all cameras (the Cramér–Rao bound, which the DLT meets closely at this noise).
  double squared = 0.0;
  // Both sums run over all points before they are divided, which makes the ratio far steadier than
  // a check of single points.
  double expected = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k)
      squared += std::pow(result.points_3d[3 * i + k] - points[3 * i + k], 2);
    // Eight rows for 4 cameras × (x, y), three columns for the world axes.
    Eigen::Matrix<double, 8, 3> jacobian;
    for (int k = 0; k < 3; ++k) {
      std::vector<double> plus(points.begin() + 3 * i, points.begin() + 3 * i + 3);
      std::vector<double> minus = plus;
      // Central difference with a step of 1e-3 mm to each side, hence the division by 2e-3 below.
      // Projecting one point returns 8 values in the row order of the Jacobian.
      plus[k] += 1e-3;
      minus[k] -= 1e-3;
      const auto a = rig.project(plus);
      const auto b = rig.project(minus);
      for (int r = 0; r < 8; ++r) jacobian(r, k) = (a[r] - b[r]) / 2e-3;
    }
    // 0.25 is σ² for the 0.5 px noise above; the two must change together.
    expected += 0.25 * (jacobian.transpose() * jacobian).inverse().trace();
  }
  // A ratio of 1 means the bound is met. The lower limit matters too: a result well below the
  // bound would point to a wrong Jacobian or noise level, not to a better triangulation.
  EXPECT_GT(squared / expected, 0.85);
  EXPECT_LT(squared / expected, 1.2);
  double mean_error = 0.0;
  for (double e : result.reprojection_error) mean_error += e;
  mean_error /= static_cast<double>(result.reprojection_error.size());
  // Noise of 0.5 px per axis has a mean length of 0.5·√(π/2) ≈ 0.63 px, so 0.8 leaves some room. A
  // NaN error would make the mean NaN and fail here as well.
  EXPECT_LT(mean_error, 0.8);
}

TEST_F(TriangulatorTest, ViewPushedFiftyPixelsOffIsDownWeighted) {
  const auto points = test_rig::random_points(50, 4);
  auto pixels = observe(rig, points);
  for (int p = 0; p < 50; ++p) pixels[(2 * 50 + p) * 2] += 50.0;  // camera 2, x
  TriangulationConfig off;
  off.use_outlier_rejection = false;
  TriangulationConfig tight;
  // The target has to lie below the error that the shifted view causes. If all cameras were
  // accepted at once, every weight would be 1.0 and the weight check below would fail.
  tight.target_reprojection_error = 0.005;
  const auto plain = rig.triangulate(view(pixels, {4, 50, 2}), off);
  const auto robust = rig.triangulate(view(pixels, {4, 50, 2}), tight);
  EXPECT_LT(max_distance(robust.points_3d, points), 0.5 * max_distance(plain.points_3d, points));
  for (int p = 0; p < 50; ++p) {
    // Start of row p in the points × cameras weights; w[2] belongs to the shifted camera.
    const double* w = &robust.per_camera_weights[p * 4];
    EXPECT_LT(w[2], 0.2 * std::min({w[0], w[1], w[3]})) << "point " << p;
  }
}

// Dropping either of two cameras leaves one, too few for a point, so the result from both stands
// with full weights however large its error is.
TEST_F(TriangulatorTest, TwoCamerasAboveTargetKeepTheDefaultPoint) {
  const Triangulator pair(
      std::vector<CameraModel>(rig.cameras().begin(), rig.cameras().begin() + 2));
  const auto points = test_rig::random_points(5, 5);
  auto pixels = observe(pair, points);
  // Indices 0 to 9 are the five points in the first camera, so this moves only their x; the second
  // camera starts at index 10.
  for (std::size_t i = 0; i < 10; i += 2) pixels[i] += 80.0;
  const auto result = pair.triangulate(view(pixels, {2, 5, 2}));
  for (double w : result.per_camera_weights) EXPECT_EQ(w, 1.0);
  for (double e : result.reprojection_error) EXPECT_GT(e, 1.0);
}

TEST_F(TriangulatorTest, PartlySeenPointsUseTheirValidCameras) {
  const auto points = test_rig::random_points(3, 6);
  auto pixels = observe(rig, points);
  // Point 0: all cameras. Point 1: camera 3 missing. Point 2: only camera 0.
  pixels[(3 * 3 + 1) * 2] = NaN;
  pixels[(3 * 3 + 1) * 2 + 1] = NaN;
  // For point 2 this sets indices 10, 16 and 22, the x in cameras 1 to 3, and leaves each y
  // finite.
  for (int c = 1; c < 4; ++c) pixels[(c * 3 + 2) * 2] = NaN;  // x alone marks a view missing
  for (const bool rejection : {true, false}) {
    TriangulationConfig config;
    config.use_outlier_rejection = rejection;
    const auto r = rig.triangulate(view(pixels, {4, 3, 2}), config);
    // Only the first six values, points 0 and 1, are compared; point 2 has no position.
    EXPECT_LE(max_distance(std::vector<double>(r.points_3d.begin(), r.points_3d.begin() + 6),
                           std::vector<double>(points.begin(), points.begin() + 6)),
              1e-6);
    // Without rejection, the three cameras that saw point 1 share the weight, so the missing one
    // does not lower the total.
    const double seen = rejection ? 1.0 : 1.0 / 3.0;
    EXPECT_EQ(r.per_camera_weights[4 + 0], seen);
    EXPECT_EQ(r.per_camera_weights[4 + 2], seen);
    EXPECT_TRUE(std::isnan(r.per_camera_weights[4 + 3]));
    EXPECT_TRUE(std::isnan(r.reprojection_error[3 * 3 + 1]));
    for (int k = 6; k < 9; ++k) EXPECT_TRUE(std::isnan(r.points_3d[k]));
    // One view is below the minimum, so point 2 is NaN in every camera, even in camera 0, which
    // did see it.
    for (int c = 0; c < 4; ++c) {
      EXPECT_TRUE(std::isnan(r.per_camera_weights[8 + c]));
      EXPECT_TRUE(std::isnan(r.reprojection_error[c * 3 + 2]));
    }
  }
}

TEST_F(TriangulatorTest, MapInputGivesMultiFrameShapesAndFollowsCameraOrder) {
  const auto points = test_rig::random_points(6, 7);  // 2 frames × 3 points
  const auto pixels = observe(rig, points);
  // 2 frames × 3 points × 2 coordinates; camera 3, for example, occupies values 36 to 47.
  const std::size_t per_camera = 12;
  // Cameras given in reverse order, cam_1 missing.
  std::vector<std::vector<double>> arrays;
  for (int c : {3, 2, 0}) {
    arrays.emplace_back(pixels.begin() + c * per_camera, pixels.begin() + (c + 1) * per_camera);
  }
  const CameraArrays data{{"cam_3", view(arrays[0], {2, 3, 2})},
                          {"cam_2", view(arrays[1], {2, 3, 2})},
                          {"cam_0", view(arrays[2], {2, 3, 2})}};
  const auto r = rig.triangulate(data);
  EXPECT_FALSE(r.single_frame);
  EXPECT_EQ(r.points_3d_shape(), (std::vector<std::int64_t>{2, 3, 3}));
  EXPECT_EQ(r.per_camera_weights_shape(), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(r.reprojection_error_shape(), (std::vector<std::int64_t>{4, 2, 3}));
  // Matching points show that each array was paired with its camera by id: the map was listed in
  // reverse and lacks a camera.
  EXPECT_LE(max_distance(r.points_3d, points), 1e-6);
  // Output keeps a column for each camera of the rig, so the absent cam_1 is NaN at index 1 of
  // every row.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isnan(r.per_camera_weights[i * 4 + 1]));

  // One frame given as a map is still multi-frame; three channels are accepted for arrays.
  std::vector<double> xyz;
  // Adds a constant third channel to each pixel pair; the points must come out as they do without
  // it.
  for (std::size_t i = 0; i < pixels.size(); i += 2) {
    xyz.insert(xyz.end(), {pixels[i], pixels[i + 1], 0.9});
  }
  const auto framed = rig.triangulate(view(xyz, {4, 2, 3, 3}));
  EXPECT_EQ(framed.points_3d_shape(), (std::vector<std::int64_t>{2, 3, 3}));
  EXPECT_LE(max_distance(framed.points_3d, points), 1e-6);
}

TEST_F(TriangulatorTest, RefusesBadInputWithClearMessages) {
  const std::vector<double> values(4 * 3 * 2, 1.0);
  // Returns the exception text, or "no error" when nothing is thrown, so a call that wrongly
  // succeeds fails its comparison instead of passing unnoticed.
  auto message = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([&] {
              // 18 values do fill {3, 3, 2}, which leaves the camera count as the only thing to
              // refuse.
              rig.triangulate(view(std::vector<double>(18, 1.0), {3, 3, 2}));
            }),
            "data2d has 3 cameras but triangulator has 4");
  EXPECT_NE(message([&] {
              rig.triangulate(view(std::vector<double>(48, 1.0), {4, 3, 4}));
            }).find("last axis"),
            std::string::npos);
  EXPECT_NE(message([&] {
              rig.triangulate(view(values, {4, 6}));
            }).find("got (4, 6)"),
            std::string::npos);
  const std::vector<double> frame(6, 1.0);
  EXPECT_EQ(message([&] {
              rig.triangulate(CameraArrays{{"cam_9", view(frame, {1, 3, 2})}});
            }),
            "Camera 'cam_9' not found in triangulator. Known cameras: ['cam_0', 'cam_1', 'cam_2', "
            "'cam_3']");
  EXPECT_EQ(message([&] {
              // Both shapes hold six values, so comparing sizes would not tell them apart; frames
              // and points must match axis by axis.
              rig.triangulate(CameraArrays{{"cam_0", view(frame, {1, 3, 2})},
                                           {"cam_1", view(frame, {3, 1, 2})}});
            }),
            "Camera 'cam_1' has shape (3, 1, 2), expected (1, 3, 2)");
  EXPECT_NE(message([&] {
              rig.triangulate(CameraArrays{{"cam_0", view(frame, {3, 2})}});
            }).find("(n_frames, n_points, 2), got (3, 2)"),
            std::string::npos);
  // The same ids with two swapped: an equal set is not enough, since position decides which camera
  // a row belongs to.
  const std::vector<std::string> order{"cam_1", "cam_0", "cam_2", "cam_3"};
  EXPECT_NE(message([&] {
              rig.triangulate(view(values, {4, 3, 2}), {}, false, order);
            }).find("['cam_1', 'cam_0', 'cam_2', 'cam_3']"),
            std::string::npos);
  EXPECT_EQ(message([&] { Triangulator(std::vector<CameraModel>(1, rig.cameras()[0])); }),
            "Triangulator requires at least 2 cameras, got 1");
  const std::vector<std::string> unknown{"cam_0", "x"};
  EXPECT_EQ(message([&] { rig.subset(unknown); }),
            "Unknown cameras: ['x']. Known: ['cam_0', 'cam_1', 'cam_2', 'cam_3']");
  TriangulationConfig bad;
  bad.minimum_cameras_for_triangulation = 1;
  EXPECT_THROW(rig.triangulate(view(values, {4, 3, 2}), bad), ValueError);
}

TEST_F(TriangulatorTest, SubsetKeepsTheGivenOrder) {
  const std::vector<std::string> ids{"cam_3", "cam_1"};
  const auto sub = rig.subset(ids);
  EXPECT_EQ(sub.camera_ids(), ids);
  const auto points = test_rig::random_points(4, 8);
  const auto full = rig.project(points);
  const auto part = sub.project(points);
  // Each camera has 4 × 2 = 8 values, so cam_3 starts at 24 in the full projection and at 0 in the
  // subset. Equality is exact because the same camera model projects the same points.
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 8, full.begin() + 3 * 8));
}

TEST_F(TriangulatorTest, ProjectionAndReprojectionErrorsHandleMissingValues) {
  std::vector<double> points = test_rig::random_points(3, 9);
  points[4] = NaN;  // point 1 has a NaN y
  const auto projected = rig.project(points);
  for (int c = 0; c < 4; ++c) {
    EXPECT_TRUE(std::isnan(projected[(c * 3 + 1) * 2]));
    EXPECT_FALSE(std::isnan(projected[(c * 3 + 0) * 2]));
  }
  auto observed = projected;
  // Point 1 needs no change here: its NaN projection was copied into `observed` for every camera.
  for (int c = 0; c < 4; ++c) observed[(c * 3 + 0) * 2] += 3.0;  // point 0: 3 px off everywhere
  for (int c = 1; c < 4; ++c) observed[(c * 3 + 2) * 2] = NaN;  // point 2: one camera only
  const auto signed_errors = rig.signed_reprojection_error(points, observed);
  // The sign is observation minus projection, so a pixel moved by +3 gives +3.
  EXPECT_NEAR(signed_errors[0], 3.0, 1e-9);
  EXPECT_TRUE(std::isnan(signed_errors[(1 * 3 + 2) * 2]));
  const auto mean = rig.mean_reprojection_error(points, observed);
  EXPECT_NEAR(mean[0], 3.0, 1e-9);
  EXPECT_TRUE(std::isnan(mean[1]));
  EXPECT_TRUE(std::isnan(mean[2]));
  for (int c = 2; c < 4; ++c) observed[(c * 3 + 2) * 2] = projected[(c * 3 + 2) * 2];
  // Point 2 is now 1 px off in camera 1 and 3 px off in camera 0; with the other two missing, the
  // mean is (1 + 3) / 2 = 2.
  observed[(1 * 3 + 2) * 2] = projected[(1 * 3 + 2) * 2] + 1.0;
  observed[(0 * 3 + 2) * 2] = projected[(0 * 3 + 2) * 2] + 3.0;
  for (int c = 2; c < 4; ++c) observed[(c * 3 + 2) * 2] = NaN;
  EXPECT_NEAR(rig.mean_reprojection_error(points, observed)[2], 2.0, 1e-9);
}

TEST(PlanarProjection, PlacesOneCameraInTheXzPlane) {
  std::vector<double> data{100, 400, 300, 100, NaN, 50, 200, 250};  // 2 frames × 2 points
  const auto r = project_2d_batch_to_3d(view(data, {2, 2, 2}));
  // The expected values fit x − 200 and z = 400 − y: (100, 400) becomes (−100, 0, 0) and (300,
  // 100) becomes (100, 0, 300). Pixel y grows downwards, so it is flipped to make z point up.
  const std::vector<double> first(r.points_3d.begin(), r.points_3d.begin() + 3);
  EXPECT_EQ(first, (std::vector<double>{-100, 0, 0}));
  EXPECT_EQ(r.points_3d[3], 100);
  EXPECT_EQ(r.points_3d[5], 300);
  // A NaN x alone makes the whole point NaN, although its y is 50.
  for (int k = 6; k < 9; ++k) EXPECT_TRUE(std::isnan(r.points_3d[k]));
  // Weights and errors are constants, 1.0 and 0.0, for all four points, including the missing one.
  EXPECT_EQ(r.per_camera_weights, std::vector<double>(4, 1.0));
  EXPECT_EQ(r.reprojection_error, std::vector<double>(4, 0.0));
  try {
    project_2d_batch_to_3d(view(data, {4, 2}));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Expected data2d of shape (n_frames, n_points, 2), got (4, 2)");
  }
}

TEST(PlanarProjection, OneFrameDropsStagePrefixesAndMissingPoints) {
  tracking::Observation observation;
  observation.image_size = {480, 640};  // height, width
  Eigen::MatrixXd xyz(3, 3);
  xyz << 320, 480, 0, NaN, 10, 0, 100, 200, 0;
  tracking::StageObservation stage;
  stage.name = "body";
  stage.keypoints = tracking::Keypoints({"nose", "eye", "hip.left"}, xyz, Eigen::VectorXd::Ones(3));
  observation.stages["body"] = stage;
  const auto points = project_2d_observation_to_3d(observation);
  ASSERT_EQ(points.size(), 2u);
  // The result keeps keypoint order; sorted by name, "hip.left" would come before "nose".
  EXPECT_EQ(points.begin()->first, "nose");
  EXPECT_EQ(points.begin()->second, (std::array<double, 3>{0, 0, 0}));
  // With an image 640 wide and 480 high, x is taken from the centre and z from the bottom edge:
  // 100 − 320 = −220 and 480 − 200 = 280. The dot in the name belongs to the keypoint and stays.
  EXPECT_EQ(points.at("hip.left"), (std::array<double, 3>{-220, 0, 280}));
}

// The DLT and the per-point subset ensemble, written independently with numpy.
constexpr const char* kNumpyReference = R"PY(
import itertools, json, sys
import numpy as np
data = json.load(sys.stdin)
mats = np.array(data["mats"])
def dlt(pts, ms):
    a = []
    for (x, y), m in zip(pts, ms):
        a.append(x * m[2] - m[0]); a.append(y * m[2] - m[1])
    v = np.linalg.svd(np.array(a))[2][-1]
    return v[:3] / v[3]
def err(p, pts, ms):
    e = []
    for (x, y), m in zip(pts, ms):
        q = m @ np.append(p, 1.0); e.append(np.hypot(q[0]/q[2] - x, q[1]/q[2] - y))
    return float(np.mean(e))
out = []
for pts in data["points"]:
    pts = np.array(pts); n = len(pts); T = data["target"]
    p0 = dlt(pts, mats); e0 = err(p0, pts, mats)
    if e0 < T:
        out.append({"point": p0.tolist(), "weights": [1.0] * n}); continue
    w0 = np.exp(-5.0 * e0 / T); s = w0 * p0; tot = w0; acc = np.full(n, w0)
    best = (p0, e0, list(range(n)))
    for d in range(1, data["max_drop"] + 1):
        k = n - d
        if k < data["min_cams"]: break
        for sub in itertools.combinations(range(n), k):
            sub = list(sub); p = dlt(pts[sub], mats[sub]); e = err(p, pts[sub], mats[sub])
            w = np.exp(-5.0 * e / T); s = s + w * p; tot += w; acc[sub] += w
            if e < best[1]: best = (p, e, sub)
        if best[1] < T: break
    if best[1] < e0:
        out.append({"point": (s / tot).tolist(), "weights": (acc / tot).tolist()})
    else:
        out.append({"point": p0.tolist(), "weights": [1.0] * n})
print(json.dumps(out))
)PY";

// Feeds the same observations to the C++ search and to the script above and compares points and
// weights. The matrices are bare [R | t] poses, so observations, noise and target are in
// normalized image units, not pixels.
TEST(OutlierRejection, MatchesAnIndependentNumpyReference) {
  const auto cameras = test_rig::camera_ring(5);
  std::vector<Matrix34d> mats;
  nlohmann::json input;
  for (const auto& camera : cameras) {
    mats.push_back(camera.extrinsics.pose_matrix());
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 3; ++r)
      rows.push_back({mats.back()(r, 0), mats.back()(r, 1), mats.back()(r, 2), mats.back()(r, 3)});
    input["mats"].push_back(rows);
  }
  // The C++ call below passes no settings, so these three values must equal its defaults or the
  // two searches diverge. With five cameras the script tries 5 subsets of four, then 10 subsets of
  // three only if no error so far is below 0.02.
  input["target"] = 0.02;
  input["min_cams"] = 2;
  input["max_drop"] = 2;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.004);
  const auto points = test_rig::random_points(20, 12);
  std::vector<std::vector<Eigen::Vector2d>> observations;
  for (int p = 0; p < 20; ++p) {
    const Eigen::Vector3d x(points[3 * p], points[3 * p + 1], points[3 * p + 2]);
    std::vector<Eigen::Vector2d> views;
    nlohmann::json json_views = nlohmann::json::array();
    for (int c = 0; c < 5; ++c) {
      Eigen::Vector2d uv = project_point_to_camera(x, mats[c]);
      uv += Eigen::Vector2d(noise(rng), noise(rng));
      // Hits points 0, 3, 6, 9, 12, 15 and 18, each in one camera; point 6, for example, in camera
      // 1.
      if (p % 3 == 0 && c == p % 5) uv.x() += 0.08;  // a gross outlier in some points
      // Points 1, 5, 9, 13 and 17 drift by 0, 0.03, 0.06, 0.09 and 0.12 across the cameras, so no
      // single view explains the error. Point 9 gets both disturbances.
      if (p % 4 == 1) uv.y() += 0.03 * c;            // several inconsistent views
      views.push_back(uv);
      json_views.push_back({uv.x(), uv.y()});
    }
    observations.push_back(views);
    input["points"].push_back(json_views);
  }
  // The script reads the whole input from stdin and prints one array with an entry per point.
  // Doubles survive the JSON text unchanged, which the tight tolerances below rely on.
  const auto reference = nlohmann::json::parse(test_rig::run_python(kNumpyReference, input.dump()));
  int rejected = 0;
  for (int p = 0; p < 20; ++p) {
    const auto ours = triangulate_with_outlier_rejection(observations[p], mats);
    const auto& expected = reference[p];
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(ours.point[k], expected["point"][k].get<double>(), 1e-7);
    for (int c = 0; c < 5; ++c)
      EXPECT_NEAR(ours.weights[c], expected["weights"][c].get<double>(), 1e-9);
    // Weights are exactly 1.0 when the all-camera point is kept; otherwise camera 0 gets its share
    // of the summed subset weights, which falls below 1 through the subsets that leave it out.
    rejected += ours.weights[0] != 1.0;
    // The plain DLT agrees with numpy's SVD too.
    const Eigen::Vector3d simple = triangulate_simple(observations[p], mats);
    // Views the five consecutive 2-vectors as ten doubles, a batch of 5 cameras × 1 point × 2.
    const auto batch =
        triangulate_simple_batch(std::span<const double>(observations[p][0].data(), 10), mats);
    EXPECT_TRUE(simple.isApprox(batch[0], 1e-12));
  }
  // Without this count the test could pass with every point accepted at once, never comparing the
  // weighted average over subsets.
  EXPECT_GT(rejected, 3);  // the data really exercised the subset search
}

}  // namespace
}  // namespace quiltra::processing
