#pragma once
// Thrift's compact protocol, the encoding of Parquet's file footer and page headers: just the
// field kinds those structures use. The reader treats its input as untrusted: every length and
// count is checked against the bytes that remain, nesting is bounded, and any malformed input is a
// ValueError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::runtime::thrift {

// The compact protocol's type codes (field headers and list headers).
enum class Type : std::uint8_t {
  kStop = 0,
  kTrue = 1,  // a boolean field holding true; the boolean type in lists
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// Appends compact-protocol bytes to `out`. Structs nest: begin a struct field (or list element)
// with begin_struct, close it with end_struct.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void i32_field(std::int16_t id, std::int32_t value);
  void i64_field(std::int16_t id, std::int64_t value);
  void binary_field(std::int16_t id, std::string_view value);
  void list_field(std::int16_t id, Type element_type, std::size_t size);
  void struct_field(std::int16_t id);  // then the fields, then end_struct()

  // List elements.
  void i32(std::int32_t value);
  void binary(std::string_view value);
  void begin_struct();  // a struct as a list element (or the outermost struct)
  void end_struct();    // writes the stop and returns to the enclosing struct

 private:
  void field_header(std::int16_t id, Type type);
  void varint(std::uint64_t value);

  std::string& out_;
  std::vector<std::int16_t> last_ids_{0};
};

struct Field {
  std::int16_t id;
  Type type;
};

// Reads compact-protocol bytes from the front of a buffer.
class CompactReader {
 public:
  explicit CompactReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Calls `on_field(field)` for each field of the struct that starts here. `on_field` reads the
  // field's value with the typed readers below and returns true, or returns false to skip it.
  template <class OnField>
  void read_struct(OnField&& on_field) {
    enter();
    while (const auto field = next_field()) {
      if (!on_field(*field)) skip(field->type);
    }
    leave();
  }

  // Values of a field, checking that the field has the expected type.
  std::int32_t i32(const Field& field);
  std::int64_t i64(const Field& field);
  std::string_view binary(const Field& field);
  // The element count of a list field whose elements have `element_type`.
  std::size_t list(const Field& field, Type element_type);

  // List elements.
  std::int32_t i32();
  std::string_view binary();

  std::size_t position() const { return position_; }

 private:
  std::optional<Field> next_field();
  void enter();
  void leave();
  void skip(Type type);
  void skip_element(Type type);  // a list or map element
  void expect(const Field& field, Type type) const;
  std::uint8_t byte();
  std::uint64_t varint();
  std::int64_t zigzag();
  [[noreturn]] void fail(std::string_view problem) const;

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::vector<std::int16_t> last_ids_;
};

}  // namespace quiltra::runtime::thrift
