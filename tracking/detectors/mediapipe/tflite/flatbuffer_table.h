#pragma once
// Bounded reading of a FlatBuffers file (little-endian): every offset, vtable, vector length and
// string is checked against the file before it is read. A fault is a ValueError
// "<what>: damaged TFLite model (<cause>)". Tables and vectors are views into the caller's bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::tracking::tflite {

// The file and the name used in errors; tables refer to it, so it outlives them.
class FlatFile {
 public:
  FlatFile(std::span<const std::byte> bytes, std::string_view what) : bytes_(bytes), what_(what) {}

  std::size_t size() const { return bytes_.size(); }
  std::span<const std::byte> bytes() const { return bytes_; }
  const std::string& what() const { return what_; }

  // Throws the damaged-model ValueError.
  [[noreturn]] void fail(std::string_view cause) const;

  // `count` bytes at `offset` lie inside the file, or fail naming "<context> <part>".
  void require(std::uint64_t offset, std::uint64_t count, std::string_view context,
               std::string_view part = {}) const;

  template <typename T>
  T read(std::uint64_t offset, std::string_view context, std::string_view part = {}) const {
    require(offset, sizeof(T), context, part);
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

 private:
  std::span<const std::byte> bytes_;
  std::string what_;
};

// A vector of scalars or of offsets, length checked.
struct FlatVector {
  const FlatFile* file = nullptr;
  std::uint64_t start = 0;  // first element
  std::uint32_t length = 0;
  std::size_t element_size = 0;

  std::span<const std::byte> bytes() const {
    return file ? file->bytes().subspan(start, std::size_t{length} * element_size)
                : std::span<const std::byte>{};
  }
  template <typename T>
  std::vector<T> values() const {
    std::vector<T> out(length);
    if (length) std::memcpy(out.data(), file->bytes().data() + start, length * sizeof(T));
    return out;
  }
};

class FlatTable {
 public:
  FlatTable() = default;
  // The table at `position`, with its vtable checked.
  FlatTable(const FlatFile& file, std::uint64_t position, std::string_view context);

  bool valid() const { return file_ != nullptr; }
  bool has(int field) const { return field_position(field, 0).has_value(); }

  template <typename T>
  T scalar(int field, T fallback) const {
    const auto at = field_position(field, sizeof(T));
    return at ? file_->read<T>(*at, context_) : fallback;
  }
  // The table, vector or string a field refers to; none when the field is absent.
  std::optional<FlatTable> table(int field) const;
  std::optional<FlatVector> vector(int field, std::size_t element_size) const;
  std::string string(int field) const;
  // Element `index` of a vector of tables.
  FlatTable table_at(const FlatVector& vector, std::uint32_t index) const;

  template <typename T>
  std::vector<T> scalars(int field) const {
    const auto v = vector(field, sizeof(T));
    return v ? v->values<T>() : std::vector<T>{};
  }

 private:
  std::optional<std::uint64_t> field_position(int field, std::size_t size) const;
  std::uint64_t follow(std::uint64_t at) const;  // the target of the offset stored at `at`

  const FlatFile* file_ = nullptr;
  std::uint64_t position_ = 0;
  std::uint64_t vtable_ = 0;
  std::uint16_t vtable_size_ = 0;
  std::uint16_t inline_size_ = 0;
  std::string context_;
};

}  // namespace quiltra::tracking::tflite
