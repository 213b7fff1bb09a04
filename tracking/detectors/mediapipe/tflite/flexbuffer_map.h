#pragma once
// The custom-operator options of a TFLite model: a FlexBuffers map whose values are numbers or
// (nested) vectors of numbers, read with every offset and length checked against the bytes. Other
// value kinds are skipped; a damaged buffer is a ValueError naming `what`.

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::tracking::tflite {

// Each key's numbers: a scalar is one number, a vector its elements flattened in order.
using FlexNumbers = std::map<std::string, std::vector<double>, std::less<>>;

FlexNumbers read_flex_map(std::span<const std::byte> bytes, std::string_view what);

}  // namespace quiltra::tracking::tflite
