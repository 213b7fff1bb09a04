/*
 * Keeps an array of fixed-size records in one shared block and its state in two one-byte flag
 * blocks, one for validity and one for the first write. The creating handle passes the block names
 * and layout on as a DTO, from which other processes attach to the same memory. Writers store the
 * data before they set the first-written flag, and readers check the flags before they copy.
 * Ownership follows moves, and the owning handle clears the valid flag before it removes the
 * names. The number class puts a single integer on top, accessed atomically and open to futex
 * waits.
 */
#include "runtime/ipc/shared_memory_element.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <utility>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

constexpr std::size_t TRAILING_ALIGNMENT = 64;

std::size_t aligned(std::size_t n) {
  // Rounds up to a multiple of 64 and leaves multiples alone: 72 becomes 128, and 128 stays 128.
  return (n + TRAILING_ALIGNMENT - 1) / TRAILING_ALIGNMENT * TRAILING_ALIGNMENT;
}

std::size_t product(const std::vector<std::size_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
}

// The flag is atomic because several processes use it through their own mappings. A closed block
// has a null data pointer, hence the check first.
bool load_flag(const SharedMemoryBlock& block) {
  if (!block.is_open()) throw ValueError("Cannot use a closed SharedMemoryElement.");
  return std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t*>(block.data())).load() != 0;
}

void store_flag(const SharedMemoryBlock& block, bool value) {
  if (!block.is_open()) throw ValueError("Cannot use a closed SharedMemoryElement.");
  std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t*>(block.data()))
      .store(value ? 1 : 0);
}

template <class U>
U atomic_load(std::byte* p) {
  // Acquire pairs with the release in atomic_store: a reader that sees a value also sees what its
  // writer stored before it. atomic_ref needs p to be aligned for U.
  return std::atomic_ref<U>(*reinterpret_cast<U*>(p)).load(std::memory_order_acquire);
}
template <class U>
void atomic_store(std::byte* p, U value) {
  std::atomic_ref<U>(*reinterpret_cast<U*>(p)).store(value, std::memory_order_release);
}

// Whole-value atomic access of an integer scalar of any width.
std::int64_t load_integer(std::byte* p, ScalarType type) {
  switch (type) {
    case ScalarType::BOOL:
    case ScalarType::UINT8:
      return atomic_load<std::uint8_t>(p);
    case ScalarType::INT8:
      // The signed cast restores the sign: a stored byte of 0xFF reads as -1 here and as 255 for
      // UINT8.
      return static_cast<std::int8_t>(atomic_load<std::uint8_t>(p));
    case ScalarType::INT16:
      return static_cast<std::int16_t>(atomic_load<std::uint16_t>(p));
    case ScalarType::UINT16:
      return atomic_load<std::uint16_t>(p);
    case ScalarType::INT32:
      return static_cast<std::int32_t>(atomic_load<std::uint32_t>(p));
    case ScalarType::UINT32:
      return atomic_load<std::uint32_t>(p);
    case ScalarType::INT64:
    case ScalarType::UINT64:
      return static_cast<std::int64_t>(atomic_load<std::uint64_t>(p));
    default:
      throw TypeError("SharedMemoryNumber holds integers only");
  }
}

