/*
 * Checks conversions by running their result in ONNX Runtime. Small graphs built in memory go
 * through convert_to_onnx and ConvertedModel, and the output is compared with numbers that a
 * Python script prints for the case of the same name. The script is given only that name, so the
 * input ramp, weights and options here have to agree with its own. Further tests run MediaPipe's
 * networks on constant input and on a photo, and compare a pruned network with the whole one; they
 * skip when models or photo are absent. Error messages are compared in full.
 */
#include "tracking/detectors/mediapipe/tflite/tflite_to_onnx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/errors.h"
#include "source_dir.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_builder.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_models.h"

namespace quiltra::tracking::tflite {
namespace {

using test_support::bytes_of;
using test_support::flat_objects;
using test_support::flat_scalar;
using test_support::flat_table;
using test_support::flat_vector;
using test_support::FlatObjectPtr;
using test_support::npm_models_folder;
using test_support::read_file;
using test_support::TestGraph;
using test_support::TestOperator;
using test_support::TestTensor;

// A function-local static is built on first use and then shared, so the sessions the tests open
// run under one environment that outlives them.
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tflite_to_onnx_test");
  return env;
}

// Runs a converted graph on one array per input; returns one array per output.
class ConvertedModel {
 public:
  explicit ConvertedModel(const OnnxConversion& conversion) : conversion_(conversion) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    // With all optimizations on, the test covers the graph as ONNX Runtime rewrites and fuses it,
    // not just as it was emitted.
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session_ = Ort::Session(ort_env(), conversion.model.data(), conversion.model.size(), options);
  }

  // `inputs` follows the order of conversion.inputs, and the results follow conversion.outputs.
  // Shapes come from the signatures, so an array has to hold as many floats as its signature's
  // shape.
  std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& inputs) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> input_names, output_names;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const auto& signature = conversion_.inputs[i];
      // CreateTensor wraps the caller's floats without copying, so `inputs` must live until Run
      // returns. The const_cast only satisfies the signature; Run reads its inputs.
      values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(inputs[i].data()),
                                                       inputs[i].size(), signature.shape.data(),
                                                       signature.shape.size()));
      input_names.push_back(signature.name.c_str());
    }
    for (const auto& output : conversion_.outputs) output_names.push_back(output.name.c_str());
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_names.data(), values.data(),
                                values.size(), output_names.data(), output_names.size());
    std::vector<std::vector<float>> results;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const auto info = outputs[i].GetTensorTypeAndShapeInfo();
      // Each run checks that the graph really produces the shapes the conversion announced.
      EXPECT_EQ(info.GetShape(), conversion_.outputs[i].shape) << conversion_.outputs[i].name;
      const float* data = outputs[i].GetTensorData<float>();
      // Copied out, because the data belongs to `outputs`, which ends with this call.
      results.emplace_back(data, data + info.GetElementCount());
    }
    return results;
  }

 private:
  // Held by reference: the conversion has to outlive this object, so do not pass a temporary.
  const OnnxConversion& conversion_;
  Ort::Session session_{nullptr};
};

// An empty shape gives 1, the element count of a scalar.
std::int64_t count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (const auto d : shape) n *= d;
  return n;
}

TEST(TfliteToOnnx, EveryNpmModelConvertsAndRunsWithItsShapes) {
  const auto folder = npm_models_folder();
  if (!folder) GTEST_SKIP() << "MediaPipe's npm models are not installed";
  for (const auto& path : test_support::npm_model_files(*folder)) {
    const std::string name = path.filename().string();
    // Adds the file name to a failure inside the loop, which would otherwise not tell which
    // network it came from.
    SCOPED_TRACE(name);
    const auto bytes = read_file(path);
    const auto conversion = convert_to_onnx(bytes, name);
    ConvertedModel model(conversion);
    std::vector<std::vector<float>> inputs;
    // The same 0.5 everywhere is enough here: the test asks for finite output of the right shape,
    // not for correct numbers.
    for (const auto& input : conversion.inputs) inputs.emplace_back(count(input.shape), 0.5f);
    for (const auto& output : model.run(inputs)) {
      EXPECT_TRUE(
          std::all_of(output.begin(), output.end(), [](float v) { return std::isfinite(v); }));
    }
  }
}

// A sampled sine: repeatable, of both signs and with differing neighbours, so swapped axes or
// shifted elements change the result. The first value is 2 * sin(0.2), about 0.397.
std::vector<float> ramp(std::int64_t n, float scale = 2.0f) {
  std::vector<float> v(n);
  for (std::int64_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.37 * i + 0.2) * scale);
  return v;
}

