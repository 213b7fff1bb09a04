/*
 * Checks the ring first within one process and then between processes. Records are built so that
 * their content follows from their index, which lets a reader recognise a torn or misplaced copy
 * without asking the writer. The single-process tests fix the arithmetic of slots, the read index
 * and the error texts. The others start a writer child from the ring's DTO and read while it
 * writes, put a thread to sleep on the write head, or build a ring in a /dev/shm too small for it.
 */
#include "runtime/ipc/shared_memory_ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string_view>
#include <thread>

#include "runtime/errors.h"
#include "runtime/ipc/test_support.h"

namespace quiltra::runtime {
namespace {

using testing::error_text;

// A record that knows its own index and fills its payload from it, so a torn copy shows.
constexpr std::size_t PAYLOAD = 64 * 1024;
// The index takes 8 bytes, so the default record is 16 bytes long, which the length test below
// relies on.
RecordType indexed_type(std::size_t payload = 8) {
  return RecordType::packed(
      {{"index", ScalarType::INT64, {}, 0}, {"payload", ScalarType::UINT8, {payload}, 0}});
}

// The payload byte is index * 31 + 7 cut to 8 bits: 7 for record 0, 38 for record 1. As 31 is odd,
// a value returns only after 256 records, so records that follow each other in a small ring always
// differ.
void fill(RecordArray& record, std::int64_t index) {
  record.set<std::int64_t>("index", index);
  auto bytes = record.field_bytes("payload");
  std::fill(bytes.begin(), bytes.end(), static_cast<std::byte>(index * 31 + 7));
}

RecordArray make(std::int64_t index, std::size_t payload = 8) {
  auto record = RecordArray::single(indexed_type(payload));
  fill(record, index);
  return record;
}

// Checks every payload byte, so a copy with the right index but part of another record's payload
// fails too.
bool intact(const RecordArray& record, std::int64_t expected_index) {
  if (record.get<std::int64_t>("index") != expected_index) return false;
  auto bytes = record.field_bytes("payload");
  auto want = static_cast<std::byte>(expected_index * 31 + 7);
  return std::all_of(bytes.begin(), bytes.end(), [&](std::byte b) { return b == want; });
}

SharedMemoryRingBuffer ring_of(std::size_t length) {
  // With an explicit length the allocation is not used to size the ring, so these rings stay
  // small.
  return SharedMemoryRingBuffer::create(make(0), false, ONE_GIGABYTE, length);
}

TEST(SharedMemoryRingBuffer, NewRingHasNothingToRead) {
  auto ring = ring_of(4);
  EXPECT_FALSE(ring.first_data_written());
  EXPECT_FALSE(ring.new_data_available());
  EXPECT_TRUE(ring.valid());
  EXPECT_TRUE(ring.original());
  // The latest-record read tests the head itself, hence a different text from the two reads below.
  EXPECT_EQ(error_text<ValueError>([&] { ring.get_latest_data(); }), "No data available to read.");
  EXPECT_EQ(error_text<ValueError>([&] { ring.get_data_by_index(0); }),
            "Ring buffer is not ready to read yet.");
  EXPECT_EQ(error_text<ValueError>([&] { ring.get_next_data(); }),
            "Ring buffer is not ready to read yet.");
}

TEST(SharedMemoryRingBuffer, LengthFromAllocationAndZeroLengthFails) {
  // 165 bytes hold 10 records of 16; the 5 left over are dropped.
  auto ring = SharedMemoryRingBuffer::create(make(0), false, 10 * 16 + 5);
  EXPECT_EQ(ring.ring_buffer_length(), 10);
  // 15 / 16 gives a length of 0.
  EXPECT_THROW(SharedMemoryRingBuffer::create(make(0), false, 15), ValueError);
}

TEST(SharedMemoryRingBuffer, LengthFourWithOverwrite) {
  auto ring = ring_of(4);
  // After ten writes the slots hold records 8, 9, 6 and 7, so 6 is the oldest that can still be
  // read.
  for (int i = 0; i < 10; ++i) ring.put_data(make(i), true);
  RecordArray rec;
  EXPECT_TRUE(intact(ring.get_data_by_index(6, rec), 6));
  EXPECT_TRUE(intact(ring.get_data_by_index(9, rec), 9));
  EXPECT_EQ(
      error_text<IndexError>([&] { ring.get_data_by_index(5, rec); }),
      "Index 5 has been overwritten by the ring buffer wrapping. Write head: 9, ring length: 4");
  EXPECT_EQ(error_text<IndexError>([&] { ring.get_data_by_index(10, rec); }),
            "Index 10 is out of bounds for the ring buffer (write head: 9).");
  EXPECT_EQ(error_text<IndexError>([&] { ring.get_data_by_index(-1, rec); }),
            "Index -1 is out of bounds for the ring buffer (write head: 9).");
}

TEST(SharedMemoryRingBuffer, LengthFiveWithoutOverwriteKeepsOneSlotFree) {
  auto ring = ring_of(5);
  // Unread, the read index of -1 stands in slot 4 and blocks it: four records fit in a ring of
  // five.
  for (int i = 0; i < 4; ++i) ring.put_data(make(i));
  EXPECT_EQ(error_text<ValueError>([&] { ring.put_data(make(4)); }),
            "Cannot overwrite data that hasn't been read yet. Write index: 4, read index: -1, ring "
            "length: 5");
  EXPECT_TRUE(intact(ring.get_next_data(), 0));
  // Reading record 0 moved the blocked slot from 4 to 0. Record 4 now fits in slot 4, and record 5
  // is the one refused, in slot 0.
  ring.put_data(make(4));
  EXPECT_EQ(error_text<ValueError>([&] { ring.put_data(make(5)); }),
            "Cannot overwrite data that hasn't been read yet. Write index: 5, read index: 0, ring "
            "length: 5");
}

TEST(SharedMemoryRingBuffer, LengthOneRefusesEveryWriteWithoutOverwrite) {
  auto ring = ring_of(1);
  // All indices share slot 0, and so does the read index of -1, so even the first write into an
  // empty ring is refused.
  EXPECT_THROW(ring.put_data(make(0)), ValueError);
  ring.put_data(make(0), true);
  ring.put_data(make(1), true);
  EXPECT_TRUE(intact(ring.get_latest_data(), 1));
  // The read index moves to 0 although the record delivered is number 1: a sequential reader that
  // was lapped gets what the slot holds.
  EXPECT_TRUE(intact(ring.get_next_data(), 0 + 1));  // the slot now holds record 1
  EXPECT_THROW(ring.put_data(make(2)), ValueError);
}

TEST(SharedMemoryRingBuffer, LatestDoesNotMoveTheReadIndexNextDoes) {
  auto ring = ring_of(4);
  ring.put_data(make(0));
  ring.put_data(make(1));
  EXPECT_TRUE(intact(ring.get_latest_data(), 1));
  // Had the latest read moved this index, the next read would skip record 0.
  EXPECT_EQ(ring.last_read_index().value(), -1);
  EXPECT_TRUE(intact(ring.get_next_data(), 0));
  EXPECT_EQ(ring.last_read_index().value(), 0);
  EXPECT_TRUE(intact(ring.get_next_data(), 1));
  EXPECT_FALSE(ring.new_data_available());
  EXPECT_EQ(error_text<ValueError>([&] { ring.get_next_data(); }),
            "No new data available to read.");
}

TEST(SharedMemoryRingBuffer, ReadOnlyAndTypeChecks) {
  auto ring = ring_of(4);
  auto reader = SharedMemoryRingBuffer::recreate(ring.to_dto(), true);
  EXPECT_EQ(error_text<ValueError>([&] { reader.put_data(make(0)); }),
            "Cannot write to read-only SharedMemoryRingBuffer.");
  // With a record present, the refusal of the reader below can only come from its being read-only.
  ring.put_data(make(0));
  EXPECT_EQ(
      error_text<ValueError>([&] { reader.get_next_data(); }),
      "Cannot call `get_next_data` on read-only SharedMemoryRingBuffer. Use `get_latest_data` "
      "instead.");
  EXPECT_EQ(error_text<ValueError>([&] { ring.put_data(make(1, 4)); }),
            "Data type [('index', '<i8'), ('payload', 'u1', (4,))] does not match "
            "SharedMemoryRingBuffer data type [('index', '<i8'), ('payload', 'u1', (8,))].");
  // The type is right here, so it is the count of two records that is refused.
  EXPECT_THROW(ring.put_data(RecordArray(indexed_type(), {2})), ValueError);  // one record only
}

TEST(SharedMemoryRingBuffer, UnlinkInvalidatesAttachedHandlesAndIsOwnerOnly) {
  auto ring = ring_of(4);
  ring.put_data(make(0));
  auto dto = nlohmann::ordered_json(ring.to_dto()).get<SharedMemoryRingBufferDTO>();
  auto reader = SharedMemoryRingBuffer::recreate(dto, true);
  EXPECT_FALSE(reader.original());
  EXPECT_TRUE(intact(reader.get_data_by_index(0), 0));

  EXPECT_EQ(error_text<ValueError>([&] { reader.unlink(); }),
            "Cannot unlink a non-original SharedMemoryRingBuffer");
  // The ownership check comes before the valid flags are touched, so the ring goes on working for
  // everyone.
  EXPECT_TRUE(reader.valid());

  ring.close_and_unlink();
  EXPECT_FALSE(reader.valid());
  // Both reads look at the write head first and fail there, which is why the message speaks of an
  // element and not of the ring.
  for (auto read : std::vector<std::function<void()>>{[&] { reader.get_data_by_index(0); },
                                                      [&] { reader.get_latest_data(); }}) {
    EXPECT_EQ(error_text<ValueError>(read),
              "Cannot retrieve data from an invalid SharedMemoryElement.");
  }
  reader.close();
}

// Writes `count` records into the ring of the DTO given as JSON, never overwriting unread ones.
QUILTRA_CHILD_ROLE("ring-writer") {
  auto ring = SharedMemoryRingBuffer::recreate(
      nlohmann::ordered_json::parse(args.at(0)).get<SharedMemoryRingBufferDTO>(), false);
  int count = std::stoi(args.at(1));
  bool overwrite = args.at(2) == "overwrite";
  // One record is refilled for each write; put_data copies its bytes into the ring, so reuse is
  // fine.
  auto record = RecordArray::single(ring.dtype());
  for (int i = 0; i < count; ++i) {
    fill(record, i);
    while (true) {
      try {
        // Without overwriting, a full ring throws, and the same record is offered again until the
        // reader has made room. No record is skipped.
        ring.put_data(record, overwrite);
        break;
      } catch (const ValueError&) {
        std::this_thread::yield();  // the reader has not caught up
      }
    }
  }
  return 0;
}

TEST(SharedMemoryRingBuffer, WriterProcessAndReaderExchangeRecordsIntact) {
  constexpr int COUNT = 10'000;
  // 10,000 records through 16 slots go round the ring 625 times.
  auto ring = SharedMemoryRingBuffer::create(make(0, 1024), false, ONE_GIGABYTE, 16);
  auto writer = testing::spawn_child(
      "ring-writer", {nlohmann::ordered_json(ring.to_dto()).dump(), std::to_string(COUNT), "keep"});
  RecordArray rec;
  int received = 0;
  while (received < COUNT) {
    if (!ring.new_data_available()) {
      // The order matters: the writer may put its last record and exit just after the look above.
      // Only an ended writer and a ring that is still empty afterwards mean that records are
      // lacking.
      ASSERT_FALSE(writer.poll().has_value() && !ring.new_data_available()) << "writer ended early";
      std::this_thread::yield();
      continue;
    }
    ring.get_next_data(rec);
    // The records must come in order without gaps, so the count received so far is also the index
    // expected.
    ASSERT_TRUE(intact(rec, received)) << "record " << received;
    ++received;
  }
  EXPECT_EQ(writer.wait(60.0), 0);
}

TEST(SharedMemoryRingBuffer, ReaderRacingTheWriterNeverSeesATornRecord) {
  constexpr int WRITES = 20'000;
  // Large records and only four slots make it likely that a copy and a write overlap.
  auto ring = SharedMemoryRingBuffer::create(make(0, PAYLOAD), false, ONE_GIGABYTE, 4);
  auto writer = testing::spawn_child("ring-writer", {nlohmann::ordered_json(ring.to_dto()).dump(),
                                                     std::to_string(WRITES), "overwrite"});
  auto reader = SharedMemoryRingBuffer::recreate(ring.to_dto(), true);
  RecordArray rec;
  int good = 0;
  int refused = 0;
  while (!writer.poll().has_value()) {
    if (!reader.first_data_written()) continue;
    // Aims at the slot that is written next: with head 9 and length 4 this is record 6, whose slot
    // record 10 will take. The lower bound of 0 covers the first writes, when the ring is not yet
    // full.
    std::int64_t oldest = std::max<std::int64_t>(
        0, reader.last_written_index().value() - (reader.ring_buffer_length() - 1));
    try {
      reader.get_data_by_index(oldest, rec);
      ASSERT_TRUE(intact(rec, oldest)) << "torn or wrong record at index " << oldest;
      ++good;
    } catch (const IndexError&) {
      ++refused;  // raced the writer: refused, never torn
    }
  }
  EXPECT_EQ(writer.wait(60.0), 0);
  // How the reads divide depends on timing, so the test only asks that some read took place.
  EXPECT_GT(good + refused, 0);
}

// A reader that took the write head's wait before looking sleeps until the next record, however
// long, and wakes with it: it need not poll. (A lost wake-up would leave it asleep for a minute.)
TEST(SharedMemoryRingBuffer, ReaderSleepingOnTheWriteHeadWakesWithTheNextRecord) {
  auto ring = ring_of(4);
  const auto reader = SharedMemoryRingBuffer::recreate(ring.to_dto(), /*read_only=*/true);
  std::promise<std::pair<FutexWaiter, pid_t>> armed;
  auto woke = std::async(std::launch::async, [&] {
    // Taken before the head is examined. A record written between the two changes the number from
    // the value noted here, so the futex wait returns at once and no wake-up is missed.
    const FutexWaiter waiter = reader.write_waiter();
    armed.set_value({waiter, ::gettid()});
    while (!reader.first_data_written()) futex_wait_any({&waiter, 1}, std::chrono::minutes(1));
    return reader.get_latest_data().get<std::int64_t>("index");
  });
  const auto [taken, waiting_thread] = armed.get_future().get();
  // The futex compares a 32-bit word, so the head of -1 appears as its lower half with all bits
  // set.
  EXPECT_EQ(taken.expected, static_cast<std::uint32_t>(-1));  // the head before any record
  // Waits until the thread really sleeps; otherwise the write might come first and the wake-up
  // would go untested.
  ASSERT_TRUE(testing::wait_until_asleep_in_futex(waiting_thread, std::chrono::seconds(30)));
  ring.put_data(make(0));
  // Shorter than the one-minute limit of the sleep, so a reader that wakes only by its time-out
  // fails here.
  ASSERT_EQ(woke.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(woke.get(), 0);

  // Only numbers of a whole futex word or more can be waited on.
  auto small = SharedMemoryNumber::create(false, ScalarType::INT8, 0);
  EXPECT_EQ(error_text<TypeError>([&] { small.change_waiter(); }),
            "Only a number of 32 or 64 bits can be waited on");
}

// A ring of 512 records of 56 bytes: 28,672 bytes of records and 4,096 of slot guards, so its data
// block is 8 pages; each of its other 8 blocks takes one.
constexpr std::size_t FLAGGED_RING_DATA_PAGES = 8;
// An index of 8 bytes and a payload of 48 make the 56-byte record.
SharedMemoryRingBuffer flagged_ring() {
  return SharedMemoryRingBuffer::create(make(0, 48), false, ONE_GIGABYTE, 512);
}

// In a /dev/shm with room for the ring's data block and args[0] more pages: makes the ring; exit 0
// made, 1 refused naming the room with no block left, 2 refused with blocks left or otherwise.
QUILTRA_CHILD_ROLE("ring-in-little-room") {
  const std::size_t pages = FLAGGED_RING_DATA_PAGES + std::stoul(args.at(0));
  // The limit applies to a /dev/shm of the child's own, so other processes neither lose room nor
  // use any of it up.
  if (!testing::enter_private_dev_shm(pages * 4096)) return testing::NO_PRIVATE_DEV_SHM;
  try {
    auto ring = flagged_ring();
    return 0;
  } catch (const OSError& error) {
    // Listed after create() has thrown, when the pieces it had made should be gone already.
    const auto left = testing::own_shared_memory_names();
    for (const auto& name : left) std::printf("left: %s\n", name.c_str());
    const bool named =
        std::string_view(error.what()).find("Not enough shared memory") != std::string_view::npos;
    return named && left.empty() ? 1 : 2;
  }
}

// A ring is nine blocks; whichever does not fit, those made before it go with the refusal.
TEST(SharedMemoryRingBuffer, ARingRefusedAtAnyOfItsBlocksLeavesNoneBehind) {
  // The ring's three parts have three blocks each. With k extra pages the data block and k
  // one-page blocks fit, so each value up to 7 makes a different block fail, and 8 is the first
  // that suffices.
  for (int extra_pages = 0; extra_pages <= 8; ++extra_pages) {
    auto child = testing::spawn_child("ring-in-little-room", {std::to_string(extra_pages)});
    // A child that gives no exit code in time counts as -1, which matches neither expected result.
    const int code = child.wait(30.0).value_or(-1);
    if (code == testing::NO_PRIVATE_DEV_SHM) GTEST_SKIP() << "no private /dev/shm here";
    EXPECT_EQ(code, extra_pages == 8 ? 0 : 1) << extra_pages << " pages beside the data block";
  }
}

}  // namespace
}  // namespace quiltra::runtime