void store_integer(std::byte* p, ScalarType type, std::int64_t value) {
  // Only the width matters for a store, since signed and unsigned values share their low bits. A
  // value that is too wide is cut: 300 in one byte becomes 44.
  switch (scalar_size(type)) {
    case 1:
      atomic_store<std::uint8_t>(p, static_cast<std::uint8_t>(value));
      break;
    case 2:
      atomic_store<std::uint16_t>(p, static_cast<std::uint16_t>(value));
      break;
    case 4:
      atomic_store<std::uint32_t>(p, static_cast<std::uint32_t>(value));
      break;
    default:
      atomic_store<std::uint64_t>(p, static_cast<std::uint64_t>(value));
      break;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SharedMemoryElementDTO& dto) {
  j = {{"shm_name", dto.shm_name},
       {"shm_valid_name", dto.shm_valid_name},
       {"first_written_shm_name", dto.first_written_shm_name},
       {"dtype", dto.dtype},
       {"buffer_shape", dto.buffer_shape}};
}

void from_json(const nlohmann::ordered_json& j, SharedMemoryElementDTO& dto) {
  dto.shm_name = j.at("shm_name").get<std::string>();
  dto.shm_valid_name = j.at("shm_valid_name").get<std::string>();
  dto.first_written_shm_name = j.at("first_written_shm_name").get<std::string>();
  dto.dtype = j.at("dtype").get<RecordType>();
  dto.buffer_shape = j.at("buffer_shape").get<std::vector<std::size_t>>();
}

SharedMemoryElement SharedMemoryElement::create(RecordType dtype, bool read_only,
                                                std::vector<std::size_t> buffer_shape,
                                                std::size_t trailing_bytes,
                                                SharedMemoryBlock::Descriptor records_descriptor) {
  SharedMemoryElement element;
  std::size_t data_size = dtype.itemsize() * product(buffer_shape);
  // Three 24-byte records take 72 bytes; with 16 trailing bytes the block becomes 128 + 16 = 144
  // bytes. trailing() finds the area again from the layout and the block's size, so the DTO need
  // not carry it.
  if (trailing_bytes > 0) data_size = aligned(data_size) + trailing_bytes;
  element.data_ = SharedMemoryBlock::create(data_size, records_descriptor);
  // The owner from the first block on: should a flag block not fit, the element's end removes the
  // blocks made so far.
  element.original_ = true;
  element.valid_ = SharedMemoryBlock::create(1);
  element.first_written_ = SharedMemoryBlock::create(1);
  element.dtype_ = std::move(dtype);
  element.buffer_shape_ = std::move(buffer_shape);
  element.read_only_ = read_only;
  store_flag(element.valid_, true);
  store_flag(element.first_written_, false);
  return element;
}

SharedMemoryElement SharedMemoryElement::recreate(
    const SharedMemoryElementDTO& dto, bool read_only,
    SharedMemoryBlock::Descriptor records_descriptor) {
  SharedMemoryElement element;
  element.data_ = SharedMemoryBlock::attach(dto.shm_name, records_descriptor);
  element.valid_ = SharedMemoryBlock::attach(dto.shm_valid_name);
  element.first_written_ = SharedMemoryBlock::attach(dto.first_written_shm_name);
  element.dtype_ = dto.dtype;
  element.buffer_shape_ = dto.buffer_shape;
  element.read_only_ = read_only;
  element.original_ = false;
  // The layout comes from the DTO but the size from the block itself, so the two are compared
  // before the element is handed out. A larger block is accepted, because it may hold a trailing
  // area.
  if (element.data_.size() < element.dtype_.itemsize() * element.record_count()) {
    throw ValueError(
        fmt::format("Shared memory block {} is smaller than its records", dto.shm_name));
  }
  return element;
}

// Ownership moves with the blocks: the source is left non-original and marked as unlinked, so its
// destructor leaves the names to the new handle.
SharedMemoryElement::SharedMemoryElement(SharedMemoryElement&& other) noexcept
    : dtype_(std::move(other.dtype_)),
      buffer_shape_(std::move(other.buffer_shape_)),
      data_(std::move(other.data_)),
      valid_(std::move(other.valid_)),
      first_written_(std::move(other.first_written_)),
      read_only_(other.read_only_),
      original_(std::exchange(other.original_, false)),
      unlinked_(std::exchange(other.unlinked_, true)) {}

SharedMemoryElement& SharedMemoryElement::operator=(SharedMemoryElement&& other) noexcept {
  if (this != &other) {
    // The replaced element's names must go first, while the members still refer to its blocks; the
    // block assignments below then unmap them.
    release();
    dtype_ = std::move(other.dtype_);
    buffer_shape_ = std::move(other.buffer_shape_);
    data_ = std::move(other.data_);
    valid_ = std::move(other.valid_);
    first_written_ = std::move(other.first_written_);
    read_only_ = other.read_only_;
    original_ = std::exchange(other.original_, false);
    unlinked_ = std::exchange(other.unlinked_, true);
  }
  return *this;
}

SharedMemoryElement::~SharedMemoryElement() { release(); }

void SharedMemoryElement::release() noexcept {
  // Only a creating handle that has not unlinked yet has names to remove; an empty name means that
  // no data block was made. The mappings end later, with the members.
  if (original_ && !unlinked_ && !data_.name().empty()) {
    try {
      unlink();
    } catch (...) {
      // Destructors do not throw; the stale-block sweep removes what is left.
    }
  }
}

std::size_t SharedMemoryElement::record_count() const { return product(buffer_shape_); }

SharedMemoryElementDTO SharedMemoryElement::to_dto() const {
  return {data_.name(), valid_.name(), first_written_.name(), dtype_, buffer_shape_};
}

bool SharedMemoryElement::valid() const { return load_flag(valid_); }
void SharedMemoryElement::set_valid(bool value) { store_flag(valid_, value); }
bool SharedMemoryElement::first_data_written() const { return load_flag(first_written_); }
void SharedMemoryElement::set_first_data_written(bool value) { store_flag(first_written_, value); }

std::span<std::byte> SharedMemoryElement::trailing() const {
  std::size_t start = aligned(dtype_.itemsize() * record_count());
  // Without a trailing area the rounded start reaches or passes the block's end: 72 bytes of
  // records round to 128, so the result is empty.
  if (start >= data_.size()) return {};
  return {data_.data() + start, data_.size() - start};
}

void SharedMemoryElement::read_record(std::size_t index, std::span<std::byte> out) const {
  if (out.size() != dtype_.itemsize() || index >= record_count()) {
    throw ValueError(
        fmt::format("No record {} of {} bytes in SharedMemoryElement", index, out.size()));
  }
  // The index counts across all dimensions, so with 24-byte records index 2 starts at byte 48.
  data_.read_at(index * dtype_.itemsize(), out);
}

void SharedMemoryElement::write_record(std::size_t index, std::span<const std::byte> record) const {
  if (record.size() != dtype_.itemsize() || index >= record_count()) {
    throw ValueError(
        fmt::format("No record {} of {} bytes in SharedMemoryElement", index, record.size()));
  }
  data_.write_at(index * dtype_.itemsize(), record);
}

void SharedMemoryElement::put_data(const RecordArray& data) {
  if (!(data.dtype() == dtype_)) {
    throw ValueError(fmt::format("Array dtype {} does not match SharedMemoryElement dtype {}",
                                 data.dtype().description(), dtype_.description()));
  }
  // A record without dimensions also fits a one-record element, whose shape is {1} by default.
  bool single = data.shape().empty() && record_count() == 1;
  if (!single && data.shape() != buffer_shape_) {
    throw ValueError(fmt::format("Array shape {} does not match SharedMemoryElement shape {}",
                                 shape_description(data.shape()),
                                 shape_description(buffer_shape_)));
  }
  std::memcpy(data_.data(), data.bytes().data(), data.bytes().size());
  std::atomic_thread_fence(std::memory_order_release);
  // Set after the copy, so that a reader who finds the flag true finds the first records in place.
  // It tells that a write happened, not how recent the records are.
  set_first_data_written(true);
}

bool SharedMemoryElement::retrieve_data(RecordArray& rec_array) const {
  if (!valid()) throw ValueError("Cannot retrieve data from an invalid SharedMemoryElement.");
  if (!first_data_written()) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  // The flag checks come before this reset, so a false result or an invalid element leaves the
  // caller's array untouched.
  rec_array.reset(dtype_, record_count() == 1 ? std::vector<std::size_t>{} : buffer_shape_);
  std::memcpy(rec_array.bytes().data(), data_.data(), rec_array.bytes().size());
  return true;
}

std::optional<RecordArray> SharedMemoryElement::retrieve_data() const {
  RecordArray out;
  if (!retrieve_data(out)) return std::nullopt;
  return out;
}

void SharedMemoryElement::close() {
  data_.close();
  valid_.close();
  first_written_.close();
}

void SharedMemoryElement::unlink() {
  if (!original_) {
    throw ValueError(
        "Cannot unlink a non-original SharedMemoryElement, close children and unlink the "
        "original.");
  }
  // Clearing the flag first lets attached processes, whose mappings outlive the names, see that
  // the element has ended. If the flag block is closed, this step is skipped and the names are
  // still removed.
  if (valid_.is_open()) set_valid(false);
  data_.unlink();
  valid_.unlink();
  first_written_.unlink();
  // Reached only when all three removals succeed. After a throw the destructor tries again, and
  // names already removed do not count as errors.
  unlinked_ = true;
}

void SharedMemoryElement::unlink_and_close() {
  // Must come before close, because the valid flag can no longer be cleared once its block is
  // unmapped.
  unlink();
  close();
}

// Looks up the type and offset once, so that reads and writes need no search by name. A throw here
// destroys element_, and an original element then unlinks its blocks.
SharedMemoryNumber::SharedMemoryNumber(SharedMemoryElement element) : element_(std::move(element)) {
  const auto& field = element_.dtype().field("value");
  type_ = field.type;
  value_offset_ = field.offset;
  if (type_ == ScalarType::FLOAT32 || type_ == ScalarType::FLOAT64) {
    throw TypeError("SharedMemoryNumber holds integers only");
  }
}

SharedMemoryNumber SharedMemoryNumber::create(bool read_only, ScalarType type,
                                              std::int64_t initial_value) {
  auto dtype = RecordType::packed({{"value", type, {}, 0}});
  SharedMemoryNumber number(SharedMemoryElement::create(std::move(dtype), read_only, {1}));
  // Also sets the first-written flag, so value() works before anyone else writes.
  number.set_value(initial_value);
  return number;
}

SharedMemoryNumber SharedMemoryNumber::recreate(const SharedMemoryElementDTO& dto, bool read_only) {
  return SharedMemoryNumber(SharedMemoryElement::recreate(dto, read_only));
}

std::int64_t SharedMemoryNumber::value() const {
  if (!element_.valid()) {
    throw ValueError("Cannot retrieve data from an invalid SharedMemoryElement.");
  }
  if (!element_.first_data_written()) throw TypeError("SharedMemoryNumber has no value yet");
  return load_integer(element_.records() + value_offset_, type_);
}

void SharedMemoryNumber::set_value(std::int64_t value) {
  // The number goes in before the flag, so a reader that sees the flag finds a value. Waiters are
  // not woken here; that takes a separate wake_waiters call.
  store_integer(element_.records() + value_offset_, type_, value);
  element_.set_first_data_written(true);
}

std::atomic<std::uint32_t>& SharedMemoryNumber::futex_word() const {
  if (type_ != ScalarType::INT64 && type_ != ScalarType::UINT64 && type_ != ScalarType::INT32 &&
      type_ != ScalarType::UINT32) {
    throw TypeError("Only a number of 32 or 64 bits can be waited on");
  }
  return counter_futex_word(element_.records() + value_offset_);
}

FutexWaiter SharedMemoryNumber::change_waiter() const {
  // Records the word as it is at this call. Take the waiter before reading value(), so that a
  // change between the two shows up as a difference from the recorded word.
  auto& word = futex_word();
  return {&word, word.load()};
}

void SharedMemoryNumber::wake_waiters() const { futex_wake_all(futex_word()); }

}  // namespace quiltra::runtime
