/*
 * Checks the RTMPose crop, warp and SimCC decoding on their own, then the detectors built on them,
 * up to the detection stage and the registry. Data follows one path: preprocess turns an image
 * into a tensor plus crop metadata, a session or the simcc helper supplies two logit tensors, and
 * postprocess uses that metadata to place points in image pixels. The metadata therefore has to
 * stay with its own image through a batched run. Tests that only decode, or only check types, use
 * an empty session. The others share one generated model that finds a bright spot, so the expected
 * position is known beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/errors.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"
#include "tracking/detectors/rtmpose/rtmpose_processing.h"
#include "tracking/sessions/onnx_test_models.h"
#include "tracking/tracker/detection_stage.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;

using test_support::error_text;

// SimCC logits for K points (batch 1) with the peak of point k at (x_bins[k], y_bins[k]); -1 =
// flat.
std::vector<Tensor> simcc(int k, int bx, int by, const std::vector<std::pair<int, int>>& peaks) {
  // Values are flat and row-major, so bin b of point i sits at i * bx + b. With bx = 384, bin 11
  // of point 2 is at 2 * 384 + 11 = 779.
  Tensor x{{1, k, bx}, std::vector<float>(static_cast<std::size_t>(k) * bx, 0.0f)};
  Tensor y{{1, k, by}, std::vector<float>(static_cast<std::size_t>(k) * by, 0.0f)};
  // Points past the end of peaks keep all-zero rows, so an empty list makes every point flat.
  for (int i = 0; i < k && i < static_cast<int>(peaks.size()); ++i) {
    // A logit of 12 against zeros gives a softmax peak close to 1: e^12 is about 162755, so with
    // 384 bins the peak is 1 / (1 + 383 / 162755), about 0.998. The two axes are set separately,
    // so a point may be flat in one only.
    if (peaks[i].first >= 0) x.values[static_cast<std::size_t>(i) * bx + peaks[i].first] = 12.0f;
    if (peaks[i].second >= 0) y.values[static_cast<std::size_t>(i) * by + peaks[i].second] = 12.0f;
  }
  return {x, y};
}

// A black image with a bright Gaussian spot (sigma 3 px) at (x, y).
cv::Mat spot_image(int width, int height, double x, double y) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar::all(0));
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const double d2 = (c - x) * (c - x) + (r - y) * (r - y);
      // 18 is 2 * 3 * 3, the Gaussian divisor for sigma 3. The centre gets 255, a pixel 3 away
      // gets 155, and beyond about 10.6 pixels the value rounds to 0, so the spot is the only
      // bright area.
      const auto v = static_cast<std::uint8_t>(std::lround(255.0 * std::exp(-d2 / 18.0)));
      image.at<cv::Vec3b>(r, c) = cv::Vec3b(v, v, v);
    }
  }
  return image;
}

// ---- shared processing
// -------------------------------------------------------------------------------

TEST(RTMPoseProcessing, CropsGrowToTheModelAspectWithBlackBorders) {
  struct Case {
    int width, height;
    Vec2 scale;
    cv::Point border, inside;  // model-input pixels (x, y)
  };
  // The first box, 100 x 400, is padded to 125 x 500. The model's aspect is 192 / 256 = 0.75, so
  // the width grows to 500 * 0.75 = 375. The second is padded to 500 x 125 and grows in height
  // instead, to 500 / 0.75 = 666.67. The side that is already long enough is never cut.
  for (const auto& c : std::vector<Case>{{100, 400, {375.0, 500.0}, {10, 128}, {96, 128}},
                                         {400, 100, {500.0, 2000.0 / 3.0}, {96, 10}, {96, 128}}}) {
    auto config = std::make_shared<RTMPoseDetectorConfig>();
    // The detector's pre-processing needs no model: any OnnxSession works.
    auto session = test_support::empty_onnx_session();
    RTMPoseKeypointDetector detector(config, session,
                                     RTMPoseKeypointDetector::schema_point_names());
    const cv::Mat white(c.height, c.width, CV_8UC3, cv::Scalar::all(255));
    const Preprocessed out = detector.preprocess(white);
    const auto& tensor = std::get<Tensor>(out.input);
    const auto& meta = std::get<RTMPoseMetadata>(out.metadata);
    EXPECT_EQ(tensor.shape, (std::vector<std::int64_t>{3, 256, 192}));
    // No box is passed to preprocess, so the crop is centred on the whole image.
    EXPECT_DOUBLE_EQ(meta.center[0], c.width / 2.0);
    EXPECT_DOUBLE_EQ(meta.center[1], c.height / 2.0);
    EXPECT_NEAR(meta.scale[0], c.scale[0], 1e-9);
    EXPECT_NEAR(meta.scale[1], c.scale[1], 1e-9);
    for (int ch = 0; ch < 3; ++ch) {
      // The tensor is channel, then row, then column, so one channel spans 256 * 192 values and a
      // row 192.
      const auto at = [&](cv::Point p) { return tensor.values[(ch * 256 + p.y) * 192 + p.x]; };
      // Black is normalised like any other pixel, so the border is not zero: in channel 0 it is
      // -123.675 / 58.395, about -2.12, and white is about 2.25. In the first case model x 10 maps
      // to (10 - 96) * 375 / 192 + 50, about -118, which is left of the image.
      EXPECT_NEAR(at(c.border), -RTMPOSE_MEAN[ch] / RTMPOSE_STD[ch], 1e-5);
      EXPECT_NEAR(at(c.inside), (255.0 - RTMPOSE_MEAN[ch]) / RTMPOSE_STD[ch], 1e-5);
    }
  }
  // The shared letterbox routine gives the same crop in height x width x channel form.
  const cv::Mat white(400, 100, CV_8UC3, cv::Scalar::all(255));
  // The size is passed as (width, height) here, while the tensor shape above and the model specs
  // put height first. Swapping them would give a 256 wide crop.
  const auto crop =
      rtmpose_letterbox_preprocess(white, {0, 0, 100, 400}, {192, 256}, RTMPOSE_MEAN, RTMPOSE_STD);
  EXPECT_EQ(crop.image.type(), CV_32FC3);
  EXPECT_NEAR(crop.image.at<cv::Vec3f>(128, 10)[0], -RTMPOSE_MEAN[0] / RTMPOSE_STD[0], 1e-5);
  // Leaving out only the mean is enough to turn normalisation off: the std passed here is ignored
  // and white stays at 255.
  const auto raw =
      rtmpose_letterbox_preprocess(white, {0, 0, 100, 400}, {192, 256}, std::nullopt, RTMPOSE_STD);
  EXPECT_FLOAT_EQ(raw.image.at<cv::Vec3f>(128, 96)[1], 255.0f);
}

// The warp takes its scale from the width alone and applies it to both axes. Here that is 192 /
// 200 = 0.96, although 256 / 300 would be about 0.85. This is why callers correct the aspect ratio
// first; a scale with another aspect would not fit the output height.
TEST(RTMPoseProcessing, WarpMatrixMapsCentreAndRotates) {
  const Vec2 center{50.0, 80.0};
  const Vec2 scale{200.0, 300.0};
  auto apply = [](const cv::Matx23d& m, cv::Point2d p) {
    return cv::Point2d(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2),
                       m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2));
  };
  // 90 degrees turns the "up" point to (150, 80), straight right of the centre, and 30 degrees
  // mixes both axes, so a wrong sign of the rotation shows up.
  for (const double rot : {0.0, 90.0, 30.0}) {
    const auto m = get_warp_matrix(center, scale, rot, {192, 256});
    const auto inv = get_warp_matrix(center, scale, rot, {192, 256}, {0.0, 0.0}, true);
    const cv::Point2d c = apply(m, {50.0, 80.0});
    EXPECT_NEAR(c.x, 96.0, 1e-9);
    EXPECT_NEAR(c.y, 128.0, 1e-9);
    // The point half a width "up" after rotating by rot degrees lands half an output width up.
    const double a = rot * M_PI / 180.0;
    // 100 source pixels become 100 * 0.96 = 96 output pixels, so the point ends at y = 128 - 96 =
    // 32 whatever the angle.
    const cv::Point2d up = apply(m, {50.0 + 100.0 * std::sin(a), 80.0 - 100.0 * std::cos(a)});
    EXPECT_NEAR(up.x, 96.0, 1e-9) << rot;
    EXPECT_NEAR(up.y, 128.0 - 96.0, 1e-9) << rot;
    // The reverse map has to undo the forward one for points outside the crop too, hence the
    // negative y.
    const cv::Point2d back = apply(inv, apply(m, {13.0, -7.0}));
    EXPECT_NEAR(back.x, 13.0, 1e-9);
    EXPECT_NEAR(back.y, -7.0, 1e-9);
  }
  // Without rotation: the similarity x' = (x - c.x) * W / s.w + W / 2.
  const auto m = get_warp_matrix(center, scale, 0.0, {192, 256});
  EXPECT_NEAR(m(0, 0), 192.0 / 200.0, 1e-12);
  EXPECT_NEAR(m(0, 1), 0.0, 1e-12);
  EXPECT_NEAR(m(0, 2), 96.0 - 50.0 * 0.96, 1e-9);
  const auto many =
      bbox_xyxy2cs(std::vector<std::array<double, 4>>{{0, 0, 10, 20}, {10, 10, 30, 50}});
  // The second box, (10, 10) to (30, 50), has its centre at (20, 30) and a width of 20 * 1.25 =
  // 25.
  EXPECT_DOUBLE_EQ(many[1].center[1], 30.0);
  EXPECT_DOUBLE_EQ(many[1].scale[0], 25.0);
}

TEST(RTMPoseProcessing, SimccPeaksScoresAndTies) {
  // Centre bins decode to the box centre; the lower of two equal bins wins; flat rows score
  // 0.5 * (1/Bx + 1/By).
  auto raw = simcc(3, 384, 512, {{192, 256}, {-1, -1}, {10, 20}});
  raw[0].values[2 * 384 + 11] = 12.0f;  // tie with bin 10
  const auto decoded =
      rtmpose_letterbox_postprocess(raw[0], raw[1], {50.0, 200.0}, {375.0, 500.0}, {192, 256});
  // Bin 192 over the split ratio 2 is model x 96, and 96 / 192 * 375 + 50 - 187.5 = 50. Likewise y
  // bin 256 gives 128 / 256 * 500 + 200 - 250 = 200.
  EXPECT_DOUBLE_EQ(decoded.keypoints[0], 50.0);
  EXPECT_DOUBLE_EQ(decoded.keypoints[1], 200.0);
  EXPECT_NEAR(decoded.scores[1], 0.5 * (1.0 / 384 + 1.0 / 512), 1e-7);
  // Bin 10 is model x 5, which lies in the left border of the crop. The result, about -127.7, is
  // kept as it is: decoding does not clamp points to the image.
  EXPECT_DOUBLE_EQ(decoded.keypoints[4], 5.0 / 192 * 375.0 + 50.0 - 187.5);
  const auto maximum = get_simcc_maximum(raw[0], raw[1]);
  EXPECT_EQ(maximum.locations[4], 10.0f);
  EXPECT_EQ(maximum.locations[5], 20.0f);
  // The score is the mean of the two peak probabilities (independent softmax of the rows).
  double sum = 0.0;
  // Subtracting the peak logit makes the peak's own term 1, so 1 / sum is the peak's softmax
  // probability and the exponentials stay small.
  for (int b = 0; b < 384; ++b) sum += std::exp(raw[0].values[b] - 12.0);
  double sum_y = 0.0;
  for (int b = 0; b < 512; ++b) sum_y += std::exp(raw[1].values[b] - 12.0);
  EXPECT_NEAR(maximum.scores[0], 0.5 * (1.0 / sum + 1.0 / sum_y), 1e-6);
}

// ---- whole-body detector
// ----------------------------------------------------------------------------

class RTMPoseDetectors : public ::testing::Test {
 protected:
  static std::shared_ptr<OnnxSession> empty_session() { return test_support::empty_onnx_session(); }
  // A whole-body shaped model (133 points, 256 x 192) that puts every point on the brightest spot
  // of the image; generated once per test program.
  static const fs::path& spot_model() {
    // A function-local static is initialised once, so all tests in the process reuse one model
    // file. The process id in the directory name keeps programs running at the same time from
    // writing the same file.
    static const fs::path path = [] {
      const auto dir =
          fs::temp_directory_path() / ("quiltra_rtmpose_" + std::to_string(::getpid()));
      fs::create_directories(dir);
      return test_support::make_test_model(dir / "spot.onnx", "simcc_blob", 256, 192, 133);
    }();
    return path;
  }
  static std::shared_ptr<OnnxSession> spot_session(int batch_size) {
    OnnxSessionConfig config(batch_size);
    OnnxModelSpec entry;
    // Detectors ask the session for a model by name, so this has to equal the model name in the
    // detector configuration.
    entry.name = "rtmw-x-l_256x192";
    entry.source.local_path = spot_model().string();
    // Height first, as in the model tables, unlike the (width, height) arguments of the processing
    // functions.
    entry.input_size = {256, 192};
    config.models = {entry};
    return OnnxSession::create(config);
  }
};

// postprocess takes slot s of the result from model point MODEL_TO_SCHEMA_PERM()[s]. The entries
// checked lie at the start of each moved block and at the very end, so a shifted block is noticed.
TEST_F(RTMPoseDetectors, ReordersWholeBodyOutputsAndAppliesTheThreshold) {
  EXPECT_EQ(MODEL_TO_SCHEMA_PERM()[23], 112);
  EXPECT_EQ(MODEL_TO_SCHEMA_PERM()[44], 91);
  EXPECT_EQ(MODEL_TO_SCHEMA_PERM()[65], 23);
  EXPECT_EQ(MODEL_TO_SCHEMA_PERM()[132], 90);

  auto config = std::make_shared<RTMPoseDetectorConfig>();
  RTMPoseKeypointDetector detector(config, empty_session(),
                                   RTMPoseKeypointDetector::schema_point_names());
  // Model point i peaks at x bin i, y bin 2i, except model point 5 which is flat.
  std::vector<std::pair<int, int>> peaks;
  // The largest bins used are 132 in x and 264 in y, inside the 384 and 512 available. Giving each
  // point its own bin lets the result show which model point reached which slot.
  for (int i = 0; i < 133; ++i) peaks.emplace_back(i == 5 ? -1 : i, i == 5 ? -1 : 2 * i);
  const RTMPoseMetadata crop{{96.0, 128.0}, {192.0, 256.0}};  // identity crop: bins / 2 are pixels
  const auto points = detector.postprocess(simcc(133, 384, 512, peaks), crop);
  ASSERT_EQ(points.n_points(), 133);
  EXPECT_EQ(points.names(), RTMPoseKeypointDetector::schema_point_names());
  // Slot 23 reads model point 112, so the y below comes from bin 2 * 112 = 224, or 112 pixels.
  // Slot 65 reads model point 23, giving 23 / 2 = 11.5.
  EXPECT_DOUBLE_EQ(points.xyz()(23, 0), 56.0);  // model 112: bin 112 -> 56 px
  EXPECT_DOUBLE_EQ(points.xyz()(23, 1), 112.0);
  EXPECT_DOUBLE_EQ(points.xyz()(65, 0), 11.5);  // model 23
  EXPECT_DOUBLE_EQ(points.xyz()(65, 2), 0.0);
  // A point under the threshold keeps its slot but becomes NaN in its coordinates with visibility
  // 0, so slot numbers still match the names.
  EXPECT_TRUE(std::isnan(points.xyz()(5, 0)) && std::isnan(points.xyz()(5, 2)));
  EXPECT_EQ(points.visibility()(5), 0.0);
  EXPECT_GT(points.visibility()(0), 0.99);

  // A score equal to the threshold is kept with that visibility; flat rows are below 0.0025.
  auto flat = simcc(133, 384, 512, {});
  auto at_threshold = std::make_shared<RTMPoseDetectorConfig>();
  // Taking the threshold from the decoder gives exactly the score it will be compared with; a
  // value worked out in doubles could differ in the last digits and miss the equal case.
  at_threshold->confidence_threshold = get_simcc_maximum(flat[0], flat[1]).scores[0];
  RTMPoseKeypointDetector keeps(at_threshold, empty_session(),
                                RTMPoseKeypointDetector::schema_point_names());
  const auto kept = keeps.postprocess(flat, crop);
  EXPECT_EQ(kept.n_valid(), 133);
  EXPECT_EQ(kept.visibility()(7), at_threshold->confidence_threshold);
  auto live = std::make_shared<RTMPoseDetectorConfig>();
  live->confidence_threshold = 0.0025;
  RTMPoseKeypointDetector drops(live, empty_session(),
                                RTMPoseKeypointDetector::schema_point_names());
  // A flat score is 0.5 * (1 / 384 + 1 / 512), about 0.00228, just below the threshold of 0.0025,
  // so every point is dropped.
  EXPECT_EQ(drops.postprocess(flat, crop).n_valid(), 0);
  // Decoding needs both axis tensors; one alone is an error.
  EXPECT_THROW(drops.postprocess({flat[0]}, crop), ValueError);
}

// Decoding needs image 0 of the batch (an empty slice, as a missing camera gives, has none) and
// exactly one point per schema name; anything else is the keypoint shape error, never a crash.
TEST_F(RTMPoseDetectors, DecodingRefusesSlicesThatDoNotFitTheSchema) {
  struct Case {
    std::shared_ptr<const RTMPoseConfigBase> config;
    const std::vector<std::string>* names;
    int images;
    int points;
    std::string error;  // empty: decodes
  };
  const auto& wholebody = RTMPoseKeypointDetector::schema_point_names();
  const auto& hand = RTMPoseHandDetector::schema_point_names();
  const auto wholebody_config = std::make_shared<RTMPoseDetectorConfig>();
  const auto hand_config = std::make_shared<RTMPoseHandDetectorConfig>();
  // Each schema has a case that decodes, one without images, and point counts on both sides of the
  // right one. The first number in the error is the count of decoded points, so no image reads as
  // 0.
  const std::vector<Case> cases = {
      {wholebody_config, &wholebody, 1, 133, ""},
      {wholebody_config, &wholebody, 0, 133,
       "xyz shape (0, 3) does not match 133 names (expected (133, 3))"},
      {wholebody_config, &wholebody, 1, 134,
       "xyz shape (134, 3) does not match 133 names (expected (133, 3))"},
      {wholebody_config, &wholebody, 1, 132,
       "xyz shape (132, 3) does not match 133 names (expected (133, 3))"},
      {hand_config, &hand, 1, 21, ""},
      {hand_config, &hand, 0, 21, "xyz shape (0, 3) does not match 21 names (expected (21, 3))"},
      {hand_config, &hand, 1, 26, "xyz shape (26, 3) does not match 21 names (expected (21, 3))"},
      {hand_config, &hand, 1, 5, "xyz shape (5, 3) does not match 21 names (expected (21, 3))"},
  };
  const RTMPoseMetadata crop{{96.0, 128.0}, {192.0, 256.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.names->size() << " names, " << c.images << " images, " << c.points);
    const RTMPoseDetectorBase detector(c.config, empty_session(), *c.names);
    auto raw = simcc(c.points, 384, 512, {});
    for (auto& tensor : raw) {
      tensor.shape[0] = c.images;
      // The values are resized along with the batch dimension, so the tensor stays consistent and
      // it is the point count that fails, not the check of values against shape.
      tensor.values.resize(tensor.values.size() * c.images);
    }
    if (c.error.empty()) {
      EXPECT_EQ(detector.postprocess(raw, crop).n_points(), static_cast<int>(c.names->size()));
    } else {
      EXPECT_EQ(error_text<ValueError>([&] { detector.postprocess(raw, crop); }), c.error);
    }
  }
  // Outputs whose values do not fill their shape are refused before they are read.
  auto short_values = simcc(21, 384, 512, {});
  // Only the y tensor is shortened, so the message has to name it. The shape needs 1 * 21 * 512 =
  // 10752 values.
  short_values[1].values.resize(100);
  EXPECT_EQ(
      error_text<ValueError>([&] {
        RTMPoseDetectorBase(hand_config, empty_session(), hand).postprocess(short_values, crop);
      }),
      "simcc_y holds 100 values, its shape (1, 21, 512) needs 10752");
}

// Runs real inference on the spot model, first one image at a time and then as a batch of three,
// and expects the spot's position back in image pixels both ways.
TEST_F(RTMPoseDetectors, PointsLandOnTheSpotThroughTheWholeModelPath) {
  auto session = spot_session(3);
  auto config = std::make_shared<RTMPoseDetectorConfig>();
  auto detector = RTMPoseKeypointDetector::create(config, session);
  struct Case {
    int width, height;
    double x, y;
  };
  // Tall and wide crops (letterboxed either way), a small crop scaled up, a large one scaled down.
  const std::vector<Case> cases = {{100, 400, 30.0, 250.0},
                                   {400, 100, 333.0, 40.0},
                                   {60, 80, 20.0, 55.0},
                                   {640, 480, 500.0, 100.0}};
  for (const auto& c : cases) {
    const cv::Mat image = spot_image(c.width, c.height, c.x, c.y);
    const auto points = detector->detect(image, nullptr);
    ASSERT_EQ(points.n_valid(), 133);
    // One pixel, or one model-input pixel where the crop is shrunk (SimCC bins are half of one).
    const auto crop = std::get<RTMPoseMetadata>(detector->preprocess(image).metadata);
    // The 640 x 480 image has a crop 800 wide, so one model pixel covers 800 / 192, about 4.2
    // image pixels. The 60 x 80 image is enlarged, at about 0.4, and there the floor of one pixel
    // applies.
    const double tolerance = std::max(1.0, crop.scale[0] / 192.0);
    // The model puts every point on the spot, so a few slots are enough: the first, the start of
    // the reordered part and the last.
    for (const int slot : {0, 23, 132}) {
      EXPECT_NEAR(points.xyz()(slot, 0), c.x, tolerance) << c.width << "x" << c.height;
      EXPECT_NEAR(points.xyz()(slot, 1), c.y, tolerance) << c.width << "x" << c.height;
    }
  }
  // Batched across cameras as the detection stage does it: pre-process, one run, post-process.
  OrderedMap<Tensor> tensors;
  std::vector<Preprocessed> inputs;
  for (std::size_t i = 0; i < 3; ++i) {
    // The whole Preprocessed value is kept, because its metadata is needed again after the run.
    inputs.push_back(
        detector->preprocess(spot_image(cases[i].width, cases[i].height, cases[i].x, cases[i].y)));
    tensors.append_new("cam" + std::to_string(i), std::get<Tensor>(inputs.back().input));
  }
  const auto outputs = session->run_batched("rtmw-x-l_256x192", tensors);
  for (std::size_t i = 0; i < 3; ++i) {
    // The output and the metadata have to belong to the same camera: the crops differ in centre
    // and scale, so a mix-up would move the points.
    const auto points =
        detector->postprocess(outputs.at("cam" + std::to_string(i)), inputs[i].metadata);
    EXPECT_NEAR(points.xyz()(40, 0), cases[i].x, 1.0) << i;
    EXPECT_NEAR(points.xyz()(40, 1), cases[i].y, 1.0) << i;
  }
  // The model must be in the session under the configuration's name.
  config->model = "rtmw-l-m_256x192";
  EXPECT_THROW(detector->detect(spot_image(50, 50, 1, 1), nullptr), LookupError);
}

TEST_F(RTMPoseDetectors, DetectionStageBatchesCamerasThroughTheSession) {
  // The registration test below calls this too, so a second call in the same process has to be
  // accepted.
  register_rtmpose_detectors();
  SessionMap sessions;
  sessions.insert_or_assign("onnx", spot_session(2));
  DetectionStageConfig config;
  config.name = "body";
  config.keypoint_detectors = {std::make_shared<RTMPoseDetectorConfig>()};
  auto stage = DetectionStage::create(config, sessions);
  OrderedMap<cv::Mat> images;
  images.append_new("cam_a", spot_image(200, 300, 40.0, 220.0));
  images.append_new("cam_b", spot_image(300, 200, 250.0, 30.0));
  const auto [observations, states] = stage->run_batch(images, {});
  // The two images have swapped sizes and different spots, so each camera's points fit only if
  // decoding used its own crop.
  const auto& a = *observations.at("cam_a").keypoints;
  const auto& b = *observations.at("cam_b").keypoints;
  EXPECT_NEAR(a.xyz()(0, 0), 40.0, 1.0);
  EXPECT_NEAR(a.xyz()(0, 1), 220.0, 1.0);
  EXPECT_NEAR(b.xyz()(132, 0), 250.0, 1.0);
  EXPECT_NEAR(b.xyz()(132, 1), 30.0, 1.0);
  stage->close();
}

TEST_F(RTMPoseDetectors, ModelTablesAndSpecs) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : RTMPOSE_MODEL_SPECS()) names.push_back(name);
  // The order is part of the contract: the table keeps its own order, not an alphabetical one, and
  // the error texts below list the names in it.
  EXPECT_EQ(names,
            (std::vector<std::string>{"rtmw-x-l_384x288", "rtmw-x-l_256x192", "rtmw-l-m_256x192"}));
  // Without an argument the default model is chosen, which is not the first entry of the table.
  const auto entry = RTMPoseKeypointDetector::model_spec();
  EXPECT_EQ(entry.name, "rtmw-x-l_256x192");
  EXPECT_EQ(*entry.source.url,
            "https://download.openmmlab.com/mmpose/v1/projects/rtmw/onnx_sdk/"
            "rtmw-dw-x-l_simcc-cocktail14_270e-256x192_20231122.zip");
  EXPECT_EQ(entry.input_size, (std::array<int, 2>{256, 192}));
  EXPECT_FALSE(entry.prepare);
  EXPECT_EQ(entry.coreml_options->at("MLComputeUnits"), "CPUAndGPU");
  EXPECT_EQ(RTMPOSE_MODEL_SPECS().at("rtmw-x-l_384x288").input_size,
            (std::array<int, 2>{384, 288}));
  EXPECT_EQ(*RTMPOSE_HAND_MODEL_SPECS().at("rtmpose-m_256x256").source.url,
            "https://download.openmmlab.com/mmpose/v1/projects/rtmposev1/onnx_sdk/"
            "rtmpose-m_simcc-hand5_pt-aic-coco_210e-256x256-74fb594_20230320.zip");
  EXPECT_EQ(RTMPOSE_BODY_MODEL_SPECS().begin()->first, "rtmpose-s_256x192");
  EXPECT_EQ(RTMPOSE_FACE_MODEL_SPECS().size(), 1u);

  EXPECT_EQ(error_text<ValueError>([] { RTMPoseKeypointDetector::model_spec("rtmw-tiny"); }),
            "Unknown RTMPose wholebody model 'rtmw-tiny'. Available: ['rtmw-x-l_384x288', "
            "'rtmw-x-l_256x192', 'rtmw-l-m_256x192']");
  EXPECT_EQ(
      error_text<ValueError>([] { RTMPoseBodyDetector::model_spec("x"); }),
      "Unknown RTMPose body model 'x'. Available: ['rtmpose-s_256x192', 'rtmpose-m_256x192']");

  RTMPoseDetectorConfig wholebody;
  wholebody.model = "rtmw-tiny";
  // An unknown model name does not throw here as it does in model_spec; the size falls back to the
  // detector's default, 256 x 192 for whole body and 256 x 256 for hands.
  EXPECT_EQ(wholebody.input_size(), (std::array<int, 2>{256, 192}));
  RTMPoseHandDetectorConfig hand;
  EXPECT_EQ(hand.model, "rtmpose-m_256x256");
  hand.model = "other";
  EXPECT_EQ(hand.input_size(), (std::array<int, 2>{256, 256}));
}

TEST_F(RTMPoseDetectors, RegistrationCreationChecksAndSchemas) {
  register_rtmpose_detectors();
  auto& registry = KEYPOINT_DETECTOR_REGISTRY();
  for (const char* key : {"rtmpose", "rtmpose_body", "rtmpose_hand", "rtmpose_face"}) {
    EXPECT_TRUE(registry.contains(key)) << key;
  }
  // detector_type selects the configuration class. The backend is left out and comes back as
  // "onnx" in the text below, which also fixes the order of the keys.
  const auto config = keypoint_detector_config_from_json({{"detector_type", "rtmpose_face"},
                                                          {"model_name", "rtmpose-m_256x256"},
                                                          {"confidence_threshold", 0.3}});
  EXPECT_EQ(
      config->to_json().dump(),
      R"({"detector_type":"rtmpose_face","session_backend":"onnx","model_name":"rtmpose-m_256x256","confidence_threshold":0.3})");
  EXPECT_THROW(keypoint_detector_config_from_json(
                   {{"detector_type", "rtmpose"}, {"session_backend", "cpu"}}),
               ValueError);

  SessionMap sessions;
  // The key is the configuration's session_backend value.
  sessions.insert_or_assign("onnx", empty_session());
  auto face = build_keypoint_detector(config, sessions);
  EXPECT_EQ(face->point_names().size(), 106u);
  EXPECT_EQ(face->point_names(), RTMPoseFaceDetector::schema_point_names());
  EXPECT_EQ(RTMPoseBodyDetector::schema_point_names().size(), 23u);
  EXPECT_EQ(RTMPoseHandDetector::schema_point_names().size(), 21u);
  EXPECT_TRUE(fs::exists(RTMPoseBodyDetector::canonical_mapping_path()));
  EXPECT_TRUE(fs::exists(RTMPoseHandDetector::canonical_mapping_path()));

  EXPECT_EQ(error_text<TypeError>([] {
              RTMPoseKeypointDetector::create(std::make_shared<RTMPoseDetectorConfig>(),
                                              CpuSession::create());
            }),
            "Expected OnnxSession, got CpuSession");
  EXPECT_EQ(error_text<TypeError>([] {
              RTMPoseKeypointDetector::create(std::make_shared<RTMPoseBodyDetectorConfig>(),
                                              empty_session());
            }),
            "Expected RTMPoseDetectorConfig, got RTMPoseBodyDetectorConfig");
  // Both configurations can be held as RTMPoseConfigBase, so sharing that base is not enough:
  // create insists on the detector's own configuration class.
  EXPECT_EQ(error_text<TypeError>([] {
              RTMPoseHandDetector::create(std::make_shared<RTMPoseDetectorConfig>(),
                                          empty_session());
            }),
            "Expected RTMPoseHandDetectorConfig, got RTMPoseDetectorConfig");

  // Connections grouped by region, every schema connection in exactly one group.
  const auto groups = RTMPoseKeypointDetector::connection_groups();
  std::vector<std::string> keys;
  std::size_t total = 0;
  for (const auto& [key, connections] : groups) {
    keys.push_back(key);
    total += connections.size();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "right_hand", "left_hand", "face"}));
  const auto wholebody =
      RTMPoseKeypointDetector::create(std::make_shared<RTMPoseDetectorConfig>(), empty_session());
  // A connection left out of the groups, or put in two, would change the sum and break this
  // equality.
  EXPECT_EQ(total, wholebody->connections().size());
  for (const auto& [a, b] : groups.at("left_hand")) {
    // One end with the hand's prefix is enough, so a connection that leads out of the hand still
    // counts as part of its group.
    EXPECT_TRUE(a.rfind("left_hand_", 0) == 0 || b.rfind("left_hand_", 0) == 0);
  }
  EXPECT_FALSE(groups.at("face").empty());
}

}  // namespace
}  // namespace quiltra::tracking
