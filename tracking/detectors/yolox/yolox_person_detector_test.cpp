/*
 * Checks the detector mostly without running a model: hand-built tensors stand in for the
 * network's outputs and go straight to postprocess(), with a ratio in the metadata that scales
 * letterbox coordinates back to frame pixels. Preprocessing and the suppression functions are
 * tested on small inputs whose results can be worked out by hand. One test runs a synthetic graph
 * through a real session, singly and as a batch, to join the steps. The last one covers the model
 * table, the JSON configuration and the registry.
 */
#include "tracking/detectors/yolox/yolox_person_detector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "runtime/errors.h"
#include "tracking/detectors/yolox/yolox_test_graphs.h"
#include "tracking/sessions/onnx_test_models.h"

namespace quiltra::tracking {
namespace {

using test_support::error_text;

using test_support::empty_onnx_session;

// The detector is built directly in the caller's variable, so its reference members need no copy
// or move.
YoloxPersonDetector detector_with(std::optional<int> max_detections = 1, double score_threshold = 0.7,
                                  std::string model = "yolox-m") {
  auto config = std::make_shared<YoloxPersonDetectorConfig>();
  config->max_detections = max_detections;
  config->score_threshold = score_threshold;
  config->model = std::move(model);
  return YoloxPersonDetector(config, empty_onnx_session());
}

// Pre-suppression outputs of one image: boxes (1, A, 4) and scores (1, A).
std::vector<Tensor> prenms(const std::vector<BoxXyxy>& boxes, const std::vector<float>& scores) {
  // Empty lists give the shapes (1, 0, 4) and (1, 0), which is how a frame without candidates is
  // expressed.
  Tensor b{{1, static_cast<std::int64_t>(boxes.size()), 4}, {}};
  for (const auto& box : boxes) b.values.insert(b.values.end(), box.begin(), box.end());
  return {b, Tensor{{1, static_cast<std::int64_t>(scores.size())}, scores}};
}

TEST(YoloxPerson, LetterboxKeepsRawValuesAtTheTopLeft) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  auto detector = detector_with();
  const auto out = detector.preprocess(frame);
  const auto& tensor = std::get<Tensor>(out.input);
  const auto& meta = std::get<YoloxMetadata>(out.metadata);
  // The tighter side decides: min(640 / 720, 640 / 1280) = 0.5, so the frame fills 360 rows of 640
  // pixels and row 360 is the first row of padding.
  EXPECT_DOUBLE_EQ(meta.ratio, 0.5);
  EXPECT_EQ(meta.original_size, (std::array<int, 2>{720, 1280}));
  EXPECT_FALSE(meta.is_prenms);
  EXPECT_EQ(tensor.shape, (std::vector<std::int64_t>{3, 640, 640}));
  // Values are stored plane by plane, so a pixel is found at channel * plane + row * 640 + column.
  const std::size_t plane = 640 * 640;
  EXPECT_EQ(tensor.values[359 * 640 + 639], 10.0f);              // blue, last frame row
  EXPECT_EQ(tensor.values[2 * plane + 359 * 640], 30.0f);        // red
  EXPECT_EQ(tensor.values[360 * 640], 114.0f);                   // padding below
  EXPECT_EQ(tensor.values[plane + 639 * 640 + 639], 114.0f);

  const auto [canvas, ratio] = yolox_letterbox_preprocess(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar::all(50)), {416, 416});
  // The width limits here: 1080 * 416 / 1920 = 234 rows of image, so row 233 is the last with
  // content and row 234 is padding.
  EXPECT_DOUBLE_EQ(ratio, 416.0 / 1920.0);
  EXPECT_EQ(canvas.at<cv::Vec3b>(233, 415)[0], 50);
  EXPECT_EQ(canvas.at<cv::Vec3b>(234, 0)[0], 114);
}

