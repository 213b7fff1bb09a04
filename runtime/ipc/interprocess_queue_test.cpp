#include "runtime/ipc/interprocess_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "runtime/errors.h"
#include "runtime/ipc/interprocess_queue_layout.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/ipc/test_support.h"

namespace quiltra::runtime {
namespace {

InterprocessQueue attach_from(const std::vector<std::string>& args) {
  return InterprocessQueue::attach(
      nlohmann::ordered_json::parse(args.at(0)).get<InterprocessQueueDTO>());
}

std::string dto_text(const InterprocessQueue& queue) {
  return nlohmann::ordered_json(queue.to_dto()).dump();
}

TEST(MessageCodec, KeepsKeyOrderAndRawBytes) {
  Message message = {
      {"zeta", 1}, {"alpha", {1.5, "x", nullptr}}, {"bytes", Message::binary({0, 255, 7})}};
  auto decoded = decode_message(encode_message(message));
  EXPECT_EQ(decoded, message);
  EXPECT_EQ(decoded.begin().key(), "zeta");
  EXPECT_EQ(decoded["bytes"].get_binary(), (std::vector<std::uint8_t>{0, 255, 7}));
  std::vector<std::uint8_t> broken{0x82, 0xa1};
  EXPECT_THROW(decode_message(broken), ValueError);
}

TEST(InterprocessQueue, BoundedPutDropsWhenFullAndKeepsOrder) {
  auto queue = InterprocessQueue::create(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.put_message_nowait({{"n", i}}));
  EXPECT_FALSE(queue.put_message_nowait({{"n", 3}}));  // dropped, no wait
  EXPECT_FALSE(queue.put_message({{"n", 3}}, 0.05));   // no room came
  EXPECT_EQ(queue.qsize(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.get_message(1.0)->at("n"), i);
  EXPECT_FALSE(queue.get_message(0.05).has_value());  // timeout, empty
  EXPECT_FALSE(queue.get_message(0.0).has_value());
}

TEST(InterprocessQueue, ByteCapacityBoundsAndWrapsAround) {
  auto queue = InterprocessQueue::create(100, 64);
  std::vector<std::uint8_t> big(61), out;
  EXPECT_THROW(queue.put_nowait(big), ValueError);  // larger than the whole queue
  std::vector<std::uint8_t> message(20);
  for (int round = 0; round < 50; ++round) {  // positions wrap many times
    for (auto& b : message) b = static_cast<std::uint8_t>(round);
    ASSERT_TRUE(queue.put_nowait(message));
    ASSERT_TRUE(queue.put_nowait(message));
    EXPECT_FALSE(queue.put_nowait(message));  // 3 x 32 bytes do not fit in 64
    ASSERT_TRUE(queue.get_nowait(out));
    ASSERT_TRUE(queue.get_nowait(out));
    EXPECT_EQ(out, message);
  }
}

// Message `seq` of the growth tests: its size and every byte follow from its number.
std::vector<std::uint8_t> numbered_message(std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> message(size, static_cast<std::uint8_t>(seq * 31 + 7));
  std::memcpy(message.data(), &seq, std::min(size, sizeof(seq)));
  return message;
}
std::size_t numbered_size(std::uint32_t seq) { return 4 + seq * 37 % 2000; }

TEST(InterprocessQueue, GrowsAsMessagesNeedKeepingTheirOrderAndGoesBackToItsFirstRoom) {
  auto queue = InterprocessQueue::create(1'000'000, 16 << 20, 256);
  const auto first_room = testing::own_shared_memory_bytes();
  // Puts run ahead of gets by more and more, so the ring grows while its messages wrap around.
  std::uint32_t put = 0;
  std::uint32_t got = 0;
  std::vector<std::uint8_t> out;
  for (std::uint32_t round = 0; round < 300; ++round) {
    for (std::uint32_t i = 0; i < round % 7 + 2; ++i, ++put) {
      ASSERT_TRUE(queue.put_nowait(numbered_message(put, numbered_size(put)))) << put;
    }
    for (std::uint32_t i = 0; i < round % 5; ++i, ++got) {
      ASSERT_TRUE(queue.get_nowait(out));
      ASSERT_EQ(out, numbered_message(got, numbered_size(got))) << got;
    }
  }
  EXPECT_GT(testing::own_shared_memory_bytes(), first_room + (256 << 10)) << "it grew";
  while (got < put) {
    ASSERT_TRUE(queue.get_nowait(out));
    ASSERT_EQ(out, numbered_message(got, numbered_size(got))) << got;
    ++got;
  }
  EXPECT_EQ(testing::own_shared_memory_bytes(), first_room) << "emptied, it holds its first room";

  // Up to its bound: then it is full, and a message larger than the bound is an error.
  auto bounded = InterprocessQueue::create(100, 8192, 1024);
  const std::vector<std::uint8_t> message(3000);
  EXPECT_TRUE(bounded.put_nowait(message));
  EXPECT_TRUE(bounded.put_nowait(message));
  EXPECT_FALSE(bounded.put_nowait(message));
  EXPECT_THROW(bounded.put_nowait(std::vector<std::uint8_t>(8192)), ValueError);
}

// Puts messages 0 .. count-1 of the growth tests, never waiting.
QUILTRA_CHILD_ROLE("numbered-producer") {
  auto queue = attach_from(args);
  const auto count = static_cast<std::uint32_t>(std::stoul(args.at(1)));
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    if (!queue.put_nowait(numbered_message(seq, numbered_size(seq)))) return 2;
  }
  return 0;
}

TEST(InterprocessQueue, AnotherProcessGrowsTheQueueAndTheOwnerReadsEveryMessage) {
  constexpr std::uint32_t COUNT = 4000;
  auto queue = InterprocessQueue::create(1'000'000, 64 << 20, 4096);
  const auto first_room = testing::own_shared_memory_bytes();
  // Read while it is written, and once it has ended with everything unread.
  for (bool concurrently : {true, false}) {
    SCOPED_TRACE(concurrently ? "read while written" : "read after the writer ended");
    auto producer =
        testing::spawn_child("numbered-producer", {dto_text(queue), std::to_string(COUNT)});
    if (!concurrently) {
      ASSERT_EQ(producer.wait(30.0), 0);
    }
    std::vector<std::uint8_t> out;
    for (std::uint32_t seq = 0; seq < COUNT; ++seq) {
      ASSERT_TRUE(queue.get(out, 30.0)) << seq;
      ASSERT_EQ(out, numbered_message(seq, numbered_size(seq))) << seq;
    }
    if (concurrently) {
      ASSERT_EQ(producer.wait(30.0), 0);
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(testing::own_shared_memory_bytes(), first_room);
  }
}

// In a /dev/shm of 256 KiB: puts 8 KiB messages until the queue cannot grow, prints the error and
// reads back every message put before it.
QUILTRA_CHILD_ROLE("grow-in-small-dev-shm") {
  if (!testing::enter_private_dev_shm(256 << 10)) return testing::NO_PRIVATE_DEV_SHM;
  auto queue = InterprocessQueue::create(1'000'000, 64 << 20, 4096);
  std::uint32_t put = 0;
  try {
    while (queue.put_nowait(numbered_message(put, 8192))) ++put;
    return 2;  // full without an error
  } catch (const OSError& error) {
    std::printf("%s\n", error.what());
  }
  std::vector<std::uint8_t> out;
  for (std::uint32_t seq = 0; seq < put; ++seq) {
    if (!queue.get_nowait(out) || out != numbered_message(seq, 8192)) return 3;
  }
  if (!queue.empty() || put == 0) return 4;
  return testing::own_shared_memory_names().size() == 1 ? 0 : 5;  // the queue's own block
}

TEST(InterprocessQueue, AGrowthWithoutRoomIsAnErrorNamingItAndKeepsWhatWasPut) {
  SpawnOptions options;
  options.pipe_stdout = true;
  auto child = testing::spawn_child("grow-in-small-dev-shm", {}, options);
  const auto line = child.read_stdout_line(30.0).value_or("");
  const int code = child.wait(30.0).value_or(-1);
  if (code == testing::NO_PRIVATE_DEV_SHM) GTEST_SKIP() << "no private /dev/shm here";
  EXPECT_EQ(code, 0) << line;
  for (const char* part :
       {"Not enough shared memory: /quiltra.", " needs ", " are left in /dev/shm"}) {
    EXPECT_NE(line.find(part), std::string::npos) << line;
  }
}

// Bytes in use in /dev/shm, named or not (a block unlinked while mapped still holds its pages).
std::uint64_t dev_shm_used() {
  struct statvfs room {};
  if (::statvfs("/dev/shm", &room) != 0) return 0;
  return std::uint64_t(room.f_blocks - room.f_bfree) * room.f_frsize;
}

// In a /dev/shm of its own: a publisher's handle grows the queue to 8 MiB and then stays idle,
// while the owner reads every message (the queue moves back to its first room). /dev/shm in use
// is back to its figure before the burst, although the publisher never takes the lock again.
QUILTRA_CHILD_ROLE("idle-publisher-after-a-burst") {
  if (!testing::enter_private_dev_shm(64 << 20)) return testing::NO_PRIVATE_DEV_SHM;
  auto queue = InterprocessQueue::create(1'000'000, 32 << 20, 4096);
  auto publisher = InterprocessQueue::attach(queue.to_dto());
  const std::uint64_t idle = dev_shm_used();
  std::uint32_t put = 0;
  while (put < 64) {
    if (!publisher.put_nowait(numbered_message(put, 128 << 10))) return 2;
    ++put;
  }
  const std::uint64_t grown = dev_shm_used();
  std::vector<std::uint8_t> out;
  for (std::uint32_t seq = 0; seq < put; ++seq) {
    if (!queue.get_nowait(out) || out != numbered_message(seq, 128 << 10)) return 3;
  }
  std::printf("in use: %llu idle, %llu grown, %llu after\n", (unsigned long long)idle,
              (unsigned long long)grown, (unsigned long long)dev_shm_used());
  if (grown < idle + (8 << 20)) return 4;  // it did grow
  return dev_shm_used() == idle ? 0 : 5;
}

TEST(InterprocessQueue, AnIdlePublisherHoldsNoRoomOnceTheQueueMovedBack) {
  SpawnOptions options;
  options.pipe_stdout = true;
  auto child = testing::spawn_child("idle-publisher-after-a-burst", {}, options);
  const auto line = child.read_stdout_line(30.0).value_or("");
  const int code = child.wait(30.0).value_or(-1);
  if (code == testing::NO_PRIVATE_DEV_SHM) GTEST_SKIP() << "no private /dev/shm here";
  EXPECT_EQ(code, 0) << line;
}

TEST(InterprocessQueue, GetWaitsForAPutFromAnotherThread) {
  auto queue = InterprocessQueue::create(10);
  auto other = InterprocessQueue::attach(queue.to_dto());
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    other.put_message_nowait({{"hello", true}});
  });
  auto got = queue.get_message(30.0);
  producer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("hello"), true);
}

