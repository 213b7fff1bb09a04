/*
 * Exercises the bus with real worker processes that publish numbers while the test reads the
 * subscriptions. Topics and worker entries are registered at namespace scope, so a bus created in
 * a test contains them and a worker can be started by its entry. Most checks rest on numbers
 * arriving in sequence, which shows loss, reordering and duplicates alike. Others cover release,
 * closing, idle sleeping, a relay that dies and the texts of refused calls. The fixture's stop
 * flag tells whether the relay has failed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "processing/pubsub/pubsub_manager.h"
#include "processing/pubsub/topic_queues.h"
#include "processing/testing/worker_registry_test.h"
#include "runtime/errors.h"
#include "runtime/ipc/test_support.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/logs/process_identity.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

using namespace std::chrono_literals;
using runtime::Message;
using runtime::SharedFlag;
using runtime::SharedValue;
using runtime::SharedValueDTO;
using runtime::WorkerContext;
using runtime::WorkerMode;
using runtime::WorkerRegistry;
using runtime::testing::error_text;
using test_support::wait_until;

// type_name() has to equal the name given to create_topic, since publish compares the two and
// refuses a mismatch.
struct NumberMessage final : TopicMessageABC {
  explicit NumberMessage(std::int64_t n) : n(n) {}
  std::int64_t n;
  std::string_view type_name() const override { return "TestNumberMessage"; }
  Message to_message() const override { return {{"n", n}}; }
};
// No topic is registered for this type; it serves to trigger the type check.
struct OtherMessage final : TopicMessageABC {
  std::string_view type_name() const override { return "TestOtherMessage"; }
  Message to_message() const override { return Message::object(); }
};

// Tests pass these references on as they are, because find_topic compares addresses and a copy
// would count as unknown.
const TopicClass& NumberTopic = create_topic("TestNumberMessage");
// A maximum of 0 makes the topic unbounded.
const TopicClass& UnboundedNumberTopic = create_topic("TestUnboundedNumberMessage", 0);
// The name contains the replaced word twice, as a check that the topic name has both occurrences
// changed.
const TopicClass& DoubledTopic = create_topic("MessageOfMessages");
// Two messages of 100 bytes per queue.
const TopicClass& BlobTopic = create_topic("TestBlobMessage", 2, 100);

// The encoded message is larger than the text, so tests measure the encoded size instead of
// relying on the text length.
struct BlobMessage final : TopicMessageABC {
  explicit BlobMessage(std::size_t size) : text(size, 'x') {}
  std::string text;
  std::string_view type_name() const override { return "TestBlobMessage"; }
  Message to_message() const override { return {{"text", text}}; }
};

struct UnboundedNumberMessage final : TopicMessageABC {
  explicit UnboundedNumberMessage(std::int64_t n) : n(n) {}
  std::int64_t n;
  std::string_view type_name() const override { return "TestUnboundedNumberMessage"; }
  Message to_message() const override { return {{"n", n}}; }
};

// Publishes numbers 0 .. count-1 into "queue". With "acked" (a shared counter the reading test
// bumps) it stays at most 50 messages ahead of that reader.
const auto& PUBLISHES =
    runtime::register_worker_entry("test.pubsub.publishes", [](const WorkerContext& c) {
      auto queue = attach_queue(c.kwargs.at("queue"));
      const auto count = c.kwargs.at("count").get<std::int64_t>();
      std::optional<SharedValue<std::int64_t>> acked;
      if (c.kwargs.contains("acked")) {
        acked = SharedValue<std::int64_t>::attach(c.kwargs.at("acked").get<SharedValueDTO>());
      }
      const bool unbounded = c.kwargs.value("unbounded", false);
      for (std::int64_t i = 0; i < count; ++i) {
        // With the counter starting at -1, numbers 0 to 49 go out at once (49 + 1 = 50), and 50
        // waits until 0 has been acknowledged (50 + 1 = 51). That lag stays below the 100 messages
        // a bounded subscription keeps, so the reader loses none. The stop check lets the worker
        // end even if the reader has given up.
        while (acked && i - acked->load() > 50 && !c.should_stop())
          std::this_thread::sleep_for(50us);
        bool put =
            unbounded
                ? put_message(*queue, UnboundedNumberMessage(i), [&] { return c.should_stop(); })
                : put_message(*queue, NumberMessage(i), [&] { return c.should_stop(); });
        // Told to stop while waiting for room: a plain return lets the process end with exit code
        // 0.
        if (!put) return;
      }
    });

// Reports in "result" (a queue) the text of the failure to create a bus in a worker process.
const auto& CREATES_BUS =
    runtime::register_worker_entry("test.pubsub.creates_bus", [](const WorkerContext& c) {
      auto result = attach_queue(c.kwargs.at("result"));
      // The test gives this queue room for one message, and exactly one is put, so no waiting is
      // needed.
      result->put_message_nowait({{"text", error_text<RuntimeError>([&] {
                                     PubSubTopicManager::create(c.global_kill_flag);
                                   })}});
    });

std::int64_t number(const Message& message) { return message.at("n").get<std::int64_t>(); }

class PubSub : public test_support::WorkerRegistryTest {};

// Two subscriptions of one topic get the same 10000 messages, but just one is read along the way.
// The unread one must overflow without slowing or disturbing the other.
TEST_F(PubSub, AnUnreadSubscriptionKeepsTheNewestHundredAndAReaderGetsEverythingInOrder) {
  auto bus = PubSubTopicManager::create(flag);
  auto unread = bus->get_subscription(NumberTopic);
  auto reader = bus->get_subscription(NumberTopic);
  // One below the first number, meaning that nothing has been read yet.
  auto acked = SharedValue<std::int64_t>::create(-1);
  auto worker =
      registry.create_worker(PUBLISHES, "publisher", nullptr, true,
                             {{"queue", queue_argument(bus->get_publication_queue(NumberTopic))},
                              {"count", 10000},
                              {"acked", acked.to_dto()}});
  worker->start();
  std::vector<std::int64_t> received;
  while (received.size() < 10000) {
    auto message = reader->get_message(30.0);
    ASSERT_TRUE(message.has_value()) << "after " << received.size();
    received.push_back(number(*message));
    // Lets the publisher move on; without it the worker would stop after 50 numbers and the loop
    // would run into its timeout.
    acked.store(received.back());
  }
  ASSERT_TRUE(worker->join(30.0));
  EXPECT_EQ(worker->exitcode(), 0);
  for (std::int64_t i = 0; i < 10000; ++i) ASSERT_EQ(received[i], i);

  // The reader may see the last number while the relay is still in that pass. A drain takes the
  // same lock, so the pass is over before the unread queue is looked at.
  bus->drain();
  std::vector<std::int64_t> kept;
  while (auto message = unread->get_message(0.0)) kept.push_back(number(*message));
  // The oldest messages give way to new ones, which leaves 10000 - 100 = 9900 up to 9999.
  ASSERT_EQ(kept.size(), 100u);
  for (std::int64_t i = 0; i < 100; ++i) EXPECT_EQ(kept[i], 9900 + i);

  // A late subscription sees only later messages; a topic without subscribers loses them.
  bus->publish(NumberTopic, NumberMessage(-5));
  auto relayed = reader->get_message(30.0);  // -5 has been relayed
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(number(*relayed), -5);
  // Subscribing waits for the lock of a running pass, so the pass that carried -5 cannot also feed
  // this queue.
  auto late = bus->get_subscription(NumberTopic);
  bus->publish(NumberTopic, NumberMessage(-6));
  bus->publish(UnboundedNumberTopic, UnboundedNumberMessage(-7));
  auto message = late->get_message(30.0);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(number(*message), -6);
  bus->close();
  EXPECT_FALSE(is_set(flag));
}

// The publisher runs far ahead of the reader with no acknowledgements, and still nothing may be
// dropped, unlike on a bounded topic.
TEST_F(PubSub, TheUnboundedTopicHoldsEverythingForALateReader) {
  auto bus = PubSubTopicManager::create(flag);
  auto subscription = bus->get_subscription(UnboundedNumberTopic);
  auto worker = registry.create_worker(
      PUBLISHES, "unbounded-publisher", nullptr, true,
      {{"queue", queue_argument(bus->get_publication_queue(UnboundedNumberTopic))},
       {"count", 100000},
       {"unbounded", true}});
  worker->start();
  // Gives the worker a head start, so that messages pile up before the first read.
  std::this_thread::sleep_for(1s);
  std::int64_t expected = 0;
  while (expected < 100000) {
    auto message = subscription->get_message(30.0);
    ASSERT_TRUE(message.has_value()) << "after " << expected;
    ASSERT_EQ(number(*message), expected);
    ++expected;
  }
  ASSERT_TRUE(worker->join(30.0));
  EXPECT_EQ(worker->exitcode(), 0);
  // After the full count nothing may follow, which would be a duplicate.
  EXPECT_FALSE(subscription->get_message(0.05).has_value());
  bus->close();
}

// A node's subscriptions released when it leaves its pipeline: their blocks are gone, the relay
// feeds them no more (a worker's own handle gets nothing new), and the topics' other subscriptions
// go on. Releasing again, a queue the bus does not hold, or after close does nothing.
TEST_F(PubSub, AReleasedSubscriptionIsFedNoMoreAndItsBlockIsFreed) {
  auto bus = PubSubTopicManager::create(flag);
  auto kept = bus->get_subscription(NumberTopic);
  auto released = bus->get_subscription(NumberTopic);
  auto released_unbounded = bus->get_subscription(UnboundedNumberTopic);
  // On Linux a POSIX shared memory block appears as a file under /dev/shm, so its removal can be
  // checked by path.
  const std::string block = "/dev/shm" + released->to_dto().shm_name;
  ASSERT_TRUE(std::filesystem::exists(block));
  // A separate mapping of the same block, as a worker would have. It stays readable after the
  // block's name is gone, which makes it possible to check that nothing new was written.
  auto workers_handle = attach_queue(queue_argument(released));

  const std::vector<QueueHandle> node = {released, released_unbounded};
  bus->release_subscriptions(node);
  // The bus and the test share one queue object, so the release closes the test's handle too.
  EXPECT_FALSE(released->is_open());
  EXPECT_FALSE(std::filesystem::exists(block));
  EXPECT_EQ(find_topic(bus->topics(), NumberTopic).subscription_count(), 1u);
  EXPECT_EQ(find_topic(bus->topics(), UnboundedNumberTopic).subscription_count(), 0u);

  bus->publish(NumberTopic, NumberMessage(1));
  bus->publish(UnboundedNumberTopic, UnboundedNumberMessage(2));
  auto message = kept->get_message(30.0);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(number(*message), 1);
  // Reading 1 does not prove that the second topic's message has been relayed; the drain makes
  // sure of it before the checks that nothing arrived or was held.
  bus->drain();
  EXPECT_FALSE(workers_handle->get_message(0.0).has_value());
  EXPECT_FALSE(find_topic(bus->topics(), UnboundedNumberTopic).holds_messages());

  auto elsewhere =
      std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::create(4));
  // One queue already released and one that never belonged to the bus: both are skipped, and the
  // foreign one must stay open.
  const std::vector<QueueHandle> strangers = {released, elsewhere};
  bus->release_subscriptions(strangers);
  EXPECT_TRUE(elsewhere->is_open());
  EXPECT_EQ(find_topic(bus->topics(), NumberTopic).subscription_count(), 1u);
  bus->close();
  // close() has already closed this queue and dropped the relay, so the call has nothing left to
  // work on.
  const std::vector<QueueHandle> after_close = {kept};
  bus->release_subscriptions(after_close);
  EXPECT_FALSE(is_set(flag));
}

TEST_F(PubSub, CloseDrainsWhatAWorkerPutJustBeforeItEnded) {
  auto bus = PubSubTopicManager::create(flag);
  auto subscription = bus->get_subscription(NumberTopic);
  // A second handle, as a worker reading the subscription holds it: it outlives the close.
  auto reader = runtime::InterprocessQueue::attach(subscription->to_dto());
  // 60 messages fit into the subscription's 100, so none is pushed out before the test reads them.
  auto worker = registry.create_worker(
      PUBLISHES, "last-words", nullptr, true,
      {{"queue", queue_argument(bus->get_publication_queue(NumberTopic))}, {"count", 60}});
  worker->start();
  ASSERT_TRUE(worker->join(30.0));
  // Some numbers may have been relayed already and the rest moved by the drain inside close();
  // either way all 60 must be there when it returns.
  bus->close();
  for (std::int64_t i = 0; i < 60; ++i) {
    // A zero timeout is enough, because nothing is moved any more after close().
    auto message = reader.get_message(0.0);
    ASSERT_TRUE(message.has_value()) << i;
    EXPECT_EQ(number(*message), i);
  }
  // The two calls fail differently after close(): a subscription asks for the relay first, while
  // publish looks up the topic first and finds an empty list.
  EXPECT_EQ(error_text<RuntimeError>([&] { bus->get_subscription(NumberTopic); }),
            "PubSubTopicManager has no relay — was it created via create()?");
  EXPECT_EQ(error_text<ValueError>([&] { bus->publish(NumberTopic, NumberMessage(1)); }),
            "Unknown topic type: TestNumberTopic. Available topics: []");
}

// How often the bus's relay thread has gone to sleep so far.
long relay_sleeps() {
  // Linux lists the threads of a process here, and `comm` holds the name that the relay thread
  // gives itself at the start of its loop.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "PubSubRelay") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The prefix is 24 characters long, so the number follows from there; std::stol skips the
      // blank in front of it. Matching at the start of the line keeps out the nonvoluntary
      // counter.
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
  }
  // No thread has that name, either because the relay has not named itself yet or because none is
  // running.
  return -1;
}

TEST_F(PubSub, AnIdleRelaySleepsUntilAPublicationWakesIt) {
  auto bus = PubSubTopicManager::create(flag);
  auto subscription = bus->get_subscription(NumberTopic);
  ASSERT_TRUE(wait_until([] { return relay_sleeps() >= 0; }));  // the thread has named itself
  const long before = relay_sleeps();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  // Divides by the time that really passed, since a sleep of one second can last longer on a busy
  // machine. An idle relay wakes about once a second, far below the limit of 50.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Polling every millisecond sleeps about a thousand times a second.
  EXPECT_LT(static_cast<double>(relay_sleeps() - before) / seconds, 50.0);
  // A worker's publication still reaches the subscriber.
  auto worker = registry.create_worker(
      PUBLISHES, "wakes-the-relay", nullptr, true,
      {{"queue", queue_argument(bus->get_publication_queue(NumberTopic))}, {"count", 1}});
  worker->start();
  auto message = subscription->get_message(30.0);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(number(*message), 0);
  ASSERT_TRUE(worker->join(30.0));
  bus->close();
}

// No bus is involved: the queue has room for one message and nobody reads it, so the second of the
// two puts blocks until the worker is told to stop.
TEST_F(PubSub, AWorkersBlockingPutGivesUpWhenTheWorkerIsToldToStop) {
  auto full = std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::create(1));
  auto worker = registry.create_worker(PUBLISHES, "blocked", nullptr, true,
                                       {{"queue", queue_argument(full)}, {"count", 2}});
  worker->start();
  // Waits for the first put, so that the worker is known to have reached the loop before it is
  // stopped.
  ASSERT_TRUE(wait_until([&] { return full->qsize() == 1; }));
  std::this_thread::sleep_for(50ms);  // the second put waits for room
  EXPECT_TRUE(worker->is_alive());
  worker->stop_alone(10.0);
  EXPECT_EQ(worker->exitcode(), 0);  // ended by itself, not killed
  // Stopping one worker must not raise the flag that stops the whole system.
  EXPECT_FALSE(is_set(flag));
}

// Builds the relay by hand, without the manager, because a bus from create() has its thread
// running at once.
TEST_F(PubSub, TheDrainMovesWhatARelayThatNeverRanLeftBehind) {
  auto topics = std::make_shared<TopicList>();
  topics->push_back(std::make_shared<PubSubTopicABC>(NumberTopic));
  PubSubRelay relay(topics, flag);
  auto subscription = relay.create_subscription(NumberTopic);
  auto worker = registry.create_worker(
      PUBLISHES, "unrelayed", nullptr, true,
      {{"queue", queue_argument(relay.get_publication_queue(NumberTopic))}, {"count", 30}});
  worker->start();
  ASSERT_TRUE(worker->join(30.0));
  // With no live thread and no stored error, stop() returns before its drain, so the 30 messages
  // stay in the publication queue.
  relay.stop();  // never started: nothing drained
  EXPECT_EQ(subscription->qsize(), 0u);
  // The first pass moves 30 and the second moves nothing, which ends the drain.
  EXPECT_EQ(relay.drain(), 30u);
  EXPECT_EQ(subscription->qsize(), 30u);
  relay.start();
  EXPECT_EQ(error_text<RuntimeError>([&] { relay.start(); }), "PubSubRelay is already running");
  relay.stop();
  // Without a manager nobody else closes the topics, and the relay thread must have ended first.
  for (const auto& topic : *topics) topic->close();
}

TEST_F(PubSub, AFailingRelayPassStopsTheSystemAndLaterCallsSayWhy) {
  auto bus = PubSubTopicManager::create(flag);
  // The topic holds this same queue object, so overwriting it below breaks the queue that the
  // relay writes to, not just the test's handle.
  auto broken = bus->get_subscription(NumberTopic);
  *broken = runtime::InterprocessQueue();  // a subscription whose memory is gone
  bus->publish(NumberTopic, NumberMessage(1));
  ASSERT_TRUE(wait_until([&] { return is_set(flag); }));
  // The loop raises the flag before it marks itself finished, so the flag alone does not mean that
  // the relay counts as dead.
  ASSERT_TRUE(wait_until([&] { return !bus->relay()->is_alive(); }));

  auto nested_text = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const RuntimeError& error) {
      try {
        // Does nothing when there is no nested cause; the plain text is then returned below.
        std::rethrow_if_nested(error);
      } catch (const std::exception& cause) {
        return std::string(error.what()) + " <- " + cause.what();
      }
      return std::string(error.what());
    }
    return std::string("<no error>");
  };
  const std::string died = "PubSubRelay thread died with a fatal error <- Queue is closed";
  EXPECT_EQ(nested_text([&] { bus->get_subscription(NumberTopic); }), died);
  EXPECT_EQ(nested_text([&] { bus->get_publication_queue(NumberTopic); }), died);
  // A publish into a queue that nobody empties any more gives up with the same error.
  for (int i = 0; i < 100; ++i) bus->publish(NumberTopic, NumberMessage(i));
  // The hundred puts before this one filled the publication queue without asking for the relay.
  // This one has to wait for room, and that is when the dead relay is noticed.
  EXPECT_EQ(nested_text([&] { bus->publish(NumberTopic, NumberMessage(100)); }), died);
  // Closing still removes every queue (checked by the fixture) and raises.
  EXPECT_EQ(nested_text([&] { bus->close(); }),
            "PubSubRelay thread had already died with a fatal error <- Queue is closed");
}

TEST_F(PubSub, RefusalTexts) {
  auto bus = PubSubTopicManager::create(flag);
  EXPECT_EQ(error_text<TypeError>([&] { bus->publish(NumberTopic, OtherMessage()); }),
            "Message must be of type TestNumberMessage, got TestOtherMessage");
  // The type check comes before the put, so a refused message leaves the queue empty.
  EXPECT_EQ(bus->get_publication_queue(NumberTopic)->qsize(), 0u);

  // Built directly instead of through create_topic, so it is not registered and no bus contains
  // it.
  const TopicClass stranger{"StrangerTopic", "StrangerMessage"};
  // The expected list is built from the registry, so topics registered elsewhere in the test
  // program do not break the comparison.
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto* topic : get_registered_topics()) names.push_back(topic->name);
  const auto unknown =
      "Unknown topic type: StrangerTopic. Available topics: " + runtime::py_repr(names);
  EXPECT_EQ(error_text<ValueError>([&] { bus->publish(stranger, OtherMessage()); }), unknown);
  EXPECT_EQ(error_text<ValueError>([&] { bus->get_subscription(stranger); }), unknown);
  EXPECT_EQ(error_text<ValueError>([&] { bus->get_publication_queue(stranger); }), unknown);

  // The main process is recognised by its name, so renaming it is enough to be treated as a
  // worker.
  runtime::set_current_process_name("SomeWorker");
  EXPECT_EQ(error_text<RuntimeError>([&] { bus->get_subscription(NumberTopic); }),
            "Subscriptions must be created in the main process and passed to children");
  // Put back before the rest of the test. A failed EXPECT does not leave the function, so this
  // line is reached even then.
  runtime::set_current_process_name("MainProcess");

  // The refusal to create a bus is checked in a real worker, which sends the error text back
  // through this queue.
  auto result = std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::create(1));
  auto worker = registry.create_worker(CREATES_BUS, "bus-maker", nullptr, true,
                                       {{"result", queue_argument(result)}});
  worker->start();
  auto answer = result->get_message(30.0);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at("text"), "PubSubTopicManager must be created in the main process");
  ASSERT_TRUE(worker->join(30.0));
  bus->close();
}

// A worker's put refuses a message larger than a whole queue of its topic, as the main process's
// publish does, with nothing queued; one that just fits goes through.
TEST_F(PubSub, AWorkersPutRefusesAMessageLargerThanItsTopicsQueue) {
  auto bus = PubSubTopicManager::create(flag);
  // The limit for one message lies below the 2 × 100 = 200 bytes asked for the queue.
  EXPECT_EQ(BlobTopic.largest_message_bytes(), 188u);
  const auto bytes = [](std::size_t size) {
    return runtime::encode_message(BlobMessage(size).to_message()).size();
  };
  // Grows the text until one more character would exceed the limit, so fitting + 1 is the smallest
  // size that must be refused.
  std::size_t fitting = 0;
  while (bytes(fitting + 1) <= BlobTopic.largest_message_bytes()) ++fitting;
  const std::string expected =
      fmt::format("TestBlobMessage of {} bytes is larger than a queue of TestBlobTopic (188 bytes)",
                  bytes(fitting + 1));
  auto publication = bus->get_publication_queue(BlobTopic);
  EXPECT_EQ(error_text<MessageTooLargeError>(
                [&] { put_message(*publication, BlobMessage(fitting + 1), nullptr); }),
            expected);
  // The variant that does not wait must report the size as well, since waiting for room could not
  // help such a message.
  EXPECT_THROW(put_message_nowait(*publication, BlobMessage(100000)), MessageTooLargeError);
  EXPECT_EQ(publication->qsize(), 0u);
  // The largest message that fits needs the queue empty, which the check above has confirmed.
  EXPECT_TRUE(put_message_nowait(*publication, BlobMessage(fitting)));
  bus->close();
}

// Needs no worker or bus, so it does without the fixture. The topic name comes from the message
// name: TestNumberMessage gives TestNumberTopic, and MessageOfMessages gives TopicOfTopics.
TEST(TopicClasses, NamesAndBounds) {
  EXPECT_EQ(NumberTopic.name, "TestNumberTopic");
  EXPECT_EQ(NumberTopic.queue_maxsize, TOPIC_QUEUE_MAXSIZE);
  EXPECT_TRUE(UnboundedNumberTopic.unbounded());
  EXPECT_EQ(DoubledTopic.name, "TopicOfTopics");
}

}  // namespace
}  // namespace quiltra::processing
