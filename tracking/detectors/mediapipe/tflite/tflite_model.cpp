/*
 * Turns the bytes of a TFLite file into a Model by walking its FlatBuffers tables through FlatFile
 * and FlatTable. Parsing runs in dependency order: operator codes and buffers first, then the
 * first subgraph's tensors, its inputs and outputs, and the operators last, so an index is
 * compared with a list that is already complete. Broken content ends in file.fail or file.require.
 * Buffer data and custom options stay views into the file's bytes, while names, shapes and index
 * lists are copied. Two lookup functions turn type and operator numbers into names.
 */
#include "tracking/detectors/mediapipe/tflite/tflite_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quiltra::tracking::tflite {

namespace {

// Field numbers of TFLite's schema tables.
namespace model_field {
// FlatBuffers finds a field by its number in the schema table, so these constants must match the
// schema; a gap, such as 3 here, is a field this reader skips.
constexpr int OPERATOR_CODES = 1, SUBGRAPHS = 2, BUFFERS = 4;
}
namespace code_field {
// Both the byte field and the int field carry the operator code; read_tflite_model combines them.
constexpr int DEPRECATED_BUILTIN_CODE = 0, CUSTOM_CODE = 1, VERSION = 2, BUILTIN_CODE = 3;
}
namespace subgraph_field {
constexpr int TENSORS = 0, INPUTS = 1, OUTPUTS = 2, OPERATORS = 3;
}
namespace tensor_field {
constexpr int SHAPE = 0, TYPE = 1, BUFFER = 2, NAME = 3, QUANTIZATION = 4, SPARSITY = 6;
}
namespace quantization_field {
constexpr int SCALE = 2, ZERO_POINT = 3, QUANTIZED_DIMENSION = 6;
}
namespace sparsity_field {
constexpr int TRAVERSAL_ORDER = 0, BLOCK_MAP = 1, DIM_METADATA = 2;
}
namespace dimension_field {
// A union takes two consecutive numbers, the type tag and then the value, hence the _TYPE entry
// just before SEGMENTS and INDICES.
constexpr int FORMAT = 0, DENSE_SIZE = 1, SEGMENTS_TYPE = 2, SEGMENTS = 3, INDICES_TYPE = 4,
              INDICES = 5;
}
namespace operator_field {
// BUILTIN_OPTIONS is the value half of a union; its type tag, number 3, is not read.
constexpr int OPCODE_INDEX = 0, INPUTS = 1, OUTPUTS = 2, BUILTIN_OPTIONS = 4, CUSTOM_OPTIONS = 5;
}
namespace buffer_field {
constexpr int DATA = 0, OFFSET = 1, SIZE = 2;
}

// Indexed by the stored value of TensorType, so the order must follow the enum: entry 9 is INT8.
constexpr std::array<const char*, 11> kTensorTypeNames{"FLOAT32",   "FLOAT16", "INT32",  "UINT8",
                                                       "INT64",     "STRING",  "BOOL",   "INT16",
                                                       "COMPLEX64", "INT8",    "FLOAT64"};

// One index vector of a sparse dimension (union of Int32Vector, Uint16Vector, Uint8Vector).
std::vector<std::int32_t> index_vector(const FlatFile& file, const FlatTable& dimension,
                                       int type_field, int value_field) {
  const auto type = dimension.scalar<std::uint8_t>(type_field, 0);
  const auto table = dimension.table(value_field);
  // Tag 0 is the union's NONE. A dense dimension needs no index vectors, so a missing tag or value
  // gives an empty result instead of a failure.
  if (type == 0 || !table) return {};
  switch (type) {
    case 1:
      return table->scalars<std::int32_t>(0);
    // The narrower vectors are read at their stored width and then widened as unsigned numbers, so
    // 65535 stays 65535.
    case 2: {
      const auto v = table->scalars<std::uint16_t>(0);
      return {v.begin(), v.end()};
    }
    case 3: {
      const auto v = table->scalars<std::uint8_t>(0);
      return {v.begin(), v.end()};
    }
    // Without a known tag the element width is unknown too, so the vector cannot be read at all.
    default:
      file.fail(fmt::format("sparse index vector of unknown type {}", type));
  }
}

Sparsity read_sparsity(const FlatFile& file, const FlatTable& table) {
  Sparsity sparsity;
  sparsity.traversal_order = table.scalars<std::int32_t>(sparsity_field::TRAVERSAL_ORDER);
  sparsity.block_map = table.scalars<std::int32_t>(sparsity_field::BLOCK_MAP);
  // A vector of tables holds 4-byte offsets, hence the element size 4 here and for the other table
  // lists below.
  if (const auto dims = table.vector(sparsity_field::DIM_METADATA, 4)) {
    for (std::uint32_t i = 0; i < dims->length; ++i) {
      const FlatTable dim = table.table_at(*dims, i);
      DimensionMetadata metadata;
      // Formats other than 1 count as dense, as does an absent field, which defaults to 0.
      metadata.sparse_csr = dim.scalar<std::int8_t>(dimension_field::FORMAT, 0) == 1;
      metadata.dense_size = dim.scalar<std::int32_t>(dimension_field::DENSE_SIZE, 0);
      metadata.array_segments =
          index_vector(file, dim, dimension_field::SEGMENTS_TYPE, dimension_field::SEGMENTS);
      metadata.array_indices =
          index_vector(file, dim, dimension_field::INDICES_TYPE, dimension_field::INDICES);
      sparsity.dim_metadata.push_back(std::move(metadata));
    }
  }
  return sparsity;
}

Tensor read_tensor(const FlatFile& file, const FlatTable& table) {
  Tensor tensor;
  tensor.shape = table.scalars<std::int32_t>(tensor_field::SHAPE);
  // The byte is cast without a range test, so a value outside the enum can reach callers.
  tensor.type = static_cast<TensorType>(table.scalar<std::int8_t>(tensor_field::TYPE, 0));
  // An absent field means buffer 0. The range is checked by read_tflite_model, which holds the
  // buffer list.
  tensor.buffer = table.scalar<std::uint32_t>(tensor_field::BUFFER, 0);
  tensor.name = table.string(tensor_field::NAME);
  if (const auto q = table.table(tensor_field::QUANTIZATION)) {
    Quantization quantization;
    quantization.scale = q->scalars<float>(quantization_field::SCALE);
    quantization.zero_point = q->scalars<std::int64_t>(quantization_field::ZERO_POINT);
    quantization.quantized_dimension =
        q->scalar<std::int32_t>(quantization_field::QUANTIZED_DIMENSION, 0);
    // A quantization table without scales is dropped, so callers may take a present optional to
    // mean at least one scale.
    if (!quantization.scale.empty()) tensor.quantization = std::move(quantization);
  }
  if (const auto s = table.table(tensor_field::SPARSITY)) tensor.sparsity = read_sparsity(file, *s);
  return tensor;
}

std::span<const std::byte> read_buffer(const FlatFile& file, const FlatTable& table,
                                       std::size_t index) {
  // Inline data wins: once the DATA vector exists, even with length 0, OFFSET and SIZE are not
  // looked at.
  if (const auto data = table.vector(buffer_field::DATA, 1)) return data->bytes();
  // Models past 2 GiB keep their data after the FlatBuffer, at an offset from the file's start;
  // offsets 0 and 1 mean "no data".
  const auto offset = table.scalar<std::uint64_t>(buffer_field::OFFSET, 0);
  const auto size = table.scalar<std::uint64_t>(buffer_field::SIZE, 0);
  if (offset <= 1) return {};
  // Has to come before subspan, which does not check its arguments and is undefined when they
  // reach past the span.
  file.require(offset, size, fmt::format("buffer {} data", index));
  return file.bytes().subspan(offset, size);
}

// Fails on the first index outside the tensor list. With 3 tensors, 0 to 2 pass and 7 gives
// "operator 0 names tensor 7 of 3"; -1 passes only when `optional` is set.
void check_indexes(const FlatFile& file, const std::vector<std::int32_t>& indexes,
                   std::size_t count, std::string_view where, bool optional) {
  for (const auto index : indexes) {
    if ((optional && index == -1) || (index >= 0 && static_cast<std::size_t>(index) < count))
      continue;
    file.fail(fmt::format("{} names tensor {} of {}", where, index, count));
  }
}

}  // namespace

