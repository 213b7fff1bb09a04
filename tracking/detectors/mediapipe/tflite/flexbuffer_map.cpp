/*
 * Decodes a FlexBuffers map from its end towards its start, since the root's type and width are
 * the last two bytes and stored offsets count backwards. map() finds the value and key arrays,
 * then calls numbers() for each entry, which recurses through vectors and appends to one flat
 * list. A packed type byte carries the type in its upper six bits and a width exponent in the
 * lower two. One FlexReader serves one map() call, because the visit count is never reset.
 */
#include "tracking/detectors/mediapipe/tflite/flexbuffer_map.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "runtime/errors.h"

namespace quiltra::tracking::tflite {

namespace {

// FlexBuffers value types.
enum FlexType : std::uint8_t {
  // The numbering is relied on by range tests and arithmetic in numbers(): the typed vectors
  // follow the scalar order, so FLEX_VECTOR_FLOAT gives 13 - 11 + 1 = 3, FLEX_FLOAT.
  FLEX_INT = 1,
  FLEX_UINT = 2,
  FLEX_FLOAT = 3,
  FLEX_KEY = 4,
  FLEX_INDIRECT_INT = 6,
  FLEX_INDIRECT_UINT = 7,
  FLEX_INDIRECT_FLOAT = 8,
  FLEX_MAP = 9,
  FLEX_VECTOR = 10,
  FLEX_VECTOR_INT = 11,
  FLEX_VECTOR_UINT = 12,
  FLEX_VECTOR_FLOAT = 13,
  FLEX_VECTOR_KEY = 14,
  FLEX_VECTOR_INT2 = 16,
  FLEX_VECTOR_FLOAT4 = 24,
  FLEX_BOOL = 26,
  FLEX_VECTOR_BOOL = 36,
};

constexpr int kFlexMaxDepth = 8;

class FlexReader {
 public:
  FlexReader(std::span<const std::byte> bytes, std::string_view what)
      : bytes_(bytes), what_(what) {}

  [[noreturn]] void fail(std::string_view cause) const {
    throw ValueError(fmt::format("{}: damaged custom operator options ({})", what_, cause));
  }

  void require(std::uint64_t at, std::uint64_t count) const {
    if (at > bytes_.size() || count > bytes_.size() - at) fail("read past the end");
  }

  std::uint64_t read_uint(std::uint64_t at, std::size_t width) const {
    // The width is checked before the copy because value has room for eight bytes at most.
    check_width(width);
    require(at, width);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes_.data() + at, width);  // little-endian
    return value;
  }

  std::int64_t read_int(std::uint64_t at, std::size_t width) const {
    const std::uint64_t raw = read_uint(at, width);
    const int shift = 64 - 8 * static_cast<int>(width);
    // Moves the value's top bit to bit 63 and shifts back arithmetically to extend the sign: the
    // single byte 0xFE is shifted by 56 and comes back as -2.
    return static_cast<std::int64_t>(raw << shift) >> shift;
  }

  double read_float(std::uint64_t at, std::size_t width) const {
    if (width == 4) {
      const auto bits = static_cast<std::uint32_t>(read_uint(at, 4));
      float value;
      std::memcpy(&value, &bits, 4);
      return value;
    }
    if (width != 8) fail("float of an unusual width");
    const auto bits = read_uint(at, 8);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
  }

  // The position a stored offset at `at` (of `width` bytes) points back to.
  std::uint64_t target(std::uint64_t at, std::size_t width) const {
    const auto offset = read_uint(at, width);
    // An offset equal to at is accepted and leads to position 0; a larger one would wrap the
    // unsigned subtraction.
    if (offset > at) fail("offset before the start");
    return at - offset;
  }

  std::string key(std::uint64_t at) const {
    require(at, 1);
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + at);
    // The search is limited to the bytes that remain, so a missing zero byte is reported instead
    // of being looked for beyond the buffer.
    const auto* end = static_cast<const char*>(std::memchr(start, 0, bytes_.size() - at));
    if (!end) fail("key without terminator");
    return {start, end};
  }