// Sets the event of the DTO given.
QUILTRA_CHILD_ROLE("sets-event") {
  SharedEvent::attach({args.at(0)}).set();
  return 0;
}

TEST(InterprocessQueue, WaitAnyWakesOnAPutToAnyQueueOrOnTheCallersWord) {
  using Clock = std::chrono::steady_clock;
  auto first = InterprocessQueue::create(10);
  auto second = InterprocessQueue::create(10);
  std::array<InterprocessQueue*, 2> queues{&first, &second};
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  // Nothing comes: the wait times out.
  auto start = Clock::now();
  InterprocessQueue::wait_any(queues, 0.05);
  EXPECT_GE(seconds_since(start), 0.04);

  // A put by another process into the second queue ends a long wait.
  auto producer = testing::spawn_child("queue-producer", {dto_text(second), "7", "1"});
  start = Clock::now();
  while (second.empty() && seconds_since(start) < 30.0) InterprocessQueue::wait_any(queues, 30.0);
  EXPECT_LT(seconds_since(start), 20.0);
  EXPECT_EQ(producer.wait(30.0), 0);

  // A queue that already holds a message: no wait at all.
  start = Clock::now();
  InterprocessQueue::wait_any(queues, 30.0);
  EXPECT_LT(seconds_since(start), 20.0);

  // The caller's own word (here an event another process sets) ends it too.
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(second.get_nowait(out));
  auto event = SharedEvent::create();
  auto setter = testing::spawn_child("sets-event", {event.to_dto().shm_name});
  start = Clock::now();
  while (!event.is_set() && seconds_since(start) < 30.0) {
    const FutexWaiter cleared = event.while_clear();
    InterprocessQueue::wait_any(queues, 30.0, {&cleared, 1});
  }
  EXPECT_LT(seconds_since(start), 20.0);
  EXPECT_EQ(setter.wait(30.0), 0);
}

