#include "tracking/detectors/mediapipe/tflite/tflite_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_models.h"

namespace quiltra::tracking::tflite {
namespace {

using test_support::npm_models_folder;
using test_support::read_file;

std::string operator_label(const Model& model, const Operator& op) {
  const auto& code = model.operator_codes[op.opcode_index];
  return code.builtin_code == static_cast<int>(BuiltinOperator::CUSTOM)
             ? code.custom_code
             : builtin_operator_name(code.builtin_code);
}

TEST(TfliteModel, EveryNpmModelReadsConsistently) {
  const auto folder = npm_models_folder();
  if (!folder) GTEST_SKIP() << "MediaPipe's npm models are not installed";
  for (const auto& path : test_support::npm_model_files(*folder)) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const auto bytes = read_file(path);
    const FlatFile file(bytes, name);
    const Model model = read_tflite_model(file);
    std::map<std::string, int> census;
    for (const auto& op : model.operators) ++census[operator_label(model, op)];
    std::string line;
    for (const auto& [label, count] : census) line += fmt::format(" {}x{}", label, count);
    fmt::print("{}:{}\n", name, line);
    for (const auto& tensor : model.tensors) {
      const auto& data = model.buffers.at(tensor.buffer);
      std::int64_t elements = 1;
      for (const auto d : tensor.shape) elements *= d;
      fmt::print("  {} {} [{}] buf={} bytes={}{}\n", tensor.name, tensor_type_name(tensor.type),
                 fmt::join(tensor.shape, ","), tensor.buffer, data.size(),
                 tensor.sparsity ? " sparse" : "");
    }
    EXPECT_FALSE(model.inputs.empty());
    EXPECT_FALSE(model.outputs.empty());
  }
}

}  // namespace
}  // namespace quiltra::tracking::tflite