TEST(YoloxPerson, PrenmsDecodingThresholdsAndOrder) {
  // The is_prenms flag is false although two tensors are passed below; decoding must follow the
  // number of outputs and not this flag.
  const YoloxMetadata half{0.5, {720, 1280}, false};
  auto one = detector_with();
  // Letterbox (100, 50, 300, 350) is the frame box (200, 100, 600, 700).
  auto boxes = one.postprocess(prenms({{100, 50, 300, 350}}, {0.9f}), half);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_DOUBLE_EQ(boxes[0].x1, 200.0);
  EXPECT_DOUBLE_EQ(boxes[0].y2, 700.0);
  EXPECT_FLOAT_EQ(static_cast<float>(boxes[0].confidence), 0.9f);
  // A score equal to the threshold is dropped, one just above is kept; nobody gives an empty list.
  auto exact = detector_with(1, static_cast<double>(0.7f));
  // The threshold is the widened 0.7f, exactly the score's value. Against the double 0.7 the score
  // would already be smaller, and the test would not show that the comparison is strict.
  EXPECT_TRUE(exact.postprocess(prenms({{0, 0, 10, 10}}, {0.7f}), half).empty());
  EXPECT_EQ(exact.postprocess(prenms({{0, 0, 10, 10}}, {0.7001f}), half).size(), 1u);
  EXPECT_TRUE(one.postprocess(prenms({}, {}), half).empty());
  // Three people: the best only by default, all best first without a limit.
  const auto people = prenms({{0, 0, 50, 100}, {200, 0, 250, 100}, {400, 0, 450, 100}}, {0.8f, 0.95f, 0.75f});
  boxes = one.postprocess(people, half);
  ASSERT_EQ(boxes.size(), 1u);
  // The 0.95 box starts at letterbox x 200, which is 200 / 0.5 = 400 in the frame.
  EXPECT_DOUBLE_EQ(boxes[0].x1, 400.0);
  auto all = detector_with(std::nullopt);
  boxes = all.postprocess(people, half);
  ASSERT_EQ(boxes.size(), 3u);
  // The order is by score, 0.95, 0.8, 0.75, and not by position in the input.
  EXPECT_DOUBLE_EQ(boxes[1].x1, 0.0);
  EXPECT_DOUBLE_EQ(boxes[2].x1, 800.0);
}

TEST(YoloxPerson, SuppressionExamples) {
  // IoU exactly 0.45 (overlap 180 of 400): both stay.
  std::vector<BoxXyxy> boxes = {{0, 0, 28, 9}, {11, 0, 39, 9}};
  // Inclusive pixels make each box 29 * 10 = 290 and the overlap 18 * 10 = 180, so the union is
  // 290 + 290 - 180 = 400. Only an IoU strictly above the threshold removes a box.
  EXPECT_EQ(nms(boxes, std::vector<double>{0.9, 0.8}, 0.45), (std::vector<int>{0, 1}));
  // Touching at x = 10: one pixel column of overlap, IoU 11 / 231.
  boxes = {{0, 0, 10, 10}, {10, 0, 20, 10}};
  // Each box covers 11 * 11 = 121 pixels, hence the union 242 - 11 = 231. A threshold a hair below
  // the IoU removes the weaker box; the exact value keeps both, strongest first.
  EXPECT_EQ(nms(boxes, std::vector<double>{0.5, 0.9}, 11.0 / 231.0 - 1e-12), (std::vector<int>{1}));
  EXPECT_EQ(nms(boxes, std::vector<double>{0.5, 0.9}, 11.0 / 231.0), (std::vector<int>{1, 0}));
  // Identical boxes: the stronger survives; equal scores keep exactly one.
  boxes = {{5, 5, 50, 50}, {5, 5, 50, 50}};
  EXPECT_EQ(nms(boxes, std::vector<double>{0.6, 0.9}, 0.45), (std::vector<int>{1}));
  // Only the count is checked, so which of two tied boxes survives is left open.
  EXPECT_EQ(nms(boxes, std::vector<double>{0.9, 0.9}, 0.45).size(), 1u);

  // Per class: a class-1 box never suppresses the class-0 box on top of it.
  const std::vector<double> scores = {0.9, 0.1, 0.2, 0.95};  // rows: box 0, box 1; columns: classes 0, 1
  // At 0.5 each class keeps one candidate: box 0 for class 0 and box 1 for class 1. The rows come
  // out in class order, so 0.9 precedes 0.95.
  const auto rows = multiclass_nms(boxes, scores, 2, 0.45, 0.5);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][5], 0.0);
  EXPECT_EQ((*rows)[0][4], 0.9);
  EXPECT_EQ((*rows)[1][5], 1.0);
  // No score exceeds 0.99, and the result is then an empty optional, not an empty vector.
  EXPECT_FALSE(multiclass_nms(boxes, scores, 2, 0.45, 0.99));
}

