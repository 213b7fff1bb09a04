/*
 * Converts constant tensors into dense float or int64 arrays. constant_floats widens the buffer by
 * element type, dequantizes 8-bit data, then either hands the values to densify or compares their
 * number with the shape; constant_ints does the dense case for integers. densify checks the
 * sparsity metadata first, since its recursive walk then indexes the arrays without further tests.
 * element_count gives both paths their expected size and caps it at the int32 maximum.
 */
#include "tracking/detectors/mediapipe/tflite/tflite_constants.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "runtime/errors.h"

namespace quiltra::tracking::tflite {

namespace {

[[noreturn]] void fail_constant(std::string_view what, const Tensor& tensor,
                                std::string_view cause) {
  throw ValueError(fmt::format("{}: TFLite tensor '{}': {}", what, tensor.name, cause));
}

// A buffer index past the list gives an empty span; for a dense tensor the caller's count check
// then fails, unless the shape has a zero dimension.
std::span<const std::byte> buffer_of(const Model& model, const Tensor& tensor) {
  return tensor.buffer < model.buffers.size() ? model.buffers[tensor.buffer]
                                              : std::span<const std::byte>{};
}

template <typename T>
std::vector<T> copy_elements(std::span<const std::byte> bytes) {
  // The division drops trailing bytes that do not fill an element, so the dense callers also check
  // the byte count.
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

std::vector<float> dequantized(const Tensor& tensor, const std::vector<float>& raw,
                               std::string_view what) {
  // Requires quantization to be present; constant_floats has tested that before calling.
  const auto& q = *tensor.quantization;
  const std::size_t channels = q.scale.size();
  std::size_t inner = 1;
  std::size_t axis_size = 1;
  if (channels > 1) {
    const auto axis = q.quantized_dimension;
    if (axis < 0 || static_cast<std::size_t>(axis) >= tensor.shape.size() ||
        static_cast<std::size_t>(tensor.shape[axis]) != channels) {
      fail_constant(what, tensor, "quantization scales do not match the quantized dimension");
    }
    axis_size = channels;
    // inner is how many consecutive elements share one channel. For shape [2,3,4] quantized along
    // dimension 1 it is 4, so element 17 has channel (17 / 4) % 3 = 1.
    for (std::size_t d = axis + 1; d < tensor.shape.size(); ++d) inner *= tensor.shape[d];
  }
  if (!q.zero_point.empty() && q.zero_point.size() != channels) {
    fail_constant(what, tensor, "quantization zero points do not match the scales");
  }
  std::vector<float> values(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t c = channels > 1 ? (i / inner) % axis_size : 0;
    // An empty zero point list counts as zero. With raw 10, zero point -5 and scale 0.5 the result
    // is 7.5.
    const float zero = q.zero_point.empty() ? 0.0f : static_cast<float>(q.zero_point[c]);
    values[i] = (raw[i] - zero) * q.scale[c];
  }
  return values;
}

}  // namespace

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = (half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1f;
  const std::uint32_t mantissa = half & 0x3ffu;
  float magnitude;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading bit: the mantissa counts units of 2^-24.
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    magnitude =
        mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    // Restores the implicit bit, and 25 is the exponent bias 15 plus the 10 mantissa bits. 0x3C00
    // has exponent 15, giving 1024 * 2^-10 = 1.
    magnitude = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  }
  std::uint32_t bits;
  std::memcpy(&bits, &magnitude, 4);
  // The sign is set in the bit pattern, so 0x8000 becomes negative zero.
  bits |= sign;
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

std::int64_t element_count(std::span<const std::int32_t> shape, std::string_view what) {
  std::int64_t count = 1;
  for (const auto d : shape) {
    // Dividing the limit tests the product before it is formed: for [65536,32768], 65536 > 65535
    // is refused. A zero dimension skips the division and makes the count 0; an empty shape counts
    // as 1.
    if (d < 0 || (d > 0 && count > std::numeric_limits<std::int32_t>::max() / d)) {
      throw ValueError(fmt::format("{}: TFLite tensor shape [{}] is not a static shape", what,
                                   fmt::join(shape, ",")));
    }
    count *= d;
  }
  return count;
}

std::vector<float> constant_floats(const Model& model, const Tensor& tensor, bool dequantize,
                                   std::string_view what) {
  const auto bytes = buffer_of(model, tensor);
  std::vector<float> raw;
  switch (tensor.type) {
    case TensorType::FLOAT32:
      raw = copy_elements<float>(bytes);
      break;
    case TensorType::FLOAT16: {
      const auto halves = copy_elements<std::uint16_t>(bytes);
      raw.resize(halves.size());
      for (std::size_t i = 0; i < halves.size(); ++i) raw[i] = half_to_float(halves[i]);
      break;
    }
    case TensorType::INT8:
    case TensorType::UINT8: {
      if (!dequantize || !tensor.quantization) {
        fail_constant(
            what, tensor,
            fmt::format("unsupported TFLite tensor type '{}'", tensor_type_name(tensor.type)));
      }
      raw.resize(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The same byte differs by type: 0xFF is -1 as INT8 and 255 as UINT8.
        raw[i] = tensor.type == TensorType::INT8
                     ? static_cast<float>(static_cast<std::int8_t>(bytes[i]))
                     : static_cast<float>(static_cast<std::uint8_t>(bytes[i]));
      }
      break;
    }
    default:
      fail_constant(
          what, tensor,
          fmt::format("unsupported TFLite tensor type '{}'", tensor_type_name(tensor.type)));
  }
  // Runs before sparse expansion, so the entries densify fills in are real zeros and not shifted
  // by a zero point.
  if (tensor.type == TensorType::INT8 || tensor.type == TensorType::UINT8) {
    raw = dequantized(tensor, raw, what);
  }
  // Sparse data holds fewer values than the shape implies, so its count is checked in densify
  // against the indices instead.
  if (tensor.sparsity) return densify(*tensor.sparsity, tensor.shape, raw, what);
  const std::size_t width = tensor.type == TensorType::FLOAT32   ? 4
                            : tensor.type == TensorType::FLOAT16 ? 2
                                                                 : 1;
  // Both tests are needed: 9 bytes for a FLOAT32 shape [2] yield the right two values but leave
  // one byte over.
  if (static_cast<std::int64_t>(raw.size()) != element_count(tensor.shape, what) ||
      bytes.size() != raw.size() * width) {
    fail_constant(
        what, tensor,
        fmt::format("{} bytes of data for shape [{}]", bytes.size(), fmt::join(tensor.shape, ",")));
  }
  return raw;
}

std::vector<std::int64_t> constant_ints(const Model& model, const Tensor& tensor,
                                        std::string_view what) {
  const auto bytes = buffer_of(model, tensor);
  std::vector<std::int64_t> values;
  if (tensor.type == TensorType::INT32) {
    const auto v = copy_elements<std::int32_t>(bytes);
    values.assign(v.begin(), v.end());
  } else if (tensor.type == TensorType::INT64) {
    values = copy_elements<std::int64_t>(bytes);
  } else {
    fail_constant(what, tensor,
                  fmt::format("unsupported TFLite tensor type '{}' for integer data",
                              tensor_type_name(tensor.type)));
  }
  const std::size_t width = tensor.type == TensorType::INT32 ? 4 : 8;
  // Sparse integer tensors are refused here with the same message as a size mismatch.
  if (tensor.sparsity || bytes.size() % width != 0 ||
      static_cast<std::int64_t>(values.size()) != element_count(tensor.shape, what)) {
    fail_constant(
        what, tensor,
        fmt::format("{} bytes of data for shape [{}]", bytes.size(), fmt::join(tensor.shape, ",")));
  }
  return values;
}

// Splits the shape into outer and block dimensions, validates the levels from outermost to
// innermost, then walks them and writes each stored value to its dense place. Places that the
// indices do not name stay 0.0.
std::vector<float> densify(const Sparsity& sparsity, std::span<const std::int32_t> shape,
                           std::span<const float> stored, std::string_view what) {
  const auto fail = [&](std::string_view cause) -> void {
    throw ValueError(fmt::format("{}: sparse TFLite tensor: {}", what, cause));
  };
  const std::size_t rank = shape.size();
  const std::size_t levels = sparsity.traversal_order.size();
  const std::size_t blocks = sparsity.block_map.size();
  if (levels != rank + blocks || sparsity.dim_metadata.size() != levels) {
    fail("traversal order, block map and dimension metadata disagree");
  }
  // The level at which each expanded dimension (original dimensions, then block dimensions) is
  // traversed.
  std::vector<int> level_of(levels, -1);
  for (std::size_t level = 0; level < levels; ++level) {
    const auto dim = sparsity.traversal_order[level];
    // With as many entries as levels, being in range and unrepeated is enough to give each
    // dimension a level, so level_of holds no -1 afterwards.
    if (dim < 0 || static_cast<std::size_t>(dim) >= levels || level_of[dim] != -1) {
      fail("traversal order is not a permutation");
    }
    level_of[dim] = static_cast<int>(level);
  }
  std::vector<std::int64_t> expanded(levels);
  for (std::size_t d = 0; d < rank; ++d) expanded[d] = shape[d];
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto original = sparsity.block_map[b];
    // Metadata is ordered by level, not by dimension, so the block's size has to be looked up
    // through level_of.
    const auto size = sparsity.dim_metadata[level_of[rank + b]].dense_size;
    if (original < 0 || static_cast<std::size_t>(original) >= rank || size <= 0 ||
        expanded[original] % size != 0) {
      fail("block map does not divide the shape");
    }
    expanded[rank + b] = size;
    // The original dimension now counts blocks: shape [8,4] with a block of 4 on dimension 0
    // expands to [2,4,4]. A further block on the same dimension divides what is left.
    expanded[original] /= size;
  }
  const auto total = element_count(shape, what);
  std::vector<float> dense(total, 0.0f);

