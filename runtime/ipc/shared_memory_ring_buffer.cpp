/*
 * Passes records from one writer to its readers through three shared pieces: an element with L
 * records and, behind them, one 64-bit guard per slot, and two numbers for the last written and
 * last read index. A write marks the slot's guard, copies the record, marks it complete, then
 * moves the write head and wakes waiters. Readers find a record through the head and trust a copy
 * only if the guard did not change meanwhile. Sequential reading moves the shared read index;
 * reading the latest record or one by index leaves it alone. Other processes attach through the
 * DTO, and unlinking marks the pieces invalid first.
 */
#include "runtime/ipc/shared_memory_ring_buffer.h"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

// A slot's guard holds 2n+1 while record n is being written into it and 2n+2 once it is complete.
constexpr std::uint64_t writing(std::int64_t index) {
  return 2 * static_cast<std::uint64_t>(index) + 1;
}
// Every lap gives a slot new values: with L = 4, slot 1 shows 4 after record 1 and 12 after record
// 5. A reader can thus tell which record it holds. The value 0 belongs to no record.
constexpr std::uint64_t complete(std::int64_t index) {
  return 2 * static_cast<std::uint64_t>(index) + 2;
}

// get_latest_data retries a raced copy with the newer head; a writer that keeps lapping a tiny ring
// for this many tries makes it give up with the overwrite error.
constexpr int LATEST_READ_ATTEMPTS = 1000;

// A ring is large and every process walks it slot by slot, so nearly every record it copies lies on
// pages it has not touched yet: records go through the block's descriptor, not this process's
// mapping (SharedMemoryBlock::read_at says why).
constexpr auto RECORDS_DESCRIPTOR = SharedMemoryBlock::Descriptor::KEPT;

// The guards are plain integers in memory that several processes map, so each access has to go
// through an atomic view.
std::atomic_ref<std::uint64_t> guard_ref(std::uint64_t* guards, std::int64_t slot) {
  return std::atomic_ref<std::uint64_t>(guards[slot]);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SharedMemoryRingBufferDTO& dto) {
  j = {{"ring_shm_dto", dto.ring_shm_dto},
       {"last_written_index_shm_dto", dto.last_written_index_shm_dto},
       {"last_read_index_shm_dto", dto.last_read_index_shm_dto},
       {"dtype", dto.dtype}};
}

void from_json(const nlohmann::ordered_json& j, SharedMemoryRingBufferDTO& dto) {
  // at() throws when a key is absent, so an incomplete DTO is refused here and not when a block is
  // opened.
  dto.ring_shm_dto = j.at("ring_shm_dto").get<SharedMemoryElementDTO>();
  dto.last_written_index_shm_dto = j.at("last_written_index_shm_dto").get<SharedMemoryElementDTO>();
  dto.last_read_index_shm_dto = j.at("last_read_index_shm_dto").get<SharedMemoryElementDTO>();
  dto.dtype = j.at("dtype").get<RecordType>();
}

SharedMemoryRingBuffer SharedMemoryRingBuffer::create(
    const RecordArray& example_data, bool read_only, std::size_t memory_allocation,
    std::optional<std::size_t> ring_buffer_length) {
  const RecordType& dtype = example_data.dtype();
  // The default is computed even when a length is given, so the test for an itemsize of 0 is
  // needed to avoid a division by zero. The allocation covers records only; the guards come on
  // top.
  std::size_t length =
      ring_buffer_length.value_or(dtype.itemsize() == 0 ? 0 : memory_allocation / dtype.itemsize());
  // Also reached when the allocation is smaller than one record, since the division then gives 0.
  if (length == 0 || dtype.itemsize() == 0) {
    throw ValueError("'size' must be a positive number different from zero");
  }
  SharedMemoryRingBuffer ring;
  // The extra bytes are the guards, 8 per slot: a ring of 4 records asks for 32.
  ring.ring_shm_ = SharedMemoryElement::create(dtype, read_only, {length},
                                               length * sizeof(std::uint64_t), RECORDS_DESCRIPTOR);
  // Should this or the next creation throw, `ring` is destroyed and takes the pieces made so far
  // with it.
  ring.last_written_index_ = SharedMemoryNumber::create(read_only);
  ring.last_read_index_ = SharedMemoryNumber::create(read_only);
  ring.length_ = static_cast<std::int64_t>(length);
  ring.read_only_ = read_only;
  return ring;
}

