/*
 * Describes fixed-size records made of named scalar or array fields, and stores arrays of such
 * records as one block of bytes. A RecordType is checked when it is constructed, also when it
 * comes from JSON, so the byte arithmetic of RecordArray can rely on fields that stay inside the
 * record. Access narrows step by step: the record's bytes, then the field's within them, then one
 * element's. Text descriptions and JSON both use the scalar codes of one table.
 */
#include "runtime/ipc/record_type.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

struct ScalarInfo {
  ScalarType type;
  std::size_t size;
  const char* code;
};

// info uses the enum value as the index, so the rows must stand in the order of ScalarType's
// values. The codes are NumPy's, with "<" for little-endian. scalar_from_code compares the whole
// text, so "i4" without the "<" is refused.
constexpr std::array<ScalarInfo, 11> SCALARS{{
    {ScalarType::BOOL, 1, "?"},
    {ScalarType::INT8, 1, "i1"},
    {ScalarType::UINT8, 1, "u1"},
    {ScalarType::INT16, 2, "<i2"},
    {ScalarType::UINT16, 2, "<u2"},
    {ScalarType::INT32, 4, "<i4"},
    {ScalarType::UINT32, 4, "<u4"},
    {ScalarType::INT64, 8, "<i8"},
    {ScalarType::UINT64, 8, "<u8"},
    {ScalarType::FLOAT32, 4, "<f4"},
    {ScalarType::FLOAT64, 8, "<f8"},
}};

const ScalarInfo& info(ScalarType type) { return SCALARS.at(static_cast<std::size_t>(type)); }

// An empty shape gives 1, which makes a scalar field one element; a zero in the shape gives 0.
std::size_t product(std::span<const std::size_t> shape) {
  return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
}

std::string single_quoted(std::string_view text) { return fmt::format("'{}'", text); }

}  // namespace

std::size_t scalar_size(ScalarType type) { return info(type).size; }
std::string scalar_code(ScalarType type) { return info(type).code; }

ScalarType scalar_from_code(std::string_view code) {
  for (const auto& s : SCALARS) {
    if (code == s.code) return s.type;
  }
  throw ValueError(fmt::format("Unknown record field type '{}'", code));
}

std::size_t RecordField::count() const { return product(shape); }

// Overwrites whatever offsets the fields came with and leaves no alignment gaps: fields of 2, 3
// and 8 bytes get the offsets 0, 2 and 5, and the record size is 13.
RecordType RecordType::packed(std::vector<RecordField> fields) {
  std::size_t offset = 0;
  for (auto& field : fields) {
    field.offset = offset;
    offset += field.size();
  }
  return RecordType(std::move(fields), offset);
}

// Compares each pair of fields once. Gaps between fields and spare bytes at the end are allowed;
// equal names, overlaps and fields that reach past the end are not.
RecordType::RecordType(std::vector<RecordField> fields, std::size_t itemsize)
    : fields_(std::move(fields)), itemsize_(itemsize) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto& a = fields_[i];
    if (a.offset + a.size() > itemsize_) {
      throw ValueError(
          fmt::format("Field '{}' lies outside the record size {}", a.name, itemsize_));
    }
    for (std::size_t j = 0; j < i; ++j) {
      const auto& b = fields_[j];
      if (a.name == b.name) throw ValueError(fmt::format("Duplicate field name '{}'", a.name));
      // Touching fields are disjoint: with b at 0 and 4 bytes long, a may start at 4, but if b had
      // 6 bytes the two would overlap.
      bool disjoint = a.offset + a.size() <= b.offset || b.offset + b.size() <= a.offset;
      // A field of size 0 covers no bytes, so it may lie at an offset inside another field.
      if (!disjoint && a.size() > 0 && b.size() > 0) {
        throw ValueError(fmt::format("Fields '{}' and '{}' overlap", b.name, a.name));
      }
    }
  }
}

const RecordField& RecordType::field(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return f;
  }
  throw KeyError(fmt::format("no field of name {}", name));
}

bool RecordType::has_field(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.name == name; });
}