  // Positions of each level: the number of entries the next level's segments index.
  std::int64_t positions = 1;
  for (std::size_t level = 0; level < levels; ++level) {
    const auto& meta = sparsity.dim_metadata[level];
    const auto size = expanded[sparsity.traversal_order[level]];
    if (!meta.sparse_csr) {
      if (meta.dense_size != size) fail("dense dimension size does not match the shape");
      positions *= size;
      continue;
    }
    const auto& segments = meta.array_segments;
    // Each enclosing position owns a segment from one entry to the next, hence one extra entry:
    // two rows with segments [0,2,3] hold 2 and 1 indices. The size test comes first, so front()
    // is not reached on an empty array.
    if (static_cast<std::int64_t>(segments.size()) != positions + 1 || segments.front() != 0) {
      fail("segment count does not match the enclosing dimensions");
    }
    for (std::size_t i = 1; i < segments.size(); ++i) {
      if (segments[i] < segments[i - 1]) fail("segments decrease");
    }
    // Together with the zero start and the non-decreasing order, this keeps the segments within
    // array_indices.
    if (static_cast<std::size_t>(segments.back()) > meta.array_indices.size()) {
      fail("segments past the end of the indices");
    }
    for (const auto index : meta.array_indices) {
      if (index < 0 || index >= size) fail("index outside its dimension");
    }
    positions = segments.back();
  }
  // The walk reaches one leaf per final position, so this equality keeps next_value within stored.
  if (positions != static_cast<std::int64_t>(stored.size())) {
    fail(fmt::format("{} stored values where the indices name {}", stored.size(), positions));
  }

