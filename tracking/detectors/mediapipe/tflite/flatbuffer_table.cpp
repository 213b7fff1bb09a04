/*
 * Resolves FlatBuffers field numbers to file positions and follows the offsets stored there. The
 * FlatTable constructor validates the vtable and the inline area and keeps their sizes;
 * field_position depends on those sizes for later lookups. References then pass through follow,
 * which yields the position of a child table or of a vector's length. Errors leave through
 * FlatFile::fail, with the context given to the root table handed down to child tables.
 */
#include "tracking/detectors/mediapipe/tflite/flatbuffer_table.h"

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::tracking::tflite {

void FlatFile::fail(std::string_view cause) const {
  throw ValueError(fmt::format("{}: damaged TFLite model ({})", what_, cause));
}

void FlatFile::require(std::uint64_t offset, std::uint64_t count, std::string_view context,
                       std::string_view part) const {
  // The subtraction cannot wrap because the first test has already bounded offset, whereas offset
  // + count could overflow. With 10 bytes, offset 8 and count 3, 3 > 2 fails.
  if (offset > bytes_.size() || count > bytes_.size() - offset) {
    fail(fmt::format("{}{}{}: {} bytes at offset {} past the end of the {}-byte file", context,
                     part.empty() ? "" : " ", part, count, offset, bytes_.size()));
  }
}

FlatTable::FlatTable(const FlatFile& file, std::uint64_t position, std::string_view context)
    : file_(&file), position_(position), context_(context) {
  const auto relative = file.read<std::int32_t>(position, context_, "table");
  // The stored distance is signed and subtracted, so a vtable may lie on either side: position 100
  // with 20 gives 80, with -20 gives 120.
  const std::int64_t vtable = static_cast<std::int64_t>(position) - relative;
  if (vtable < 0 || static_cast<std::uint64_t>(vtable) >= file.size()) {
    file.fail(fmt::format("{}: vtable offset {} outside the file", context_, vtable));
  }
  vtable_ = static_cast<std::uint64_t>(vtable);
  vtable_size_ = file.read<std::uint16_t>(vtable_, context_, "vtable");
  inline_size_ = file.read<std::uint16_t>(vtable_ + 2, context_, "vtable");
  // The two uint16 sizes just read take four bytes and entries take two each, hence the minimum
  // and the even size.
  if (vtable_size_ < 4 || vtable_size_ % 2 != 0) {
    file.fail(fmt::format("{}: vtable size {} invalid", context_, vtable_size_));
  }
  file.require(vtable_, vtable_size_, context_, "vtable");
  if (inline_size_ < 4) file.fail(fmt::format("{}: table size {} invalid", context_, inline_size_));
  file.require(position_, inline_size_, context_, "table");
}

std::optional<std::uint64_t> FlatTable::field_position(int field, std::size_t size) const {
  if (!file_) return std::nullopt;
  const std::uint64_t entry = 4 + 2 * static_cast<std::uint64_t>(field);
  // A vtable too short for the entry means an absent field, not damage: field 3 has its entry at
  // 10 and needs a vtable of at least 12 bytes.
  if (entry + 2 > vtable_size_) return std::nullopt;
  const auto offset = file_->read<std::uint16_t>(vtable_ + entry, context_);
  if (offset == 0) return std::nullopt;
  // The first four bytes of the table hold the vtable distance, so no field can start there.
  if (offset < 4 || offset + size > inline_size_) {
    file_->fail(fmt::format("{}: field {} at offset {} outside its {}-byte table", context_, field,
                            offset, inline_size_));
  }
  return position_ + offset;
}

std::uint64_t FlatTable::follow(std::uint64_t at) const {
  const auto relative = file_->read<std::uint32_t>(at, context_);
  // References are unsigned and count from their own slot, so they point forward; zero would point
  // at the slot itself.
  const std::uint64_t target = at + relative;
  if (relative == 0 || target >= file_->size()) {
    file_->fail(fmt::format("{}: offset {} past the end of the file", context_, target));
  }
  return target;
}

std::optional<FlatTable> FlatTable::table(int field) const {
  const auto at = field_position(field, 4);
  if (!at) return std::nullopt;
  return FlatTable(*file_, follow(*at), context_);
}

std::optional<FlatVector> FlatTable::vector(int field, std::size_t element_size) const {
  const auto at = field_position(field, 4);
  if (!at) return std::nullopt;
  const std::uint64_t start = follow(*at);
  const auto length = file_->read<std::uint32_t>(start, context_, "vector length");
  const std::uint64_t bytes = std::uint64_t{length} * element_size;
  if (start + 4 > file_->size() || bytes > file_->size() - (start + 4)) {
    file_->fail(fmt::format("{}: vector of {} elements at offset {} past the end of the file",
                            context_, length, start));
  }
  return FlatVector{file_, start + 4, length, element_size};
}

std::string FlatTable::string(int field) const {
  const auto v = vector(field, 1);
  if (!v) return {};
  // The length excludes the terminator: 3 characters starting at 20 need a zero byte at 23.
  file_->require(v->start + v->length, 1, context_, "string terminator");
  if (file_->bytes()[v->start + v->length] != std::byte{0}) {
    file_->fail(fmt::format("{}: string at offset {} without terminator", context_, v->start));
  }
  const auto bytes = v->bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

FlatTable FlatTable::table_at(const FlatVector& vector, std::uint32_t index) const {
  // Expects index below vector.length. Element 2 of a vector starting at 40 is the offset at 48,
  // counted from 48.
  return FlatTable(*file_, follow(vector.start + std::uint64_t{index} * 4), context_);
}

}  // namespace quiltra::tracking::tflite
