#pragma once
// Definition levels of flat optional columns (0 = null, 1 = present) in Parquet's RLE/bit-packed
// hybrid encoding with bit width 1, without the 4-byte length prefix.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quiltra::runtime {

// Appends the encoding of `levels` (each 0 or 1) to `out`.
void encode_definition_levels(std::span<const std::uint8_t> levels, std::string& out);

// Decodes `count` levels from `bytes` into `levels` (replacing its contents). Input that ends early
// or holds a level above 1 is a ValueError.
void decode_definition_levels(std::span<const std::uint8_t> bytes, std::size_t count,
                              std::vector<std::uint8_t>& levels);

}  // namespace quiltra::runtime
