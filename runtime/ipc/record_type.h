#pragma once
// Fixed-size record layouts (named scalar fields with optional fixed array shapes at fixed offsets,
// native byte order) and owned arrays of such records. Records are what shared-memory elements and
// rings hold; a layout travels between processes as JSON and is rebuilt exactly.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::runtime {

enum class ScalarType : std::uint8_t {
  BOOL,
  INT8,
  UINT8,
  INT16,
  UINT16,
  INT32,
  UINT32,
  INT64,
  UINT64,
  FLOAT32,
  FLOAT64,
};

std::size_t scalar_size(ScalarType type);
// numpy's type code of the scalar ("<i8", "u1", "?", "<f4", ...).
std::string scalar_code(ScalarType type);
ScalarType scalar_from_code(std::string_view code);

template <class T>
constexpr ScalarType scalar_type_of();

struct RecordField {
  std::string name;
  ScalarType type = ScalarType::INT64;
  std::vector<std::size_t> shape;  // empty: one scalar
  std::size_t offset = 0;

  std::size_t count() const;  // scalars in the field
  std::size_t size() const { return count() * scalar_size(type); }
  bool operator==(const RecordField&) const = default;
};

class RecordType {
 public:
  RecordType() = default;
  // Fields laid out one after another without padding, in the given order (offsets ignored).
  static RecordType packed(std::vector<RecordField> fields);
  // Fields at their given offsets; fields must lie inside itemsize and must not overlap.
  RecordType(std::vector<RecordField> fields, std::size_t itemsize);

  const std::vector<RecordField>& fields() const { return fields_; }
  std::size_t itemsize() const { return itemsize_; }
  const RecordField& field(std::string_view name) const;  // KeyError when missing
  bool has_field(std::string_view name) const;

  // numpy's printed form: "[('value', '<i8')]", or the dict form when the layout is not packed.
  std::string description() const;

  bool operator==(const RecordType&) const = default;

  friend void to_json(nlohmann::ordered_json& j, const RecordType& type);
  friend void from_json(const nlohmann::ordered_json& j, RecordType& type);

 private:
  std::vector<RecordField> fields_;
  std::size_t itemsize_ = 0;
};

// Python's printing of a shape tuple: "(3,)", "(2, 3)", "()".
std::string shape_description(std::span<const std::size_t> shape);

// An owned, contiguous array of records. An empty shape is a single record without dimensions.
class RecordArray {
 public:
  RecordArray() = default;
  RecordArray(RecordType dtype, std::vector<std::size_t> shape);
  // One record without dimensions, zero-filled.
  static RecordArray single(RecordType dtype) { return RecordArray(std::move(dtype), {}); }

  const RecordType& dtype() const { return dtype_; }
  const std::vector<std::size_t>& shape() const { return shape_; }
  std::size_t record_count() const;
  std::span<std::byte> bytes() { return bytes_; }
  std::span<const std::byte> bytes() const { return bytes_; }
  std::span<std::byte> record_bytes(std::size_t record);
  std::span<const std::byte> record_bytes(std::size_t record) const;

  // Reshapes to hold `shape` records of `dtype`, reusing the storage when the size allows.
  void reset(const RecordType& dtype, std::vector<std::size_t> shape);

  std::span<std::byte> field_bytes(std::string_view field, std::size_t record = 0);
  std::span<const std::byte> field_bytes(std::string_view field, std::size_t record = 0) const;

  template <class T>
  T get(std::string_view field, std::size_t record = 0, std::size_t element = 0) const {
    auto bytes = typed_field(field, record, element, scalar_type_of<T>());
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }
  template <class T>
  void set(std::string_view field, T value, std::size_t record = 0, std::size_t element = 0) {
    auto bytes = typed_field(field, record, element, scalar_type_of<T>());
    std::memcpy(const_cast<std::byte*>(bytes.data()), &value, sizeof(T));
  }

 private:
  std::span<const std::byte> typed_field(std::string_view field, std::size_t record,
                                         std::size_t element, ScalarType type) const;

  RecordType dtype_;
  std::vector<std::size_t> shape_;
  std::vector<std::byte> bytes_;
};

template <class T>
constexpr ScalarType scalar_type_of() {
  if constexpr (std::is_same_v<T, bool>)
    return ScalarType::BOOL;
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return ScalarType::INT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return ScalarType::UINT8;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return ScalarType::INT16;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return ScalarType::UINT16;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return ScalarType::INT32;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return ScalarType::UINT32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return ScalarType::INT64;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return ScalarType::UINT64;
  else if constexpr (std::is_same_v<T, float>)
    return ScalarType::FLOAT32;
  else if constexpr (std::is_same_v<T, double>)
    return ScalarType::FLOAT64;
  else
    static_assert(sizeof(T) == 0, "not a record scalar type");
}

}  // namespace quiltra::runtime
