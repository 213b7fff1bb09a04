#pragma once
// Converts a TensorFlow Lite network into an ONNX graph that ONNX Runtime runs: the operators
// MediaPipe's published landmarker networks use (float16 and sparse weights made dense) and
// MediaPipe's three custom operators. Graph inputs and outputs keep the TFLite names and (NHWC)
// shapes as float32; inside, images run as NCHW, transposed once at the edges. A damaged model, an
// operator or a tensor type the converter does not know is a ValueError naming the model, raised
// here rather than at the first run.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::tracking::tflite {

struct TensorSignature {
  std::string name;
  std::vector<std::int64_t> shape;  // as in the TFLite graph
};

struct OnnxConversion {
  std::string model;  // a serialized onnx::ModelProto, ready for Ort::Session(env, data, size, ...)
  std::vector<TensorSignature> inputs;   // the TFLite subgraph's inputs, in its order and shapes
  std::vector<TensorSignature> outputs;  // the kept outputs, in the order asked for, and shapes
};

// `what` names the model in errors (e.g. "pose_landmarks_detector.tflite"). `kept_outputs`: the
// indices of the TFLite outputs the graph gives, in that order, with every operator that none of
// them needs left out; empty keeps all. An index the network lacks is a ValueError.
OnnxConversion convert_to_onnx(std::span<const std::byte> tflite, std::string_view what,
                               std::span<const std::size_t> kept_outputs = {});

}  // namespace quiltra::tracking::tflite
