#pragma once
// A single-writer ring of fixed-size records in shared memory. Record n (an absolute index that
// never wraps) lives in slot n mod L. The writer copies a record into its slot and only then
// publishes the write head; each slot carries a sequence guard, so a reader whose copy raced the
// writer gets an IndexError ("overwritten") instead of a torn record.

#include <cstdint>
#include <optional>

#include "runtime/ipc/shared_memory_element.h"

namespace quiltra::runtime {

struct SharedMemoryRingBufferDTO {
  SharedMemoryElementDTO ring_shm_dto;
  SharedMemoryElementDTO last_written_index_shm_dto;
  SharedMemoryElementDTO last_read_index_shm_dto;
  RecordType dtype;

  bool operator==(const SharedMemoryRingBufferDTO&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SharedMemoryRingBufferDTO& dto);
void from_json(const nlohmann::ordered_json& j, SharedMemoryRingBufferDTO& dto);

class SharedMemoryRingBuffer {
 public:
  SharedMemoryRingBuffer() = default;
  // The record type comes from `example_data` (one record). L = ring_buffer_length, or else
  // memory_allocation / record size; L = 0 fails.
  static SharedMemoryRingBuffer create(
      const RecordArray& example_data, bool read_only, std::size_t memory_allocation = ONE_GIGABYTE,
      std::optional<std::size_t> ring_buffer_length = std::nullopt);
  static SharedMemoryRingBuffer recreate(const SharedMemoryRingBufferDTO& dto, bool read_only);
  SharedMemoryRingBufferDTO to_dto() const;

  const RecordType& dtype() const { return ring_shm_.dtype(); }
  bool read_only() const { return read_only_; }
  std::int64_t ring_buffer_length() const { return length_; }
  bool valid() const;
  void set_valid(bool value);
  bool original() const;
  bool first_data_written() const { return last_written_index_.value() != -1; }
  bool new_data_available() const;

  SharedMemoryNumber& last_written_index() { return last_written_index_; }
  SharedMemoryNumber& last_read_index() { return last_read_index_; }
  const SharedMemoryNumber& last_written_index() const { return last_written_index_; }
  const SharedMemoryNumber& last_read_index() const { return last_read_index_; }

  void put_data(const RecordArray& data, bool overwrite_allowed = false);
  // A wait (futex) that `put_data` ends: readers take it before they look for new records, then
  // sleep on it instead of polling the write head.
  FutexWaiter write_waiter() const { return last_written_index_.change_waiter(); }

  // The read operations copy one record into `rec_array` (reused; reshaped to one record of the
  // ring's type when needed) and return it.
  RecordArray& get_next_data(RecordArray& rec_array);
  RecordArray get_next_data();
  RecordArray& get_latest_data(RecordArray& rec_array) const;
  RecordArray get_latest_data() const;
  RecordArray& get_data_by_index(std::int64_t index, RecordArray& rec_array) const;
  RecordArray get_data_by_index(std::int64_t index) const;

  void close();
  void unlink();
  void close_and_unlink();

 private:
  std::int64_t slot(std::int64_t index) const;
  std::uint64_t* guards() const;
  // Copies record `index` out under its guard; false when the slot does not hold that complete
  // record or was rewritten during the copy.
  bool guarded_copy(std::int64_t index, RecordArray& rec_array) const;
  // Copies whatever complete record the slot holds; false when a write raced the copy.
  bool guarded_copy_any(std::int64_t index, RecordArray& rec_array) const;
  [[noreturn]] void throw_overwritten(std::int64_t index) const;

  SharedMemoryElement ring_shm_;
  SharedMemoryNumber last_written_index_;
  SharedMemoryNumber last_read_index_;
  std::int64_t length_ = 0;
  bool read_only_ = false;
};

}  // namespace quiltra::runtime