TEST(YoloxPerson, RawHeadAndSuppressedRowDecodings) {
  // yolox-tiny head: 52*52 + 26*26 + 13*13 = 3549 cells of cx, cy, w, h, objectness, 2 classes.
  auto detector = detector_with(std::nullopt, 0.2, "yolox-tiny");
  // Cells left at zero have objectness 0, so only those filled in below can become candidates.
  Tensor head{{1, 3549, 7}, std::vector<float>(3549 * 7, 0.0f)};
  auto cell = [&](int index, float cx, float cy, float log_w, float log_h, float obj, float c0, float c1) {
    float* row = head.values.data() + index * 7;
    row[0] = cx, row[1] = cy, row[2] = log_w, row[3] = log_h, row[4] = obj, row[5] = c0, row[6] = c1;
  };
  // The index is row * 52 + column, here row 5, column 10. Sizes are given as logarithms: exp(log
  // 2) * 8 = 16 wide and exp(log 4) * 8 = 32 high.
  cell(5 * 52 + 10, 0.5f, 0.5f, std::log(2.0f), std::log(4.0f), 1.0f, 0.9f, 0.0f);  // person, stride 8
  // The 26 * 26 grid starts after the 2704 cells of the first one. This cell scores highest but is
  // not a person, so it must not be returned.
  cell(2704 + 3 * 26 + 7, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.95f);                // class 1, stride 16
  // Its score of 0.25 passes the configured 0.2, yet no box is expected: the raw head has a floor
  // of its own at 0.3.
  cell(2704 + 676 + 1, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.25f, 0.0f);                    // person below 0.3
  const YoloxMetadata meta{0.5, {832, 832}, false};
  const auto boxes = detector.postprocess({head}, meta);
  ASSERT_EQ(boxes.size(), 1u);
  // cx = (0.5 + 10) * 8 = 84, cy = (0.5 + 5) * 8 = 44, w = 16, h = 32; frame = letterbox / 0.5.
  EXPECT_NEAR(boxes[0].x1, (84 - 8) / 0.5, 1e-4);
  EXPECT_NEAR(boxes[0].y1, (44 - 16) / 0.5, 1e-4);
  EXPECT_NEAR(boxes[0].x2, (84 + 8) / 0.5, 1e-4);
  EXPECT_NEAR(boxes[0].confidence, 0.9, 1e-6);
  // One row fewer than the three grids hold leaves cells that cannot be matched to a position, so
  // the shape is rejected.
  head.shape = {1, 3548, 7};
  EXPECT_THROW(detector.postprocess({head}, meta), ValueError);

  // Rows already suppressed: x1, y1, x2, y2, score; only the threshold applies.
  auto defaults = detector_with(std::nullopt);
  const Tensor rows{{1, 3, 5}, {0, 0, 10, 10, 0.9f, 0, 0, 10, 10, 0.8f, 5, 5, 6, 6, 0.1f}};
  // The first two rows are the same box, and both stay, which shows that no second suppression
  // runs.
  EXPECT_EQ(defaults.postprocess({rows}, meta).size(), 2u);
  const Tensor narrow{{1, 3, 4}, std::vector<float>(12)};
  EXPECT_THROW(defaults.postprocess({narrow}, meta), RuntimeError);
}

TEST(YoloxPerson, PrenmsShapeErrors) {
  auto detector = detector_with();
  const YoloxMetadata meta{1.0, {640, 640}, false};
  Tensor boxes{{2, 3, 4}, std::vector<float>(24)};
  Tensor scores{{2, 3}, std::vector<float>(6)};
  EXPECT_EQ(error_text<ValueError>([&] { detector.postprocess({boxes, scores}, meta); }),
            "_postprocess_prenms expects one image, got boxes with batch dim 2 (shape (2, 3, 4)). Split the batch "
            "per camera before calling postprocess.");
  // The scores still claim two images, but the complaint is about the boxes, so these are checked
  // first.
  boxes.shape = {24};
  EXPECT_EQ(error_text<ValueError>([&] { detector.postprocess({boxes, scores}, meta); }),
            "Expected pre-NMS boxes with ndim 2 or 3, got shape (24,).");
  // The same 24 values as a plain (6, 4) table count as one image, which lets the check move on to
  // the scores.
  boxes.shape = {6, 4};
  EXPECT_EQ(error_text<ValueError>([&] { detector.postprocess({boxes, scores}, meta); }),
            "_postprocess_prenms expects one image, got scores with batch dim 2 (shape (2, 3)). Split the batch per "
            "camera before calling postprocess.");
  scores.shape = {1, 6};
  scores.values.resize(5);
  // One-dimensional scores are accepted as one image too, so the comparison of counts is reached.
  scores.shape = {5};
  EXPECT_EQ(error_text<ValueError>([&] { detector.postprocess({boxes, scores}, meta); }),
            "Pre-NMS anchor count mismatch: 6 boxes vs 5 scores. The two pre-NMS graph outputs are not aligned to "
            "the same anchor grid.");
}