// Constant weights between -0.5 and 0.5, as the raw bytes a tensor buffer stores. `n` is the
// product of the weight shape, such as 54 for {3,3,3,2}.
std::vector<std::byte> weights(std::int64_t n) {
  std::vector<float> v(n);
  for (std::int64_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::cos(0.23 * i) * 0.5);
  return bytes_of(v);
}

// Runs the reference script and reads the numbers it prints until the first token that is not one.
// If the script prints nothing, the vector is empty and the caller's size check fails.
std::vector<double> python_reference(const std::string& name) {
  const std::string command = fmt::format(
      "/usr/bin/python3 '{}/tracking/detectors/mediapipe/tflite/tflite_to_onnx_test.py' {}",
      QUILTRA_SOURCE_DIR, name);
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<double> values;
  double v;
  while (pipe && std::fscanf(pipe, "%lf", &v) == 1) values.push_back(v);
  if (pipe) {
    // pclose waits for the script and returns its status, so a script that crashes after printing
    // some numbers still fails the test.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return values;
}

// Builds an operator's options table from field ids and values. A field left out takes its schema
// default, which is how the convolution cases get SAME padding and no activation. One call writes
// its fields with a single type T.
template <typename T>
FlatObjectPtr options(std::initializer_list<std::pair<int, T>> fields) {
  auto table = flat_table();
  for (const auto& [id, value] : fields) table->fields[id] = flat_scalar(value);
  return table;
}

// One operator on the ramp input (tensor 0); its output is the last tensor.
TestGraph one_operator(std::vector<TestTensor> tensors, TestOperator op) {
  TestGraph graph;
  graph.tensors = std::move(tensors);
  graph.inputs = {0};
  graph.outputs = {static_cast<std::int32_t>(graph.tensors.size() - 1)};
  graph.operators = {std::move(op)};
  return graph;
}

// A rank 1 tensor of type 2, INT32, its shape taken from the number of values; resize and strided
// slice read their parameters from such tensors.
TestTensor int_constant(std::string name, std::vector<std::int32_t> values) {
  return {std::move(name), {static_cast<std::int32_t>(values.size())}, 2, bytes_of(values), {}};
}

// A DimensionMetadata table; `index_type` 1, 2, 3 is int32, uint16, uint8.
FlatObjectPtr dimension(std::int32_t dense_size) {
  auto t = flat_table();
  t->fields[0] = flat_scalar<std::int8_t>(0);
  t->fields[1] = flat_scalar<std::int32_t>(dense_size);
  return t;
}
// Format 1 is a compressed dimension: entries segments[p] up to segments[p + 1] of `indices` are
// the positions stored under parent p. In densify_csr, segments {0,2,2,4,5} and indices
// {1,4,0,5,2} put values in columns 1 and 4 of row 0, none in row 1, columns 0 and 5 of row 2 and
// column 2 of row 3. T must be the type `index_type` names. Each array is a union, so its type
// field comes just before its table.
template <typename T>
FlatObjectPtr sparse_dimension(std::uint8_t index_type, const std::vector<T>& segments,
                               const std::vector<T>& indices) {
  auto t = flat_table();
  t->fields[0] = flat_scalar<std::int8_t>(1);
  auto s = flat_table(), i = flat_table();
  s->fields[0] = flat_vector(segments);
  i->fields[0] = flat_vector(indices);
  t->fields[2] = flat_scalar(index_type);
  t->fields[3] = s;
  t->fields[4] = flat_scalar(index_type);
  t->fields[5] = i;
  return t;
}
// `order` is the order in which dimensions are traversed, block dimensions last; `block_map` names
// the tensor axis each block dimension splits. In densify_blocks a 4×4 tensor is a 2×2 grid of 2×2
// blocks: block row 0 stores only block column 1, so values 1 to 4 fill rows 0-1 of columns 2-3,
// and block row 1 stores both blocks, 5 to 8 and 9 to 12.
FlatObjectPtr sparsity(std::vector<std::int32_t> order, std::vector<std::int32_t> block_map,
                       std::vector<FlatObjectPtr> dims) {
  auto t = flat_table();
  t->fields[0] = flat_vector(order);
  if (!block_map.empty()) t->fields[1] = flat_vector(block_map);
  t->fields[2] = flat_objects(std::move(dims));
  return t;
}

// `name` selects the reference in the Python script and becomes the test's name, so it may hold
// only letters, digits and underscores.
struct NumericCase {
  std::string name;
  TestGraph graph;
};

class SingleOperator : public ::testing::TestWithParam<NumericCase> {};

// Each operator on a small graph gives what TFLite's definition gives (numpy, scipy).
TEST_P(SingleOperator, MatchesTfliteDefinition) {
  const auto& c = GetParam();
  const auto file = test_support::tflite_file(c.graph);
  const auto conversion = convert_to_onnx(file, c.name);
  ConvertedModel model(conversion);
  const auto out = model.run({ramp(count(conversion.inputs[0].shape))});
  const auto expected = python_reference(c.name);
  // Has to be an ASSERT: the loop below indexes both arrays by the expected size.
  ASSERT_EQ(out[0].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The tolerance is absolute near zero and relative for large values: 1e-4 at 0, 1e-3 at 9.
    EXPECT_NEAR(out[0][i], expected[i], 1e-4 * (1 + std::abs(expected[i]))) << "at " << i;
  }
}

// Scales 3×4 to 5×7, a ratio at which the three coordinate rules differ. Output row 1 samples
// source row 1 * 2 / 4 = 0.5 with aligned corners, 1.5 * 3 / 5 - 0.5 = 0.4 with half pixels and 1
// * 3 / 5 = 0.6 with neither.
TestGraph resize_graph(bool align_corners, bool half_pixel) {
  return one_operator(
      {{"x", {1, 3, 4, 2}}, int_constant("size", {5, 7}), {"y", {1, 5, 7, 2}}},
      {23, "", {0, 1}, {2}, options<std::uint8_t>({{2, align_corners}, {3, half_pixel}})});
}

// `masks` holds the begin, end, ellipsis, new axis and shrink masks, in that order; bit i speaks
// of entry i of begin, end and strides. In strided_slice_masks 0b1001 ignores the bounds of axes 0
// and 3, which stay whole; axis 1 takes 1 and 3; axis 2 runs from -1, that is 5, down to 1, as end
// 0 is exclusive. That gives {2,2,5,4}. In strided_slice_shrink_negative axes 0 and 1 are picked
// at 1 and -2 and vanish, and axis 2 takes 1 and 4, giving {2,4}.
TestGraph strided_slice_graph(std::vector<std::int32_t> begin, std::vector<std::int32_t> end,
                              std::vector<std::int32_t> strides, std::array<std::int32_t, 5> masks,
                              std::vector<std::int32_t> out_shape) {
  return one_operator(
      {{"x", {2, 5, 6, 4}},
       int_constant("begin", std::move(begin)),
       int_constant("end", std::move(end)),
       int_constant("strides", std::move(strides)),
       {"y", std::move(out_shape)}},
      {45,
       "",
       {0, 1, 2, 3},
       {4},
       options<std::int32_t>(
           {{0, masks[0]}, {1, masks[1]}, {2, masks[2]}, {3, masks[3]}, {4, masks[4]}})});
}

// A sparse constant, densified (and dequantized when float16), added to the input.
TestGraph densify_graph(std::vector<std::int32_t> shape, std::int8_t type,
                        std::vector<std::byte> values, FlatObjectPtr sparse) {
  // Operator codes: 124 densifies, 6 dequantizes, 0 adds. The addition gives the graph an input,
  // since the sparse tensor is a constant.
  TestGraph graph;
  graph.tensors = {{"x", shape},
                   {"sparse", shape, type, std::move(values), std::move(sparse)},
                   {"dense", shape, type},
                   {"dense32", shape},
                   {"y", shape}};
  graph.inputs = {0};
  graph.outputs = {4};
  graph.operators.push_back({124, "", {1}, {2}});
  // Type 1 is float16 and needs the step to float32 before the addition. For float32, tensor 3
  // stays declared but untouched, so the output is tensor 4 either way.
  if (type == 1) {
    graph.operators.push_back({6, "", {2}, {3}});
    graph.operators.push_back({0, "", {0, 3}, {4}});
  } else {
    graph.operators.push_back({0, "", {0, 2}, {4}});
  }
  return graph;
}

// The output shapes are worked out by hand. SAME padding with stride 2 turns 5×7 into 3×4, the
// sizes halved and rounded up. In the depthwise case dilation 2 stretches the kernel from 3 to 5,
// so 6 rows need (3 - 1) * 2 + 5 - 6 = 3 rows of padding, 1 before and 2 after, while 5 columns
// need 2 on each side; this catches padding split the wrong way. Its multiplier of 2 makes 4
// channels from 2.
INSTANTIATE_TEST_SUITE_P(
    TfliteToOnnx, SingleOperator,
    ::testing::Values(
        NumericCase{"conv_same_stride2",
                    one_operator({{"x", {1, 5, 7, 2}},
                                  {"w", {3, 3, 3, 2}, 0, weights(54)},
                                  {"b", {3}, 0, bytes_of(std::vector<float>{0.1f, -0.2f, 0.3f})},
                                  {"y", {1, 3, 4, 3}}},
                                 {3, "", {0, 1, 2}, {3}, options<std::int32_t>({{1, 2}, {2, 2}})})},
        NumericCase{
            "depthwise_same_stride2_dilated",
            one_operator({{"x", {1, 6, 5, 2}},
                          {"w", {1, 3, 3, 4}, 0, weights(36)},
                          {"b", {4}, 0, bytes_of(std::vector<float>{0, 0.5f, -0.5f, 1})},
                          {"y", {1, 3, 3, 4}}},
                         {4,
                          "",
                          {0, 1, 2},
                          {3},
                          options<std::int32_t>({{1, 2}, {2, 2}, {3, 2}, {5, 2}, {6, 2}})})},
        NumericCase{"resize_align_corners", resize_graph(true, false)},
        NumericCase{"resize_half_pixel", resize_graph(false, true)},
        NumericCase{"resize_asymmetric", resize_graph(false, false)},
        NumericCase{"depth_to_space",
                    one_operator({{"x", {1, 2, 3, 8}}, {"y", {1, 4, 6, 2}}},
                                 {5, "", {0}, {1}, options<std::int32_t>({{0, 2}})})},
        NumericCase{"strided_slice_masks",
                    strided_slice_graph({0, 1, -1, 0}, {0, 4, 0, 0}, {1, 2, -1, 1},
                                        {0b1001, 0b1001, 0, 0, 0}, {2, 2, 5, 4})},
        NumericCase{
            "strided_slice_ellipsis_new_axis_shrink",
            strided_slice_graph({0, 0, 2}, {0, 0, 3}, {1, 1, 1}, {0, 0, 1, 2, 4}, {2, 5, 6, 1})},
        NumericCase{
            "strided_slice_shrink_negative",
            strided_slice_graph({1, -2, 1}, {2, -1, 5}, {1, 1, 3}, {0, 0, 0, 0, 0b011}, {2, 4})},
        NumericCase{
            "densify_csr",
            densify_graph(
                {4, 6}, 1,
                bytes_of(std::vector<std::uint16_t>{0x3E00, 0xC080, 0x4200, 0x3800, 0xBC00}),
                sparsity({0, 1}, {},
                         {dimension(4),
                          sparse_dimension<std::uint8_t>(3, {0, 2, 2, 4, 5}, {1, 4, 0, 5, 2})}))},
        NumericCase{
            "densify_blocks",
            densify_graph(
                {4, 4}, 0, bytes_of(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                sparsity({0, 1, 2, 3}, {0, 1},
                         {dimension(2), sparse_dimension<std::uint16_t>(2, {0, 1, 3}, {1, 0, 1}),
                          dimension(2), dimension(2)}))}),
    [](const auto& info) { return info.param.name; });

TEST(TfliteToOnnx, UnknownOperatorsAndTypesAreNamed) {
  // Returns the message, or "no error" when the conversion succeeds, so that an accepted graph
  // fails the comparison with a readable text.
  const auto error = [](const TestGraph& graph) -> std::string {
    try {
      convert_to_onnx(test_support::tflite_file(graph), "pose_landmarks_detector.tflite");
    } catch (const ValueError& e) {
      return e.what();
    }
    return "no error";
  };
  // The output is tensor 2, the last one; x2 is there for the two-input operator and is unread in
  // the other cases.
  const auto graph_with = [](TestOperator op, std::int8_t input_type = 0,
                             std::int8_t output_type = 0) {
    return one_operator({{"x", {1, 4}, input_type}, {"x2", {1, 4}}, {"y", {1, 4}, output_type}},
                        std::move(op));
  };
  // Code 99 has a name but no converter, while code 30 below has neither, so its message falls
  // back to the number.
  EXPECT_EQ(error(graph_with({99, "", {0, 1}, {2}})),
            "pose_landmarks_detector.tflite: unsupported TFLite operator 'SQUARED_DIFFERENCE'");
  EXPECT_EQ(error(graph_with({30, "", {0}, {2}})),
            "pose_landmarks_detector.tflite: unsupported TFLite operator 'builtin code 30'");
  // Code 32 is a custom operator, named by its string.
  EXPECT_EQ(error(graph_with({32, "MaxPoolingWithArgmax2D", {0}, {2}})),
            "pose_landmarks_detector.tflite: unsupported TFLite operator "
            "'MaxPoolingWithArgmax2D'");
  // Input types are checked before operators are looked up. Operator 19 has a converter, so in
  // these last three cases the tensor type is what fails.
  EXPECT_EQ(error(graph_with({19, "", {0}, {2}}, 9)),
            "pose_landmarks_detector.tflite: unsupported TFLite tensor type 'INT8' of input 'x'");
  // The type of an output is checked only when its converter records the result, hence 'of tensor'
  // and not 'of input'.
  EXPECT_EQ(error(graph_with({19, "", {0}, {2}}, 0, 8)),
            "pose_landmarks_detector.tflite: unsupported TFLite tensor type 'COMPLEX64' of "
            "tensor 'y'");
  EXPECT_EQ(error(graph_with({19, "", {0}, {2}}, 0, 42)),
            "pose_landmarks_detector.tflite: unsupported TFLite tensor type 'type 42' of tensor "
            "'y'");
}

// `image` (BGR) resized to size×size as NHWC RGB floats scaled from [0, 255] to [low, high].
std::vector<float> network_input(const cv::Mat& image, int size, float low, float high) {
  cv::Mat resized, rgb;
  cv::resize(image, resized, cv::Size(size, size), 0, 0, cv::INTER_AREA);
  cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
  std::vector<float> values(static_cast<std::size_t>(size) * size * 3);
  // The bytes can be read in one run because resize and cvtColor fill newly allocated, continuous
  // images, even when `image` is a crop of a larger one. Interleaved pixels are already in NHWC
  // order. With low -1 and high 1, byte 0 gives -1, 51 gives -0.6 and 255 gives 1.
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = low + (high - low) * static_cast<float>(rgb.data[i]) / 255.0f;
  }
  return values;
}

// The detectors give raw scores; this maps them to 0..1, with 0 at 0.5, so a check for more than
// 0.5 asks for a positive score.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// MediaPipe's networks find what a photo shows: a person's box and pose, a face and its mesh.
TEST(TfliteToOnnx, NetworksSeeAPhoto) {
  const auto folder = npm_models_folder();
  const std::filesystem::path photo = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
  if (!folder || !std::filesystem::exists(photo)) GTEST_SKIP() << "models or photo missing";
  const cv::Mat image = cv::imread(photo.string());
  ASSERT_FALSE(image.empty());

  // Converts and loads the network afresh on each call; the file name also labels errors.
  const auto run = [&](const char* file, const std::vector<float>& input) {
    const auto bytes = read_file(*folder / file);
    const auto conversion = convert_to_onnx(bytes, file);
    ConvertedModel model(conversion);
    return model.run({input});
  };
  // The person: one confident detection among the anchors, and a pose.
  const cv::Rect person_square(150, 0, 342, 342);
  const auto detection =
      run("pose_detection.tflite", network_input(image(person_square), 224, -1, 1));
  const auto& scores = detection[1];
  // The index of the highest score over all anchors; one confident anchor is enough.
  const auto best = std::max_element(scores.begin(), scores.end()) - scores.begin();
  EXPECT_GT(sigmoid(scores[best]), 0.5f);

  const auto pose =
      run("pose_landmark_full.tflite", network_input(image(person_square), 256, 0, 1));
  // Presence (after its sigmoid) and 33 landmarks (x, y, z, visibility, presence) in crop pixels.
  EXPECT_GT(pose[1][0], 0.9f);
  for (int i = 0; i < 33; ++i) {
    // Five floats per landmark, x first. Landmarks may lie outside the crop, so the 256 pixel
    // range is widened by a quarter, 64, on each side.
    EXPECT_GT(pose[0][i * 5], -64.0f);
    EXPECT_LT(pose[0][i * 5], 320.0f);
  }
  EXPECT_GT(pose[0][1], 0.0f);  // the nose is in the upper half of the crop
  EXPECT_LT(pose[0][1], 128.0f);

  const cv::Rect face(180, 40, 120, 120);
  const auto face_detection =
      run("face_detection_short_range.tflite", network_input(image(face), 128, -1, 1));
  const auto& face_scores = face_detection[1];
  EXPECT_GT(sigmoid(*std::max_element(face_scores.begin(), face_scores.end())), 0.5f);

  // The mesh of 468 points lies on the face crop, beside the eye, lip and iris refinements and
  // the face flag.
  const auto mesh =
      run("face_landmark_with_attention.tflite", network_input(image(face), 192, 0, 1));
  bool flag_seen = false;
  for (const auto& output : mesh) {
    // Outputs are told apart by size, not by position: a single float is the face flag.
    flag_seen = flag_seen || output.size() == 1;
    // 1404 is 468 points of x, y and z; x and y have to fall inside the 192 pixel crop.
    if (output.size() == 1404) {
      for (int i = 0; i < 468; ++i) {
        EXPECT_GT(output[i * 3], 0.0f);
        EXPECT_LT(output[i * 3], 192.0f);
        EXPECT_GT(output[i * 3 + 1], 0.0f);
        EXPECT_LT(output[i * 3 + 1], 192.0f);
      }
    }
  }
  EXPECT_TRUE(flag_seen);
}

// The pose network kept to the outputs a landmarker reads (landmarks, presence, heatmap): its
// segmentation and world-landmark heads are gone from the graph, and what is kept gives on a photo
// exactly what the whole network gives.
TEST(TfliteToOnnx, PrunedNetworkGivesTheSameKeptOutputs) {
  const auto folder = npm_models_folder();
  const std::filesystem::path photo = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
  if (!folder || !std::filesystem::exists(photo)) GTEST_SKIP() << "models or photo missing";
  const auto bytes = read_file(*folder / "pose_landmark_lite.tflite");
  const auto whole = convert_to_onnx(bytes, "pose_landmark_lite.tflite");
  // Leaves out outputs 2 and 4, so position 2 of the pruned network is output 3 of the whole one;
  // the loops below translate through kept[i].
  const std::vector<std::size_t> kept{0, 1, 3};
  const auto pruned = convert_to_onnx(bytes, "pose_landmark_lite.tflite", kept);
  ASSERT_EQ(whole.outputs.size(), 5u);
  ASSERT_EQ(pruned.outputs.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(pruned.outputs[i].name, whole.outputs[kept[i]].name);
    EXPECT_EQ(pruned.outputs[i].shape, whole.outputs[kept[i]].shape);
  }
  onnx::ModelProto whole_graph, pruned_graph;
  // Parsing the serialized models back shows that operators are gone from the graph itself, not
  // merely from the list of outputs.
  ASSERT_TRUE(whole_graph.ParseFromString(whole.model));
  ASSERT_TRUE(pruned_graph.ParseFromString(pruned.model));
  EXPECT_LT(pruned_graph.graph().node_size(), whole_graph.graph().node_size());
  EXPECT_LT(pruned.model.size(), whole.model.size());

  const auto input =
      network_input(cv::imread(photo.string())(cv::Rect(150, 0, 342, 342)), 256, 0, 1);
  // The temporaries may refer to `whole` and `pruned`, which live to the end of the test.
  const auto all = ConvertedModel(whole).run({input});
  const auto some = ConvertedModel(pruned).run({input});
  // Guards the comparison: two networks that both saw nobody would agree as well.
  EXPECT_GT(some[1][0], 0.9f);  // the person is there
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(some[i].size(), all[kept[i]].size());
    for (std::size_t v = 0; v < some[i].size(); ++v) {
      // Compared with a small tolerance, since ONNX Runtime optimizes the two graphs separately
      // and may round differently.
      ASSERT_NEAR(some[i][v], all[kept[i]][v], 1e-5f * (1.0f + std::abs(all[kept[i]][v])))
          << whole.outputs[kept[i]].name << "[" << v << "]";
    }
  }

  // Five outputs end at index 4, so 5 is the first that does not exist. The valid 0 before it
  // shows that the message names the offending index.
  const std::vector<std::size_t> missing{0, 5};
  try {
    convert_to_onnx(bytes, "pose_landmark_lite.tflite", missing);
    // Reached only if nothing was thrown; without it an accepted index would pass unnoticed.
    ADD_FAILURE() << "converted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "pose_landmark_lite.tflite: the network has 5 outputs, output 5 is read");
  }
}

}  // namespace
}  // namespace quiltra::tracking::tflite