std::string tensor_type_name(TensorType type) {
  // Widened to int so that unlisted values print as numbers: 11 gives "type 11" and -1 gives "type
  // -1".
  const auto value = static_cast<int>(type);
  if (value >= 0 && value < static_cast<int>(kTensorTypeNames.size())) {
    return kTensorTypeNames[value];
  }
  return fmt::format("type {}", value);
}

// Searches linearly because the codes have gaps: 4 gives "DEPTHWISE_CONV_2D", while 10 is not
// listed and gives "builtin code 10". The array size is spelled out, so a new row also means
// raising 55.
std::string builtin_operator_name(std::int32_t code) {
  static constexpr std::array<std::pair<std::int32_t, const char*>, 55> kNames{{
      {0, "ADD"},
      {1, "AVERAGE_POOL_2D"},
      {2, "CONCATENATION"},
      {3, "CONV_2D"},
      {4, "DEPTHWISE_CONV_2D"},
      {5, "DEPTH_TO_SPACE"},
      {6, "DEQUANTIZE"},
      {7, "EMBEDDING_LOOKUP"},
      {8, "FLOOR"},
      {9, "FULLY_CONNECTED"},
      {11, "L2_NORMALIZATION"},
      {12, "L2_POOL_2D"},
      {13, "LOCAL_RESPONSE_NORMALIZATION"},
      {14, "LOGISTIC"},
      {16, "LSTM"},
      {17, "MAX_POOL_2D"},
      {18, "MUL"},
      {19, "RELU"},
      {20, "RELU_N1_TO_1"},
      {21, "RELU6"},
      {22, "RESHAPE"},
      {23, "RESIZE_BILINEAR"},
      {25, "SOFTMAX"},
      {26, "SPACE_TO_DEPTH"},
      {28, "TANH"},
      {32, "CUSTOM"},
      {34, "PAD"},
      {36, "GATHER"},
      {37, "BATCH_TO_SPACE_ND"},
      {38, "SPACE_TO_BATCH_ND"},
      {39, "TRANSPOSE"},
      {40, "MEAN"},
      {41, "SUB"},
      {42, "DIV"},
      {43, "SQUEEZE"},
      {45, "STRIDED_SLICE"},
      {47, "EXP"},
      {49, "SPLIT"},
      {53, "CAST"},
      {54, "PRELU"},
      {55, "MAXIMUM"},
      {57, "MINIMUM"},
      {60, "PADV2"},
      {65, "SLICE"},
      {67, "TRANSPOSE_CONV"},
      {70, "EXPAND_DIMS"},
      {74, "SUM"},
      {75, "SQRT"},
      {76, "RSQRT"},
      {83, "PACK"},
      {97, "RESIZE_NEAREST_NEIGHBOR"},
      {98, "LEAKY_RELU"},
      {99, "SQUARED_DIFFERENCE"},
      {117, "HARD_SWISH"},
      {124, "DENSIFY"},
  }};
  const auto found = std::find_if(kNames.begin(), kNames.end(),
                                  [code](const auto& entry) { return entry.first == code; });
  return found != kNames.end() ? found->second : fmt::format("builtin code {}", code);
}