  std::vector<std::int64_t> strides(rank, 1);
  // Row-major strides, built from the last dimension: [2,3,4] gives [12,4,1]. Ranks 0 and 1 skip
  // the loop.
  for (std::size_t d = rank; d-- > 1;) strides[d - 1] = strides[d] * shape[d];
  std::vector<std::int64_t> coordinate(levels, 0);  // per expanded dimension
  std::size_t next_value = 0;
  // A std::function, so that the lambda can call itself through the captured reference. position
  // numbers the entry within the enclosing level and selects its segment.
  const std::function<void(std::size_t, std::int64_t)> visit = [&](std::size_t level,
                                                                   std::int64_t position) {
    if (level == levels) {
      std::int64_t flat = 0;
      for (std::size_t d = 0; d < rank; ++d) {
        std::int64_t index = coordinate[d];
        for (std::size_t b = 0; b < blocks; ++b) {
          if (static_cast<std::size_t>(sparsity.block_map[b]) == d) {
            // Merges the block coordinate back into the original index: block 1 of size 4 with
            // inner coordinate 2 is 1 * 4 + 2 = 6.
            index = index * expanded[rank + b] + coordinate[rank + b];
          }
        }
        flat += index * strides[d];
      }
      // Stored values lie in traversal order, so a running counter finds the next one.
      dense[flat] = stored[next_value++];
      return;
    }
    const auto& meta = sparsity.dim_metadata[level];
    const auto dim = sparsity.traversal_order[level];
    if (!meta.sparse_csr) {
      for (std::int64_t i = 0; i < meta.dense_size; ++i) {
        coordinate[dim] = i;
        // Numbers children consecutively across parents: position 2 with dense size 3 and i = 1 is
        // 7.
        visit(level + 1, position * meta.dense_size + i);
      }
      return;
    }
    for (auto i = meta.array_segments[position]; i < meta.array_segments[position + 1]; ++i) {
      coordinate[dim] = meta.array_indices[i];
      // The index into array_indices is itself the next level's position, matching how positions
      // was counted above.
      visit(level + 1, i);
    }
  };
  // With no levels at all, the walk goes straight to the leaf and copies the single value of a
  // scalar.
  visit(0, 0);
  return dense;
}

}  // namespace quiltra::tracking::tflite
