/*
 * Appends operators and constant tensors to a GraphProto that the caller owns. The string names
 * returned by apply, floats and ints are the wiring: passing one as an input of a later node
 * connects the two. ONNX expects nodes in topological order and these are stored in call order, so
 * producers must be added before their consumers. Attributes are attached afterwards with set, on
 * the reference that node returns.
 */
#include "tracking/detectors/mediapipe/tflite/onnx_graph_writer.h"

#include <fmt/format.h>

namespace quiltra::tracking::tflite {

// Names run "~0", "~1" and so on from this writer's counter, so a second writer on the same graph
// would repeat them.
std::string OnnxGraphWriter::fresh_name() { return fmt::format("~{}", next_++); }

onnx::NodeProto& OnnxGraphWriter::node(std::string_view op_type,
                                       std::initializer_list<std::string> inputs,
                                       std::initializer_list<std::string> outputs) {
  return node(op_type, std::vector<std::string>(inputs), std::vector<std::string>(outputs));
}

onnx::NodeProto& OnnxGraphWriter::node(std::string_view op_type,
                                       const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& outputs) {
  // The graph owns the node; the returned reference refers to the graph's own element.
  auto& node = *graph_.add_node();
  node.set_op_type(std::string(op_type));
  for (const auto& input : inputs) node.add_input(input);
  for (const auto& output : outputs) node.add_output(output);
  return node;
}

std::string OnnxGraphWriter::apply(std::string_view op_type,
                                   std::initializer_list<std::string> inputs) {
  std::string output = fresh_name();
  node(op_type, std::vector<std::string>(inputs), {output});
  return output;
}

std::string OnnxGraphWriter::floats(std::span<const float> values,
                                    std::span<const std::int64_t> dims) {
  auto& tensor = *graph_.add_initializer();
  tensor.set_name(fresh_name());
  tensor.set_data_type(onnx::TensorProto::FLOAT);
  for (const auto d : dims) tensor.add_dims(d);
  // Copies the bytes in host order, and ONNX defines raw data as little-endian. The number of
  // values must equal the product of dims; empty dims describe a scalar.
  tensor.set_raw_data(values.data(), values.size() * sizeof(float));
  return tensor.name();
}

std::string OnnxGraphWriter::ints(std::span<const std::int64_t> values,
                                  std::span<const std::int64_t> dims) {
  auto& tensor = *graph_.add_initializer();
  tensor.set_name(fresh_name());
  tensor.set_data_type(onnx::TensorProto::INT64);
  for (const auto d : dims) tensor.add_dims(d);
  tensor.set_raw_data(values.data(), values.size() * sizeof(std::int64_t));
  return tensor.name();
}

std::string OnnxGraphWriter::ints(std::initializer_list<std::int64_t> values) {
  const std::vector<std::int64_t> data(values);
  // A single value becomes a one-element vector with dims [1], not a scalar.
  const std::int64_t dims[] = {static_cast<std::int64_t>(data.size())};
  return ints(data, dims);
}

// Appends without looking for an existing name, so set a name once per node. A plain int argument
// is ambiguous between this overload and the float one; pass an int64_t.
void OnnxGraphWriter::set(onnx::NodeProto& node, std::string_view name, std::int64_t value) {
  auto& attribute = *node.add_attribute();
  attribute.set_name(std::string(name));
  attribute.set_type(onnx::AttributeProto::INT);
  attribute.set_i(value);
}

void OnnxGraphWriter::set(onnx::NodeProto& node, std::string_view name, float value) {
  auto& attribute = *node.add_attribute();
  attribute.set_name(std::string(name));
  attribute.set_type(onnx::AttributeProto::FLOAT);
  attribute.set_f(value);
}

void OnnxGraphWriter::set(onnx::NodeProto& node, std::string_view name, std::string_view value) {
  auto& attribute = *node.add_attribute();
  attribute.set_name(std::string(name));
  attribute.set_type(onnx::AttributeProto::STRING);
  attribute.set_s(std::string(value));
}

void OnnxGraphWriter::set(onnx::NodeProto& node, std::string_view name,
                          std::span<const std::int64_t> values) {
  auto& attribute = *node.add_attribute();
  attribute.set_name(std::string(name));
  attribute.set_type(onnx::AttributeProto::INTS);
  for (const auto v : values) attribute.add_ints(v);
}

}  // namespace quiltra::tracking::tflite