  // Appends the numbers of the value stored at `at` (`parent` bytes wide, of `packed` type).
  void numbers(std::uint64_t at, std::size_t parent, std::uint8_t packed, std::vector<double>& out,
               int depth) const {
    // Map values start at depth 0, so a number may sit inside at most eight nested vectors.
    if (depth > kFlexMaxDepth) fail("vectors nested too deep");
    // Shared sub-vectors could make the walk exponential: every value read costs a byte.
    if (++visits_ > bytes_.size()) fail("more values than bytes");
    const auto type = static_cast<std::uint8_t>(packed >> 2);
    // parent is the width of the slot at hand, child the width of the data it refers to. Packed 42
    // is type 10, an untyped vector, with 1 << 2 = 4-byte elements.
    const std::size_t child = std::size_t{1} << (packed & 3);
    switch (type) {
      case FLEX_INT:
        out.push_back(static_cast<double>(read_int(at, parent)));
        return;
      case FLEX_UINT:
      case FLEX_BOOL:
        out.push_back(static_cast<double>(read_uint(at, parent)));
        return;
      case FLEX_FLOAT:
        out.push_back(read_float(at, parent));
        return;
      case FLEX_INDIRECT_INT:
        // The slot holds a parent-wide offset, while the number it leads to is child bytes wide.
        out.push_back(static_cast<double>(read_int(target(at, parent), child)));
        return;
      case FLEX_INDIRECT_UINT:
        out.push_back(static_cast<double>(read_uint(target(at, parent), child)));
        return;
      case FLEX_INDIRECT_FLOAT:
        out.push_back(read_float(target(at, parent), child));
        return;
      default:
        break;
    }
    const bool untyped = type == FLEX_VECTOR;
    const bool typed =
        (type >= FLEX_VECTOR_INT && type <= FLEX_VECTOR_FLOAT) || type == FLEX_VECTOR_BOOL;
    const bool fixed = type >= FLEX_VECTOR_INT2 && type <= FLEX_VECTOR_FLOAT4;
    if (!untyped && !typed && !fixed) return;  // strings, maps, blobs: not numbers
    const std::uint64_t start = target(at, parent);
    std::uint64_t size;
    std::uint8_t element_type;
    if (fixed) {
      // Fixed vectors store no length; it follows from the type, with three element types per
      // length. Type 21 gives 5 / 3 + 2 = 3 elements of type 5 % 3 + 1 = 3, so three floats.
      size = (type - FLEX_VECTOR_INT2) / 3 + 2;
      element_type = static_cast<std::uint8_t>((type - FLEX_VECTOR_INT2) % 3 + FLEX_INT);
    } else {
      // The element count occupies the child bytes just before the first element, so start must
      // leave room for it.
      if (start < child) fail("vector size before the start");
      size = read_uint(start - child, child);
      element_type = type == FLEX_VECTOR_BOOL ? FLEX_BOOL
                     : untyped                ? 0
                               : static_cast<std::uint8_t>(type - FLEX_VECTOR_INT + FLEX_INT);
    }
    require(start, size * child + (untyped ? size : 0));
    for (std::uint64_t i = 0; i < size; ++i) {
      // Type bytes of an untyped vector follow its elements: four 2-byte elements at 40 have
      // theirs at 48 to 51. Typed elements are plain scalars read at the parent width, so their
      // width bits can stay zero.
      const std::uint8_t element_packed =
          untyped ? static_cast<std::uint8_t>(bytes_[start + size * child + i])
                  : static_cast<std::uint8_t>(element_type << 2);
      numbers(start + i * child, child, element_packed, out, depth + 1);
    }
  }

  FlexNumbers map() const {
    if (bytes_.size() < 3) fail("too short");
    const std::size_t root_width = static_cast<std::size_t>(bytes_[bytes_.size() - 1]);
    const auto root_packed = static_cast<std::uint8_t>(bytes_[bytes_.size() - 2]);
    check_width(root_width);
    if (bytes_.size() < 2 + root_width) fail("too short");
    // The root slot lies just before the two trailing bytes: in a 20-byte buffer with root width
    // 1, it is byte 17.
    const std::uint64_t root = bytes_.size() - 2 - root_width;
    if ((root_packed >> 2) != FLEX_MAP) fail("options are not a map");
    const std::size_t width = std::size_t{1} << (root_packed & 3);
    const std::uint64_t values = target(root, root_width);
    // Three fields precede the values: the offset to the keys, the key width and the entry count.
    // With values at 30 and width 2 they are at 24, 26 and 28.
    if (values < 3 * width) fail("map header before the start");
    const std::uint64_t size = read_uint(values - width, width);
    const std::size_t key_width = read_uint(values - 2 * width, width);
    check_width(key_width);
    const std::uint64_t keys = target(values - 3 * width, width);
    require(values, size * width + size);
    require(keys, size * key_width);
    FlexNumbers result;
    for (std::uint64_t i = 0; i < size; ++i) {
      std::vector<double> out;
      numbers(values + i * width, width,
              static_cast<std::uint8_t>(bytes_[values + size * width + i]), out, 0);
      // A value of a skipped kind still gets its key, with an empty list; a repeated key keeps its
      // last value.
      result[key(target(keys + i * key_width, key_width))] = std::move(out);
    }
    return result;
  }

 private:
  void check_width(std::size_t width) const {
    if (width != 1 && width != 2 && width != 4 && width != 8) fail("unusual byte width");
  }

  std::span<const std::byte> bytes_;
  std::string_view what_;
  // Mutable because the const numbers() counts in it; the count runs across all entries of the
  // map.
  mutable std::size_t visits_ = 0;
};

}  // namespace

FlexNumbers read_flex_map(std::span<const std::byte> bytes, std::string_view what) {
  return FlexReader(bytes, what).map();
}

}  // namespace quiltra::tracking::tflite