// Puts `count` numbered messages from producer `id`, waiting for room when the queue is full.
QUILTRA_CHILD_ROLE("queue-producer") {
  auto queue = attach_from(args);
  int id = std::stoi(args.at(1));
  int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    if (!queue.put_message({{"producer", id}, {"seq", i}}, 30.0)) return 2;
  }
  return 0;
}

TEST(InterprocessQueue, SeveralProducerProcessesKeepTheirOrder) {
  constexpr int PRODUCERS = 3;
  constexpr int COUNT = 2000;
  auto queue = InterprocessQueue::create(50);
  std::vector<ChildProcess> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.push_back(testing::spawn_child(
        "queue-producer", {dto_text(queue), std::to_string(p), std::to_string(COUNT)}));
  }
  std::map<int, int> next;
  for (int received = 0; received < PRODUCERS * COUNT; ++received) {
    auto message = queue.get_message(30.0);
    ASSERT_TRUE(message.has_value()) << "after " << received;
    int producer = message->at("producer");
    ASSERT_EQ(message->at("seq").get<int>(), next[producer]++) << "producer " << producer;
  }
  for (auto& p : producers) EXPECT_EQ(p.wait(30.0), 0);
}

// Takes the queue's lock and leaves half a message behind, then waits to be killed.
QUILTRA_CHILD_ROLE("die-inside-queue") {
  auto block = SharedMemoryBlock::attach(args.at(0));
  auto& header = *reinterpret_cast<InterprocessQueue::Header*>(block.data());
  pthread_mutex_lock(&header.mutex);
  std::uint32_t length = 1000;
  std::memcpy(block.data() + QUEUE_DATA_OFFSET + header.tail % header.inline_capacity, &length, 4);
  std::printf("locked\n");
  std::fflush(stdout);
  pause();
  return 0;
}