SharedMemoryRingBuffer SharedMemoryRingBuffer::recreate(const SharedMemoryRingBufferDTO& dto,
                                                        bool read_only) {
  SharedMemoryRingBuffer ring;
  ring.ring_shm_ = SharedMemoryElement::recreate(dto.ring_shm_dto, read_only, RECORDS_DESCRIPTOR);
  ring.last_written_index_ =
      SharedMemoryNumber::recreate(dto.last_written_index_shm_dto, read_only);
  ring.last_read_index_ = SharedMemoryNumber::recreate(dto.last_read_index_shm_dto, read_only);
  // The length is that of the attached element; the DTO carries no ring length of its own.
  ring.length_ = static_cast<std::int64_t>(ring.ring_shm_.record_count());
  ring.read_only_ = read_only;
  // Without this check, guards() on a block that has no room for one guard per slot would point
  // past its end.
  if (ring.ring_shm_.trailing().size() < ring.ring_shm_.record_count() * sizeof(std::uint64_t)) {
    throw ValueError(
        fmt::format("Shared memory block {} is not a ring", dto.ring_shm_dto.shm_name));
  }
  return ring;
}

SharedMemoryRingBufferDTO SharedMemoryRingBuffer::to_dto() const {
  return {ring_shm_.to_dto(), last_written_index_.to_dto(), last_read_index_.to_dto(), dtype()};
}

bool SharedMemoryRingBuffer::valid() const {
  return ring_shm_.valid() && last_written_index_.valid() && last_read_index_.valid();
}

void SharedMemoryRingBuffer::set_valid(bool value) {
  ring_shm_.set_valid(value);
  last_written_index_.set_valid(value);
  last_read_index_.set_valid(value);
}

bool SharedMemoryRingBuffer::original() const {
  return ring_shm_.original() && last_written_index_.original() && last_read_index_.original();
}

// value() throws on an invalidated number, so this throws too and does not answer false once the
// ring has been unlinked.
bool SharedMemoryRingBuffer::new_data_available() const {
  return first_data_written() && last_written_index_.value() > last_read_index_.value();
}

// The remainder takes the sign of the index, and the read index starts at -1: with L = 5, -1 % 5
// is -1 and becomes slot 4. `length_` must not be 0, which create() ensures.
std::int64_t SharedMemoryRingBuffer::slot(std::int64_t index) const {
  std::int64_t r = index % length_;
  return r < 0 ? r + length_ : r;
}

std::uint64_t* SharedMemoryRingBuffer::guards() const {
  return reinterpret_cast<std::uint64_t*>(ring_shm_.trailing().data());
}

// All refusals come before the first store, so a refused record leaves the ring as it was.
void SharedMemoryRingBuffer::put_data(const RecordArray& data, bool overwrite_allowed) {
  if (read_only_) throw ValueError("Cannot write to read-only SharedMemoryRingBuffer.");
  if (!(data.dtype() == dtype())) {
    throw ValueError(fmt::format("Data type {} does not match SharedMemoryRingBuffer data type {}.",
                                 data.dtype().description(), dtype().description()));
  }
  if (data.record_count() != 1) {
    throw ValueError(fmt::format("Expected one record, got an array of shape {}",
                                 shape_description(data.shape())));
  }
  // The head is read here and stored at the end as separate steps. Two writers at once would pick
  // the same index and slot, so there must be only one.
  std::int64_t index = last_written_index_.value() + 1;
  if (!overwrite_allowed) {
    std::int64_t read = last_read_index_.value();
    // The slot of the last read record is never given away, which leaves L - 1 usable. With L = 5
    // and nothing read, -1 is in slot 4: records 0 to 3 go in and record 4 is refused. With L = 1
    // every write is refused.
    if (slot(index) == slot(read)) {
      throw ValueError(fmt::format(
          "Cannot overwrite data that hasn't been read yet. Write index: {}, read index: {}, ring "
          "length: {}",
          index, read, length_));
    }
  }
  std::int64_t s = slot(index);
  auto guard = guard_ref(guards(), s);
  guard.store(writing(index), std::memory_order_relaxed);
  // Keeps the record's bytes from becoming visible ahead of the odd guard; otherwise a reader
  // could copy new bytes and still find the old guard.
  std::atomic_thread_fence(std::memory_order_release);
  ring_shm_.write_record(static_cast<std::size_t>(s), data.bytes());
  // The release makes the whole record visible to a reader that sees this value.
  guard.store(complete(index), std::memory_order_release);
  last_written_index_.set_value(index);
  // Must follow the new head, or a woken reader would find the old one and sleep again.
  last_written_index_.wake_waiters();
}

// Reads the guard, copies, and reads the guard again; any write in between shows as a changed
// value. With L = 4, a copy of record 2 starts at guard 6, and record 6 turns it into 13 and then
// 14. The buffer is reset before the copy, so after a false result its content must not be used.
bool SharedMemoryRingBuffer::guarded_copy_any(std::int64_t index, RecordArray& rec_array) const {
  std::int64_t s = slot(index);
  auto guard = guard_ref(guards(), s);
  std::uint64_t before = guard.load(std::memory_order_acquire);
  if (before % 2 == 1) return false;
  rec_array.reset(dtype(), {});
  ring_shm_.read_record(static_cast<std::size_t>(s), rec_array.bytes());
  // Keeps the reads of the copy ahead of the second look at the guard.
  std::atomic_thread_fence(std::memory_order_acquire);
  return guard.load(std::memory_order_relaxed) == before;
}