TEST(YoloxPerson, DetectsThroughAPreparedModelAloneAndBatched) {
  // A prepared 416 x 416 model: 16 candidate cells of 104 pixels scored by their brightness.
  OnnxSessionConfig session_config(2);
  OnnxModelSpec model_entry = YoloxPersonDetector::model_spec("yolox-tiny");
  // A fresh source drops the download address of the table entry, leaving the local file as the
  // only origin.
  model_entry.source = ModelSource{};
  model_entry.source.local_path = test_support::yolox_test_graph("prenms_head", "head.onnx").string();
  // The graph already ends in boxes and scores, so there is nothing to cut.
  model_entry.prepare = nullptr;
  session_config.models = {model_entry};
  auto session = OnnxSession::create(session_config);
  auto config = std::make_shared<YoloxPersonDetectorConfig>();
  config->model = "yolox-tiny";
  auto detector = YoloxPersonDetector::create(config, session);

  // An 832 x 416 frame (ratio 0.5) with a white block filling letterbox cell (row 0, column 1).
  cv::Mat frame(416, 832, CV_8UC3, cv::Scalar::all(0));
  frame(cv::Rect(208, 0, 208, 208)).setTo(cv::Scalar::all(255));
  auto boxes = detector->detect(frame, nullptr, nullptr);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_DOUBLE_EQ(boxes[0].x1, 208.0);
  EXPECT_DOUBLE_EQ(boxes[0].y1, 0.0);
  // The cell spans letterbox pixels 104 to 207 inclusive, and 207 / 0.5 = 414, not 416.
  EXPECT_DOUBLE_EQ(boxes[0].x2, 414.0);
  EXPECT_DOUBLE_EQ(boxes[0].y2, 206.0);
  EXPECT_GT(boxes[0].confidence, 0.99);

  cv::Mat other(416, 832, CV_8UC3, cv::Scalar::all(0));
  other(cv::Rect(624, 0, 208, 208)).setTo(cv::Scalar::all(255));
  OrderedMap<Tensor> tensors;
  std::vector<Preprocessed> inputs;
  for (const cv::Mat* image : {&frame, &other}) {
    inputs.push_back(detector->preprocess(*image));
    // The key is the size before insertion, so "0" and "1" match the positions in `inputs` and
    // each output meets its own metadata.
    tensors.append_new(std::to_string(tensors.size()), std::get<Tensor>(inputs.back().input));
  }
  const auto outputs = session->run_batched("yolox-tiny", tensors);
  EXPECT_DOUBLE_EQ(detector->postprocess(outputs.at("0"), inputs[0].metadata).at(0).x1, 208.0);
  EXPECT_DOUBLE_EQ(detector->postprocess(outputs.at("1"), inputs[1].metadata).at(0).x1, 624.0);
  // Grey padding still fills the lower half of the canvas, and it must not pass for a person.
  EXPECT_TRUE(detector->detect(cv::Mat(416, 832, CV_8UC3, cv::Scalar::all(0)), nullptr, nullptr).empty());
}

TEST(YoloxPerson, SpecsConfigurationAndRegistration) {
  const auto model_entry = YoloxPersonDetector::model_spec();
  EXPECT_EQ(model_entry.name, "yolox-m");
  EXPECT_EQ(*model_entry.source.url,
            "https://download.openmmlab.com/mmpose/v1/projects/rtmposev1/onnx_sdk/"
            "yolox_m_8xb8-300e_humanart-c2c7a14a.zip");
  EXPECT_EQ(model_entry.input_size, (std::array<int, 2>{640, 640}));
  EXPECT_TRUE(model_entry.prepare);
  EXPECT_FALSE(model_entry.coreml_options);
  EXPECT_EQ(YOLOX_MODEL_SPECS().at("yolox-tiny").input_size, (std::array<int, 2>{416, 416}));
  EXPECT_EQ(error_text<ValueError>([] { YoloxPersonDetector::model_spec("yolox-x"); }),
            "Unknown YOLOX model 'yolox-x'. Available: ['yolox-m', 'yolox-tiny']");

  // Registration comes first because the JSON is resolved through the detector type's name.
  register_yolox_person_detector();
  // An explicit null means no limit, whereas the struct's default is 1; the omitted keys take
  // their defaults.
  const auto config = object_detector_config_from_json({{"detector_type", "yolox_person"}, {"max_detections", nullptr}});
  EXPECT_EQ(config->to_json().dump(),
            R"({"detector_type":"yolox_person","session_backend":"onnx","model_name":"yolox-m","score_threshold":0.7,"nms_threshold":0.45,"max_detections":null})");
  YoloxPersonDetectorConfig unknown;
  unknown.model = "yolox-x";
  EXPECT_EQ(unknown.input_size(), (std::array<int, 2>{640, 640}));

  EXPECT_EQ(error_text<TypeError>([] {
              YoloxPersonDetector::create(std::make_shared<YoloxPersonDetectorConfig>(), CpuSession::create());
            }),
            "Expected OnnxSession, got CpuSession");
  SessionMap sessions;
  sessions.insert_or_assign("onnx", empty_onnx_session());
  EXPECT_NO_THROW(build_object_detector(config, sessions));
}

}  // namespace
}  // namespace quiltra::tracking
