#pragma once
// The values of a TFLite model's constant tensors as dense float32 or int64 arrays: float16
// widened, int8/uint8 dequantized with their scales, sparse tensors (TFLite's sparsity format:
// traversal order, block map, DENSE/SPARSE_CSR dimensions) expanded. A constant whose storage does
// not match its shape is a ValueError naming the model and the tensor.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tracking/detectors/mediapipe/tflite/tflite_model.h"

namespace quiltra::tracking::tflite {

float half_to_float(std::uint16_t half);

// The element count of a shape (negative or overflowing dimensions are a ValueError).
std::int64_t element_count(std::span<const std::int32_t> shape, std::string_view what);

// The tensor's data as float32 in its (dense, row-major) shape. Sparse tensors are expanded;
// quantized integers are dequantized only when `dequantize` is set.
std::vector<float> constant_floats(const Model& model, const Tensor& tensor, bool dequantize,
                                   std::string_view what);

// Integer data (INT32 or INT64) of a dense tensor.
std::vector<std::int64_t> constant_ints(const Model& model, const Tensor& tensor,
                                        std::string_view what);

// Expands stored values of a sparse tensor into its dense shape.
std::vector<float> densify(const Sparsity& sparsity, std::span<const std::int32_t> shape,
                           std::span<const float> stored, std::string_view what);

}  // namespace quiltra::tracking::tflite