TEST(InterprocessQueue, AProducerKilledInsideTheQueueDoesNotWedgeOthers) {
  auto queue = InterprocessQueue::create(10);
  ASSERT_TRUE(queue.put_message_nowait({{"before", 1}}));
  SpawnOptions options;
  options.pipe_stdout = true;
  auto child = testing::spawn_child("die-inside-queue", {queue.to_dto().shm_name}, options);
  ASSERT_EQ(child.read_stdout_line(30.0), "locked");
  child.send_signal(SIGKILL);
  child.wait(30.0);

  EXPECT_EQ(queue.qsize(), 1u);  // the half message is gone, the whole one kept
  EXPECT_TRUE(queue.put_message_nowait({{"after", 2}}));
  EXPECT_EQ(queue.get_message(1.0)->at("before"), 1);
  EXPECT_EQ(queue.get_message(1.0)->at("after"), 2);
}

// Fills the queue past its size and ends normally with the messages unread.
QUILTRA_CHILD_ROLE("fill-and-exit") {
  auto queue = attach_from(args);
  for (int i = 0; i < 100; ++i) queue.put_message_nowait({{"i", i}});
  return 0;
}

TEST(InterprocessQueue, UnreadMessagesDoNotHoldAProcessAtExit) {
  auto queue = InterprocessQueue::create(10);
  auto child = testing::spawn_child("fill-and-exit", {dto_text(queue)});
  EXPECT_EQ(child.wait(30.0), 0);
  EXPECT_EQ(queue.qsize(), 10u);
}

// Sets the flag, bumps the counter and sets the event of the DTOs given.
QUILTRA_CHILD_ROLE("shared-values") {
  auto flag = SharedValue<std::int8_t>::attach({args.at(0)});
  auto event = SharedEvent::attach({args.at(1)});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  flag.store(1);
  event.set();
  return 0;
}

TEST(SharedValue, FlagAndEventCrossProcesses) {
  auto flag = SharedValue<std::int8_t>::create(0);
  auto event = SharedEvent::create();
  EXPECT_FALSE(event.wait(std::chrono::milliseconds(1)));
  auto child =
      testing::spawn_child("shared-values", {flag.to_dto().shm_name, event.to_dto().shm_name});
  EXPECT_TRUE(event.wait(std::chrono::seconds(30)));
  EXPECT_EQ(flag.load(), 1);
  EXPECT_EQ(child.wait(30.0), 0);
  event.clear();
  EXPECT_FALSE(event.is_set());
}

}  // namespace
}  // namespace quiltra::runtime
