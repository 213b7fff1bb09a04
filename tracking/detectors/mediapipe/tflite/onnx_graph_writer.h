#pragma once
// Appends nodes and constant initializers to an ONNX graph under fresh value names.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::tracking::tflite {

class OnnxGraphWriter {
 public:
  explicit OnnxGraphWriter(onnx::GraphProto& graph) : graph_(graph) {}

  // A value name no TFLite name can take (those are refused when they start with '~').
  std::string fresh_name();

  // Adds a node; an empty input name is an omitted optional input.
  onnx::NodeProto& node(std::string_view op_type, std::initializer_list<std::string> inputs,
                        std::initializer_list<std::string> outputs);
  onnx::NodeProto& node(std::string_view op_type, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs);
  // One node with one fresh output; returns that output.
  std::string apply(std::string_view op_type, std::initializer_list<std::string> inputs);

  std::string floats(std::span<const float> values, std::span<const std::int64_t> dims);
  std::string ints(std::span<const std::int64_t> values, std::span<const std::int64_t> dims);
  std::string ints(std::initializer_list<std::int64_t> values);  // 1-D

  static void set(onnx::NodeProto& node, std::string_view name, std::int64_t value);
  static void set(onnx::NodeProto& node, std::string_view name, float value);
  static void set(onnx::NodeProto& node, std::string_view name, std::string_view value);
  static void set(onnx::NodeProto& node, std::string_view name,
                  std::span<const std::int64_t> values);

 private:
  onnx::GraphProto& graph_;
  std::int64_t next_ = 0;
};

}  // namespace quiltra::tracking::tflite
