#include "runtime/ipc/interprocess_queue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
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
  std::memcpy(block.data() + QUEUE_DATA_OFFSET + header.tail % header.capacity, &length, 4);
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