Model read_tflite_model(const FlatFile& file) {
  // The root offset and the identifier fill the first 8 bytes; requiring them here keeps the
  // memcmp below inside the file.
  file.require(0, 8, "header");
  if (std::memcmp(file.bytes().data() + 4, "TFL3", 4) != 0) {
    file.fail("no TFL3 file identifier");
  }
  // FlatBuffers offsets count from the place they are stored. This one is stored at 0, so its
  // value is the root table's position.
  const FlatTable root(file, file.read<std::uint32_t>(0, "root offset"), "model");
  Model model;

  if (const auto codes = root.vector(model_field::OPERATOR_CODES, 4)) {
    for (std::uint32_t i = 0; i < codes->length; ++i) {
      const FlatTable code = root.table_at(*codes, i);
      OperatorCode entry;
      // Codes past 127 live only in the int field; the byte keeps 127 for them.
      entry.builtin_code =
          std::max<std::int32_t>(code.scalar<std::int8_t>(code_field::DEPRECATED_BUILTIN_CODE, 0),
                                 code.scalar<std::int32_t>(code_field::BUILTIN_CODE, 0));
      entry.custom_code = code.string(code_field::CUSTOM_CODE);
      entry.version = code.scalar<std::int32_t>(code_field::VERSION, 1);
      model.operator_codes.push_back(std::move(entry));
    }
  }

  if (const auto buffers = root.vector(model_field::BUFFERS, 4)) {
    model.buffers.reserve(buffers->length);
    for (std::uint32_t i = 0; i < buffers->length; ++i) {
      model.buffers.push_back(read_buffer(file, root.table_at(*buffers, i), i));
    }
  }

  const auto subgraphs = root.vector(model_field::SUBGRAPHS, 4);
  // A missing list and an empty one fail alike, since table_at below needs an entry 0.
  if (!subgraphs || subgraphs->length == 0) file.fail("no subgraph");
  // Further subgraphs are ignored; the tensor indexes read from here on refer to this one's list.
  const FlatTable graph = root.table_at(*subgraphs, 0);

  if (const auto tensors = graph.vector(subgraph_field::TENSORS, 4)) {
    model.tensors.reserve(tensors->length);
    for (std::uint32_t i = 0; i < tensors->length; ++i) {
      Tensor tensor = read_tensor(file, graph.table_at(*tensors, i));
      // Buffer 0 is accepted even when the file lists no buffers, so code that looks it up must
      // allow for an empty list.
      if (tensor.buffer >= model.buffers.size() && tensor.buffer != 0) {
        file.fail(
            fmt::format("tensor {} names buffer {} of {}", i, tensor.buffer, model.buffers.size()));
      }
      model.tensors.push_back(std::move(tensor));
    }
  }
  model.inputs = graph.scalars<std::int32_t>(subgraph_field::INPUTS);
  model.outputs = graph.scalars<std::int32_t>(subgraph_field::OUTPUTS);
  check_indexes(file, model.inputs, model.tensors.size(), "graph input", false);
  check_indexes(file, model.outputs, model.tensors.size(), "graph output", false);

  if (const auto operators = graph.vector(subgraph_field::OPERATORS, 4)) {
    model.operators.reserve(operators->length);
    for (std::uint32_t i = 0; i < operators->length; ++i) {
      const FlatTable table = graph.table_at(*operators, i);
      Operator op;
      op.opcode_index = table.scalar<std::uint32_t>(operator_field::OPCODE_INDEX, 0);
      // The index is unsigned, so one comparison covers the whole range, and later code can index
      // operator_codes with it directly.
      if (op.opcode_index >= model.operator_codes.size()) {
        file.fail(fmt::format("operator {} has operator code {} of {}", i, op.opcode_index,
                              model.operator_codes.size()));
      }
      op.inputs = table.scalars<std::int32_t>(operator_field::INPUTS);
      op.outputs = table.scalars<std::int32_t>(operator_field::OUTPUTS);
      const auto where = fmt::format("operator {}", i);
      // Inputs may hold -1 for an omitted tensor but outputs may not, so an output index can be
      // used without testing its sign.
      check_indexes(file, op.inputs, model.tensors.size(), where, true);
      check_indexes(file, op.outputs, model.tensors.size(), where, false);
      if (const auto options = table.table(operator_field::BUILTIN_OPTIONS)) {
        op.builtin_options = *options;
      }
      if (const auto custom = table.vector(operator_field::CUSTOM_OPTIONS, 1)) {
        op.custom_options = custom->bytes();
      }
      model.operators.push_back(std::move(op));
    }
  }
  return model;
}

}  // namespace quiltra::tracking::tflite
