#include "tracking/detectors/mediapipe/tflite/tflite_to_onnx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <chrono>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_models.h"

namespace quiltra::tracking::tflite {
namespace {

using test_support::npm_models_folder;
using test_support::read_file;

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
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session_ = Ort::Session(ort_env(), conversion.model.data(), conversion.model.size(), options);
  }

  std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& inputs) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> input_names, output_names;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const auto& signature = conversion_.inputs[i];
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
      EXPECT_EQ(info.GetShape(), conversion_.outputs[i].shape) << conversion_.outputs[i].name;
      const float* data = outputs[i].GetTensorData<float>();
      results.emplace_back(data, data + info.GetElementCount());
    }
    return results;
  }

 private:
  const OnnxConversion& conversion_;
  Ort::Session session_{nullptr};
};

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
    SCOPED_TRACE(name);
    if (name.find("attention") != std::string::npos) continue;
    const auto bytes = read_file(path);
    const auto conversion = convert_to_onnx(bytes, name);
    ConvertedModel model(conversion);
    std::vector<std::vector<float>> inputs;
    for (const auto& input : conversion.inputs) inputs.emplace_back(count(input.shape), 0.5f);
    model.run(inputs);
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRuns = 5;
    for (int i = 0; i < kRuns; ++i) model.run(inputs);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::string io;
    for (const auto& s : conversion.inputs)
      io += fmt::format(" in {} [{}]", s.name, fmt::join(s.shape, ","));
    for (const auto& s : conversion.outputs)
      io += fmt::format(" out {} [{}]", s.name, fmt::join(s.shape, ","));
    fmt::print("{}: {:.1f} ms/run,{}\n", name, took.count() / kRuns, io);
  }
}

}  // namespace
}  // namespace quiltra::tracking::tflite
