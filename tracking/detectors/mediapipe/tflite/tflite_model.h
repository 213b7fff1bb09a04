#pragma once
// A TensorFlow Lite model file read by our own bounded FlatBuffers reader: the first subgraph's
// tensors and operators, the operator codes and the buffers. A damaged or truncated file is a
// ValueError "<what>: damaged TFLite model (<cause>)"; nothing is read outside the file. The model
// is a view: buffer data and custom options point into the bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/detectors/mediapipe/tflite/flatbuffer_table.h"

namespace quiltra::tracking::tflite {

// TFLite's tensor element types (the values stored in the file).
enum class TensorType : std::int8_t {
  FLOAT32 = 0,
  FLOAT16 = 1,
  INT32 = 2,
  UINT8 = 3,
  INT64 = 4,
  STRING = 5,
  BOOL = 6,
  INT16 = 7,
  COMPLEX64 = 8,
  INT8 = 9,
  FLOAT64 = 10,
};
std::string tensor_type_name(TensorType type);  // "FLOAT32", ... or the number

// TFLite's builtin operator codes used by the converter; others keep their number.
enum class BuiltinOperator : std::int32_t {
  ADD = 0,
  AVERAGE_POOL_2D = 1,
  CONCATENATION = 2,
  CONV_2D = 3,
  DEPTHWISE_CONV_2D = 4,
  DEPTH_TO_SPACE = 5,
  DEQUANTIZE = 6,
  FULLY_CONNECTED = 9,
  LOGISTIC = 14,
  MAX_POOL_2D = 17,
  MUL = 18,
  RELU = 19,
  RELU_N1_TO_1 = 20,
  RELU6 = 21,
  RESHAPE = 22,
  RESIZE_BILINEAR = 23,
  SOFTMAX = 25,
  TANH = 28,
  CUSTOM = 32,
  PAD = 34,
  TRANSPOSE = 39,
  MEAN = 40,
  SUB = 41,
  DIV = 42,
  STRIDED_SLICE = 45,
  PRELU = 54,
  MAXIMUM = 55,
  MINIMUM = 57,
  TRANSPOSE_CONV = 67,
  LEAKY_RELU = 98,
  HARD_SWISH = 117,
  DENSIFY = 124,
};
// TFLite's name of a builtin operator code ("CONV_2D", ...), or "builtin code <n>" for a code
// that none of MediaPipe's networks uses.
std::string builtin_operator_name(std::int32_t code);

struct Quantization {
  std::vector<float> scale;
  std::vector<std::int64_t> zero_point;
  std::int32_t quantized_dimension = 0;
};

// One dimension of a sparse tensor's storage.
struct DimensionMetadata {
  bool sparse_csr = false;  // DENSE otherwise
  std::int32_t dense_size = 0;
  std::vector<std::int32_t> array_segments;  // widened from int32, uint16 or uint8
  std::vector<std::int32_t> array_indices;
};

struct Sparsity {
  std::vector<std::int32_t> traversal_order;
  std::vector<std::int32_t> block_map;
  std::vector<DimensionMetadata> dim_metadata;
};

struct Tensor {
  std::string name;
  std::vector<std::int32_t> shape;
  TensorType type = TensorType::FLOAT32;
  std::uint32_t buffer = 0;
  std::optional<Quantization> quantization;  // present when it holds scales
  std::optional<Sparsity> sparsity;
};

struct OperatorCode {
  std::int32_t builtin_code = 0;  // the larger of the byte and the int field, as TFLite reads them
  std::string custom_code;
  std::int32_t version = 1;
};

struct Operator {
  std::uint32_t opcode_index = 0;
  std::vector<std::int32_t> inputs;  // tensor indexes; -1 is an omitted optional input
  std::vector<std::int32_t> outputs;
  FlatTable builtin_options;  // invalid when absent
  std::span<const std::byte> custom_options;
};

struct Model {
  std::vector<OperatorCode> operator_codes;
  std::vector<Tensor> tensors;
  std::vector<std::int32_t> inputs;
  std::vector<std::int32_t> outputs;
  std::vector<Operator> operators;
  std::vector<std::span<const std::byte>> buffers;  // empty span: no data
};

// Reads `bytes` (kept alive by the caller while the model and `file` are used). Every tensor and
// operator-code index the graph holds is checked against its table.
Model read_tflite_model(const FlatFile& file);

}  // namespace quiltra::tracking::tflite
