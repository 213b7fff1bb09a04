#pragma once
// An array of fixed-size records in a named shared-memory block, with a one-byte "valid" flag block
// and a one-byte "first written" flag block beside it. The creating handle (original) owns the
// blocks and alone may unlink them; other processes attach with recreate(dto). An owner handle
// that is destroyed without unlink() unlinks its blocks, so no block outlives its owner.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ipc/futex.h"
#include "runtime/ipc/record_type.h"
#include "runtime/ipc/shared_memory_block.h"

namespace quiltra::runtime {

inline constexpr std::size_t ONE_KILOBYTE = 1024;
inline constexpr std::size_t ONE_MEGABYTE = 1024 * ONE_KILOBYTE;
inline constexpr std::size_t ONE_GIGABYTE = 1024 * ONE_MEGABYTE;

struct SharedMemoryElementDTO {
  std::string shm_name;
  std::string shm_valid_name;
  std::string first_written_shm_name;
  RecordType dtype;
  std::vector<std::size_t> buffer_shape;

  bool operator==(const SharedMemoryElementDTO&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SharedMemoryElementDTO& dto);
void from_json(const nlohmann::ordered_json& j, SharedMemoryElementDTO& dto);

class SharedMemoryElement {
 public:
  SharedMemoryElement() = default;
  // `trailing_bytes` reserves room after the records (64-byte aligned) for a caller's own
  // bookkeeping (the ring keeps its slot guards there). `records_descriptor` KEPT makes
  // read_record and write_record copy through the kernel (see SharedMemoryBlock::read_at).
  static SharedMemoryElement create(
      RecordType dtype, bool read_only, std::vector<std::size_t> buffer_shape = {1},
      std::size_t trailing_bytes = 0,
      SharedMemoryBlock::Descriptor records_descriptor = SharedMemoryBlock::Descriptor::CLOSED);
  static SharedMemoryElement recreate(
      const SharedMemoryElementDTO& dto, bool read_only,
      SharedMemoryBlock::Descriptor records_descriptor = SharedMemoryBlock::Descriptor::CLOSED);

  SharedMemoryElement(SharedMemoryElement&& other) noexcept;
  SharedMemoryElement& operator=(SharedMemoryElement&& other) noexcept;
  ~SharedMemoryElement();

  SharedMemoryElementDTO to_dto() const;
  const RecordType& dtype() const { return dtype_; }
  const std::vector<std::size_t>& buffer_shape() const { return buffer_shape_; }
  std::size_t record_count() const;
  bool read_only() const { return read_only_; }
  bool original() const { return original_; }

  bool valid() const;
  void set_valid(bool value);
  bool first_data_written() const;
  void set_first_data_written(bool value);

  void put_data(const RecordArray& data);
  // Copies the records into `rec_array` (reshaped as needed); false when nothing was written yet.
  // A one-record element gives a single record without dimensions.
  bool retrieve_data(RecordArray& rec_array) const;
  std::optional<RecordArray> retrieve_data() const;

  // Raw views over the mapped records and the trailing area.
  std::byte* records() const { return data_.data(); }
  std::span<std::byte> trailing() const;
  // Copies record `index` (flat) out of or into the block; the span is one record long.
  void read_record(std::size_t index, std::span<std::byte> out) const;
  void write_record(std::size_t index, std::span<const std::byte> record) const;

  void close();
  void unlink();
  void unlink_and_close();

 private:
  void release() noexcept;

  RecordType dtype_;
  std::vector<std::size_t> buffer_shape_;
  SharedMemoryBlock data_;
  SharedMemoryBlock valid_;
  SharedMemoryBlock first_written_;
  bool read_only_ = false;
  bool original_ = false;
  bool unlinked_ = false;
};

// One integer record (field "value") in shared memory, read and written whole and atomically.
class SharedMemoryNumber {
 public:
  SharedMemoryNumber() = default;
  static SharedMemoryNumber create(bool read_only, ScalarType type = ScalarType::INT64,
                                   std::int64_t initial_value = -1);
  static SharedMemoryNumber recreate(const SharedMemoryElementDTO& dto, bool read_only);

  std::int64_t value() const;  // fails like retrieve_data once invalid
  void set_value(std::int64_t value);
  // A wait (futex) for the next change of the value, as it is now; a writer that others wait on
  // calls `wake_waiters` after `set_value`. TypeError for a number narrower than 32 bits.
  FutexWaiter change_waiter() const;
  void wake_waiters() const;

  SharedMemoryElementDTO to_dto() const { return element_.to_dto(); }
  bool valid() const { return element_.valid(); }
  void set_valid(bool value) { element_.set_valid(value); }
  bool original() const { return element_.original(); }
  SharedMemoryElement& element() { return element_; }
  void close() { element_.close(); }
  void unlink() { element_.unlink(); }
  void unlink_and_close() { element_.unlink_and_close(); }

 private:
  explicit SharedMemoryNumber(SharedMemoryElement element);
  std::atomic<std::uint32_t>& futex_word() const;
  SharedMemoryElement element_;
  ScalarType type_ = ScalarType::INT64;
  std::size_t value_offset_ = 0;
};

}  // namespace quiltra::runtime
