#pragma once
// The state of one TFLite → ONNX conversion, shared by the operator converters: each TFLite
// tensor's ONNX value and layout (4-D activations run as NCHW; everything else keeps TFLite's
// layout), constants folded at conversion, and the one place that inserts layout transposes.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/detectors/mediapipe/tflite/onnx_graph_writer.h"
#include "tracking/detectors/mediapipe/tflite/tflite_model.h"

namespace quiltra::tracking::tflite {

// TFLite's fused activation functions.
enum class Activation : std::int8_t { NONE = 0, RELU = 1, RELU_N1_TO_1 = 2, RELU6 = 3, TANH = 4 };

inline constexpr std::int64_t NHWC_TO_NCHW[] = {0, 3, 1, 2};
inline constexpr std::int64_t NCHW_TO_NHWC[] = {0, 2, 3, 1};

class TfliteConversion {
 public:
  TfliteConversion(const Model& model, std::string_view what, onnx::GraphProto& graph);

  const Model& model() const { return model_; }
  const std::string& what() const { return what_; }
  OnnxGraphWriter& writer() { return writer_; }

  [[noreturn]] void fail(std::string_view cause) const;  // ValueError "<what>: <cause>"

  const Tensor& tensor(std::int32_t index) const { return model_.tensors[index]; }
  std::vector<std::int64_t> shape(std::int32_t index) const;
  std::size_t rank(std::int32_t index) const { return tensor(index).shape.size(); }
  // Whether an optional operator input is present.
  static bool present(const Operator& op, std::size_t input) {
    return input < op.inputs.size() && op.inputs[input] >= 0;
  }

  // Constant tensors: stored in the file or folded at conversion.
  bool is_constant(std::int32_t index) const;
  std::vector<float> floats(std::int32_t index) const;
  std::vector<std::int64_t> ints(std::int32_t index) const;
  void fold(std::int32_t index, std::vector<float> values);

  // The tensor's ONNX value in a layout: `nchw` only for 4-D tensors; `native` is TFLite's;
  // `current` the one it has (see is_nchw). Constants become initializers.
  bool is_nchw(std::int32_t index) const;
  std::string nchw(std::int32_t index);
  std::string native(std::int32_t index);
  std::string current(std::int32_t index);
  // A value broadcastable against a 4-D NCHW value, from a tensor of rank <= 4 in TFLite's
  // broadcasting (trailing dimensions aligned).
  std::string nchw_broadcast(std::int32_t index);

  // Records the ONNX value of an operator's output (checked to be float32).
  void define(std::int32_t index, std::string name, bool nchw);
  // `value` after TFLite's fused activation.
  std::string activate(std::string value, std::int8_t activation);

  void convert();
  void finish_outputs();

 private:
  struct Value {
    std::string name;
    bool nchw = false;
    std::string other;  // the same value in the other layout, once made
  };
  Value& value(std::int32_t index);
  std::string constant_value(std::int32_t index, bool nchw);

  const Model& model_;
  std::string what_;
  onnx::GraphProto& graph_;
  OnnxGraphWriter writer_;
  std::vector<std::optional<Value>> values_;
  std::vector<std::optional<std::vector<float>>> folded_;
};

// Converts one operator, or fails naming what it cannot convert.
using OperatorConverter = void (*)(TfliteConversion&, const Operator&);
const OperatorConverter* builtin_converter(std::int32_t code);
const OperatorConverter* custom_converter(std::string_view custom_code);

// Data laid out in `dims` re-ordered by `perm` (output dimension i is input dimension perm[i]).
std::vector<float> transposed(std::span<const float> values, std::span<const std::int64_t> dims,
                              std::span<const std::int64_t> perm);

}  // namespace quiltra::tracking::tflite
