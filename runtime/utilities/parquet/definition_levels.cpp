/*
 * Packs a column's null flags into alternating runs and unpacks them again. Each run starts with a
 * varint header whose lowest bit tells the kind: 0 for one level repeated, 1 for bit-packed groups
 * of eight. The encoder picks the kind by looking ahead with run_length, and the decoder stops
 * once it has the count its caller asks for, because padding in the last group cannot be told from
 * real levels.
 */
#include "runtime/utilities/parquet/definition_levels.h"

#include <algorithm>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

// Runs at least this long are stored as one repeated value; shorter ones go into bit-packed
// groups of eight levels.
constexpr std::size_t kMinRepeatedRun = 8;

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
void append_varint(std::uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

std::size_t run_length(std::span<const std::uint8_t> levels, std::size_t begin) {
  std::size_t end = begin + 1;
  while (end < levels.size() && levels[end] == levels[begin]) ++end;
  return end - begin;
}

}  // namespace

void encode_definition_levels(std::span<const std::uint8_t> levels, std::string& out) {
  std::size_t i = 0;
  while (i < levels.size()) {
    const std::size_t run = run_length(levels, i);
    // A run that reaches the end is stored as repeated even when short, which needs no padding.
    // For 1000 present rows the header is 2000, so the output is D0 0F 01.
    if (run >= kMinRepeatedRun || i + run == levels.size()) {
      append_varint(run << 1, out);
      out += static_cast<char>(levels[i]);
      i += run;
      continue;
    }
    // Bit-packed groups until a long run starts; only the last group of all may be padded.
    const std::size_t header_at = out.size();
    std::size_t groups = 0;
    do {
      std::uint8_t packed = 0;
      for (std::size_t bit = 0; bit < 8 && i + bit < levels.size(); ++bit) {
        // The first level goes into the lowest bit.
        packed |= static_cast<std::uint8_t>((levels[i + bit] & 1) << bit);
      }
      out += static_cast<char>(packed);
      ++groups;
      // Steps by whole groups, so a long run is noticed at a group boundary. A 0 followed by nine
      // 1s becomes two groups, FE and 03, with header 05.
      i += 8;
    } while (i < levels.size() && run_length(levels, i) < kMinRepeatedRun);
    std::string header;
    append_varint((groups << 1) | 1, header);
    // The header goes in afterwards because the group count is known only now, and from 64 groups
    // on it takes more than one byte.
    out.insert(header_at, header);
  }
}

void decode_definition_levels(std::span<const std::uint8_t> bytes, std::size_t count,
                              std::vector<std::uint8_t>& levels) {
  levels.clear();
  std::size_t position = 0;
  const auto next_byte = [&]() -> std::uint8_t {
    if (position >= bytes.size()) throw ValueError("the definition levels end early");
    return bytes[position++];
  };
  while (levels.size() < count) {
    std::uint64_t header = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 35) throw ValueError("the definition levels hold a malformed run header");
      const std::uint8_t b = next_byte();
      header |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    const std::size_t wanted = count - levels.size();
    if (header & 1) {
      const std::uint64_t groups = header >> 1;
      // A group takes one byte at this bit width. Checking before the multiplication also keeps
      // groups * 8 from overflowing.
      if (groups > bytes.size() - position) throw ValueError("the definition levels end early");
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(groups * 8, wanted));
      for (std::size_t k = 0; k < take; ++k) {
        levels.push_back((bytes[position + k / 8] >> (k % 8)) & 1);
      }
      position += groups;
    } else {
      const std::uint8_t level = next_byte();
      if (level > 1) throw ValueError("a definition level is above 1 in a flat column");
      // Capping at the wanted count keeps a huge run length from growing the vector past what the
      // caller asked for.
      levels.insert(levels.end(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(header >> 1, wanted)), level);
    }
  }
}

}  // namespace quiltra::runtime