// Written like a Python tuple, where a single dimension needs the trailing comma: (3,), (2, 3),
// and () for an empty shape.
std::string shape_description(std::span<const std::size_t> shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

std::string RecordType::description() const {
  // The short list form shows no offsets, so it is used only when packing the same fields again
  // gives an equal type. Other layouts, such as one with a gap, take the longer form below, which
  // names offsets and record size.
  if (*this == packed(fields_)) {
    std::vector<std::string> parts;
    for (const auto& f : fields_) {
      if (f.shape.empty()) {
        parts.push_back(
            fmt::format("({}, {})", single_quoted(f.name), single_quoted(scalar_code(f.type))));
      } else {
        parts.push_back(fmt::format("({}, {}, {})", single_quoted(f.name),
                                    single_quoted(scalar_code(f.type)),
                                    shape_description(f.shape)));
      }
    }
    return fmt::format("[{}]", fmt::join(parts, ", "));
  }
  std::vector<std::string> names, formats, offsets;
  for (const auto& f : fields_) {
    names.push_back(single_quoted(f.name));
    // Shape and code share one string here: three "<f4" values become '(3,)<f4'.
    formats.push_back(
        f.shape.empty()
            ? single_quoted(scalar_code(f.type))
            : single_quoted(fmt::format("{}{}", shape_description(f.shape), scalar_code(f.type))));
    offsets.push_back(std::to_string(f.offset));
  }
  return fmt::format("{{'names': [{}], 'formats': [{}], 'offsets': [{}], 'itemsize': {}}}",
                     fmt::join(names, ", "), fmt::join(formats, ", "), fmt::join(offsets, ", "),
                     itemsize_);
}

void to_json(nlohmann::ordered_json& j, const RecordType& type) {
  auto fields = nlohmann::ordered_json::array();
  for (const auto& f : type.fields_) {
    fields.push_back({{"name", f.name},
                      {"type", scalar_code(f.type)},
                      {"shape", f.shape},
                      {"offset", f.offset}});
  }
  j = {{"fields", std::move(fields)}, {"itemsize", type.itemsize_}};
}

void from_json(const nlohmann::ordered_json& j, RecordType& type) {
  std::vector<RecordField> fields;
  for (const auto& f : j.at("fields")) {
    fields.push_back(
        {f.at("name").get<std::string>(), scalar_from_code(f.at("type").get<std::string>()),
         f.at("shape").get<std::vector<std::size_t>>(), f.at("offset").get<std::size_t>()});
  }
  // Offsets and size are taken as received, not computed anew, and the constructor throws
  // ValueError if they do not fit together.
  type = RecordType(std::move(fields), j.at("itemsize").get<std::size_t>());
}

RecordArray::RecordArray(RecordType dtype, std::vector<std::size_t> shape)
    : dtype_(std::move(dtype)), shape_(std::move(shape)) {
  bytes_.resize(record_count() * dtype_.itemsize());
}

std::size_t RecordArray::record_count() const { return product(shape_); }

// Lets one array be reused for other contents. The type is copied only when it differs, and
// nothing here clears the storage, so bytes of earlier records can remain until they are
// overwritten.
void RecordArray::reset(const RecordType& dtype, std::vector<std::size_t> shape) {
  if (!(dtype_ == dtype)) dtype_ = dtype;
  shape_ = std::move(shape);
  bytes_.resize(record_count() * dtype_.itemsize());
}

std::span<std::byte> RecordArray::record_bytes(std::size_t record) {
  // Checked here because subspan itself checks nothing. With records of 13 bytes, record 2 covers
  // bytes 26 to 38.
  if (record >= record_count()) throw IndexError(fmt::format("record {} out of range", record));
  return std::span(bytes_).subspan(record * dtype_.itemsize(), dtype_.itemsize());
}

std::span<const std::byte> RecordArray::record_bytes(std::size_t record) const {
  // Casting const away is harmless here: the other overload changes no member, and the result is
  // handed out as const bytes.
  return const_cast<RecordArray*>(this)->record_bytes(record);
}

std::span<std::byte> RecordArray::field_bytes(std::string_view name, std::size_t record) {
  const auto& f = dtype_.field(name);
  return record_bytes(record).subspan(f.offset, f.size());
}

std::span<const std::byte> RecordArray::field_bytes(std::string_view name,
                                                    std::size_t record) const {
  return const_cast<RecordArray*>(this)->field_bytes(name, record);
}

// The element is a flat index over the whole shape, so a field of shape (2, 3) takes 0 to 5. The
// type must match exactly; no conversion is made. For a 4-byte type, element 2 is bytes 8 to 11 of
// the field. The record number is checked last, inside field_bytes.
std::span<const std::byte> RecordArray::typed_field(std::string_view name, std::size_t record,
                                                    std::size_t element, ScalarType type) const {
  const auto& f = dtype_.field(name);
  if (f.type != type) {
    throw TypeError(
        fmt::format("Field '{}' holds {}, not {}", name, scalar_code(f.type), scalar_code(type)));
  }
  if (element >= f.count()) throw IndexError(fmt::format("element {} out of range", element));
  return field_bytes(name, record).subspan(element * scalar_size(type), scalar_size(type));
}

}  // namespace quiltra::runtime