bool SharedMemoryRingBuffer::guarded_copy(std::int64_t index, RecordArray& rec_array) const {
  if (guard_ref(guards(), slot(index)).load(std::memory_order_acquire) != complete(index)) {
    return false;
  }
  // guarded_copy_any takes its own first look, which may already find a newer complete record if
  // the writer passed since the check above. It would then report success, so the guard is
  // compared with this index once more.
  return guarded_copy_any(index, rec_array) &&
         guard_ref(guards(), slot(index)).load(std::memory_order_relaxed) == complete(index);
}

void SharedMemoryRingBuffer::throw_overwritten(std::int64_t index) const {
  // The head is read afresh for the message, so it may be further on than when the copy failed.
  throw IndexError(fmt::format(
      "Index {} has been overwritten by the ring buffer wrapping. Write head: {}, ring length: {}",
      index, last_written_index_.value(), length_));
}

RecordArray& SharedMemoryRingBuffer::get_next_data(RecordArray& rec_array) {
  if (read_only_) {
    throw ValueError(
        "Cannot call `get_next_data` on read-only SharedMemoryRingBuffer. Use `get_latest_data` "
        "instead.");
  }
  if (!first_data_written()) throw ValueError("Ring buffer is not ready to read yet.");
  if (last_written_index_.value() <= last_read_index_.value()) {
    throw ValueError("No new data available to read.");
  }
  if (!valid())
    throw ValueError("Shared memory instance has been invalidated, cannot read from it!");
  std::int64_t index = last_read_index_.value() + 1;
  // A sequential reader more than L behind gets the newer record of the slot, as before; only a
  // copy that raced the writer is refused.
  if (!guarded_copy_any(index, rec_array)) throw_overwritten(index);
  // Moved only after a good copy, so a refused record stays the next one. A writer that may not
  // overwrite also cannot reach this slot before or after this step.
  last_read_index_.set_value(index);
  return rec_array;
}

RecordArray SharedMemoryRingBuffer::get_next_data() {
  RecordArray rec;
  get_next_data(rec);
  return rec;
}

RecordArray& SharedMemoryRingBuffer::get_latest_data(RecordArray& rec_array) const {
  for (int attempt = 0; attempt < LATEST_READ_ATTEMPTS; ++attempt) {
    // Read anew on each try: if the writer has lapped the slot, the old index would never match
    // again.
    std::int64_t head = last_written_index_.value();
    if (head == -1) throw ValueError("No data available to read.");
    if (guarded_copy(head, rec_array)) return rec_array;
  }
  throw_overwritten(last_written_index_.value());
}

RecordArray SharedMemoryRingBuffer::get_latest_data() const {
  RecordArray rec;
  get_latest_data(rec);
  return rec;
}

RecordArray& SharedMemoryRingBuffer::get_data_by_index(std::int64_t index,
                                                       RecordArray& rec_array) const {
  if (!first_data_written()) throw ValueError("Ring buffer is not ready to read yet.");
  if (!valid())
    throw ValueError("Shared memory instance has been invalidated, cannot read from it!");
  std::int64_t head = last_written_index_.value();
  if (index < 0 || index > head) {
    throw IndexError(fmt::format("Index {} is out of bounds for the ring buffer (write head: {}).",
                                 index, head));
  }
  // With head 9 and L = 4, records 6 to 9 are left: 9 - 6 = 3 passes, 9 - 5 = 4 does not.
  if (head - index >= length_) {
    throw IndexError(
        fmt::format("Index {} has been overwritten by the ring buffer wrapping. Write head: {}, "
                    "ring length: {}",
                    index, head, length_));
  }
  // The writer may have moved on since the head was read, so the range check alone does not settle
  // it; the guard does.
  if (!guarded_copy(index, rec_array)) throw_overwritten(index);
  return rec_array;
}

RecordArray SharedMemoryRingBuffer::get_data_by_index(std::int64_t index) const {
  RecordArray rec;
  get_data_by_index(index, rec);
  return rec;
}

void SharedMemoryRingBuffer::close() {
  last_written_index_.close();
  last_read_index_.close();
  ring_shm_.close();
}

void SharedMemoryRingBuffer::unlink() {
  if (!original()) throw ValueError("Cannot unlink a non-original SharedMemoryRingBuffer");
  // Attached processes keep their mappings after the names are gone, and the flag is how they
  // learn that the ring has ended.
  set_valid(false);
  last_written_index_.unlink();
  last_read_index_.unlink();
  ring_shm_.unlink();
}

void SharedMemoryRingBuffer::close_and_unlink() {
  // Runs before close() because it still has to write the valid flags into the open blocks.
  unlink();
  close();
}

}  // namespace quiltra::runtime
