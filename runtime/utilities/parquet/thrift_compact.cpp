/*
 * Encodes and decodes Thrift's compact protocol, where integers are variable-length and a field's
 * id is stored as the distance from the previous one. Writer and reader both keep a stack of last
 * field ids, one entry per open struct, so a nested struct starts counting from 0 and its parent
 * resumes where it stopped. The writer appends to a string and leaves it to the caller to match
 * list counts and struct ends. The reader moves one position through the buffer, and its typed
 * reads, skips and struct loop report bad input through the same failure function.
 */
#include "runtime/utilities/parquet/thrift_compact.h"

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::runtime::thrift {
namespace {

// Deeper nesting than any Parquet structure needs is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 32;

// Maps small numbers of either sign to small codes: 0, -1, 1, -2 become 0, 1, 2, 3. The right
// shift yields all ones for a negative value, which flips the bits; the left shift is done
// unsigned so that it cannot overflow.
std::uint64_t zigzag_encode(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

}  // namespace

// Seven bits per byte, lowest first, with the high bit set while more follow. 300 is written as
// 0xAC 0x02.
void CompactWriter::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_ += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out_ += static_cast<char>(value);
}

void CompactWriter::field_header(std::int16_t id, Type type) {
  const int delta = id - last_ids_.back();
  // The short form packs distance and type into one byte: an i32 field 4 after field 1 gives 0x35.
  // A distance of 0 marks the long form, so repeated, decreasing or far ids go there, with the
  // full id after the type.
  if (delta > 0 && delta <= 15) {
    out_ += static_cast<char>((delta << 4) | static_cast<int>(type));
  } else {
    out_ += static_cast<char>(type);
    varint(zigzag_encode(id));
  }
  last_ids_.back() = id;
}

void CompactWriter::i32_field(std::int16_t id, std::int32_t value) {
  field_header(id, Type::kI32);
  i32(value);
}

void CompactWriter::i64_field(std::int16_t id, std::int64_t value) {
  field_header(id, Type::kI64);
  varint(zigzag_encode(value));
}

void CompactWriter::binary_field(std::int16_t id, std::string_view value) {
  field_header(id, Type::kBinary);
  binary(value);
}

// Writes just the header; the caller must follow it with exactly `size` elements. Two i32 elements
// give 0x25. A high nibble of 15 announces a separate count, so a size of 15 already needs the
// long form.
void CompactWriter::list_field(std::int16_t id, Type element_type, std::size_t size) {
  field_header(id, Type::kList);
  if (size < 15) {
    out_ += static_cast<char>((size << 4) | static_cast<int>(element_type));
  } else {
    out_ += static_cast<char>(0xF0 | static_cast<int>(element_type));
    varint(size);
  }
}

void CompactWriter::struct_field(std::int16_t id) {
  field_header(id, Type::kStruct);
  // The parent's last id stays underneath, and the new 0 serves the nested fields until end_struct
  // removes it.
  last_ids_.push_back(0);
}

void CompactWriter::i32(std::int32_t value) { varint(zigzag_encode(value)); }

void CompactWriter::binary(std::string_view value) {
  varint(value.size());
  out_ += value;
}

// Writes no bytes, since a list element or outermost struct has no field header. It still needs
// its own id entry, which end_struct pops.
void CompactWriter::begin_struct() { last_ids_.push_back(0); }

void CompactWriter::end_struct() {
  out_ += static_cast<char>(Type::kStop);
  last_ids_.pop_back();
}

void CompactReader::fail(std::string_view problem) const {
  throw ValueError(fmt::format("damaged metadata at byte {}: {}", position_, problem));
}

std::uint8_t CompactReader::byte() {
  if (position_ >= bytes_.size()) fail("it ends early");
  return bytes_[position_++];
}

// Takes at most ten bytes (shifts 0 to 63), so a run of continuation bytes cannot loop on.
std::uint64_t CompactReader::varint() {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = byte();
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
  fail("a number is too long");
}

// Undoes zigzag_encode: for 3, the half is 1 and the low bit gives -1, and 1 xor -1 is -2.
std::int64_t CompactReader::zigzag() {
  const std::uint64_t raw = varint();
  return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
}

void CompactReader::enter() {
  // Checked before the push, so 32 levels may be open at once and the next one fails.
  if (last_ids_.size() >= kMaxDepth) fail("structures nest too deeply");
  last_ids_.push_back(0);
}

void CompactReader::leave() { last_ids_.pop_back(); }

std::optional<Field> CompactReader::next_field() {
  const std::uint8_t header = byte();
  const auto type = static_cast<Type>(header & 0x0F);
  if (type == Type::kStop) return std::nullopt;
  if (type > Type::kStruct) fail(fmt::format("unknown type code {}", header & 0x0F));
  const int delta = header >> 4;
  // Computed in 64 bits, so that an id past the 16-bit range is caught below before it is
  // narrowed. A zero distance means that the full id follows.
  std::int64_t id = last_ids_.back() + delta;
  if (delta == 0) id = zigzag();
  if (id < INT16_MIN || id > INT16_MAX) fail("a field id is out of range");
  last_ids_.back() = static_cast<std::int16_t>(id);
  return Field{static_cast<std::int16_t>(id), type};
}

void CompactReader::expect(const Field& field, Type type) const {
  if (field.type != type) {
    fail(fmt::format("field {} has type code {}, not {}", field.id, static_cast<int>(field.type),
                     static_cast<int>(type)));
  }
}

std::int32_t CompactReader::i32() {
  const std::int64_t value = zigzag();
  // Decoded at full width first, so a value that does not fit is refused and not cut down.
  if (value < INT32_MIN || value > INT32_MAX) fail("a 32-bit number is out of range");
  return static_cast<std::int32_t>(value);
}

std::string_view CompactReader::binary() {
  const std::uint64_t length = varint();
  // Compares with the bytes left instead of adding to the position, because a huge length could
  // wrap the sum. The returned view points into the input buffer and is valid only as long as that
  // buffer.
  if (length > bytes_.size() - position_) fail("a text runs past the end");
  const auto* first = reinterpret_cast<const char*>(bytes_.data() + position_);
  position_ += length;
  return {first, length};
}

std::int32_t CompactReader::i32(const Field& field) {
  expect(field, Type::kI32);
  return i32();
}

std::int64_t CompactReader::i64(const Field& field) {
  expect(field, Type::kI64);
  return zigzag();
}

std::string_view CompactReader::binary(const Field& field) {
  expect(field, Type::kBinary);
  return binary();
}

// Leaves the position at the first element; the caller must then read as many elements as the
// returned count.
std::size_t CompactReader::list(const Field& field, Type element_type) {
  expect(field, Type::kList);
  const std::uint8_t header = byte();
  if (static_cast<Type>(header & 0x0F) != element_type) fail("a list holds the wrong type");
  std::uint64_t size = header >> 4;
  if (size == 15) size = varint();
  // Every element takes at least one byte, so a larger count cannot be real.
  if (size > bytes_.size() - position_) fail("a list runs past the end");
  return size;
}

void CompactReader::skip_element(Type type) {
  // A boolean element takes a byte of its own; a boolean field's value is its type code.
  if (type == Type::kTrue || type == Type::kFalse) {
    byte();
  } else {
    skip(type);
  }
}

// Moves past a value whose field header, or enclosing list or map header, has been read already.
// Containers recurse, and the depth check in enter bounds that recursion.
void CompactReader::skip(Type type) {
  switch (type) {
    case Type::kTrue:
    case Type::kFalse:
      return;
    case Type::kByte:
      byte();
      return;
    case Type::kI16:
    case Type::kI32:
    case Type::kI64:
      varint();
      return;
    case Type::kDouble:
      if (bytes_.size() - position_ < 8) fail("it ends early");
      position_ += 8;
      return;
    case Type::kBinary:
      binary();
      return;
    case Type::kList:
    case Type::kSet: {
      const std::uint8_t header = byte();
      std::uint64_t size = header >> 4;
      if (size == 15) size = varint();
      const auto element_type = static_cast<Type>(header & 0x0F);
      if (size > bytes_.size() - position_) fail("a list runs past the end");
      enter();  // counts toward the nesting bound
      for (std::uint64_t i = 0; i < size; ++i) skip_element(element_type);
      leave();
      return;
    }
    case Type::kMap: {
      const std::uint64_t size = varint();
      // An empty map is a single zero byte with no type byte after it, so reading on would swallow
      // the next field.
      if (size == 0) return;
      if (size > bytes_.size() - position_) fail("a map runs past the end");
      const std::uint8_t types = byte();
      enter();
      for (std::uint64_t i = 0; i < size; ++i) {
        skip_element(static_cast<Type>(types >> 4));
        skip_element(static_cast<Type>(types & 0x0F));
      }
      leave();
      return;
    }
    case Type::kStruct:
      // Declining each field makes read_struct skip them one by one up to the stop byte.
      read_struct([](const Field&) { return false; });
      return;
    case Type::kStop:
      break;
  }
  // Reached for a stop code and for element codes above kStruct, which match no case; list and map
  // headers can carry such codes.
  fail(fmt::format("cannot skip a value of type code {}", static_cast<int>(type)));
}

}  // namespace quiltra::runtime::thrift
