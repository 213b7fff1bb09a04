#pragma once
// Topics of the pipeline bus: the base of every message, the topic classes (one per message
// class, registered once at program start) and the topic instance that one bus holds per class.
// A topic instance lives in the main process: one publication queue that any process puts into,
// and the subscription queues the relay fans every message out to. Messages cross as their codec
// bytes; the relay never decodes them.
// The camera group's small bus has like-named classes; these are a different thing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.h"
#include "runtime/ipc/interprocess_queue.h"
#include "runtime/ipc/message_codec.h"
#include "runtime/types/ids.h"

namespace quiltra::processing {

// Bound of every topic queue unless its class says otherwise (`_TOPIC_QUEUE_MAXSIZE`).
inline constexpr std::size_t TOPIC_QUEUE_MAXSIZE = 100;
// Byte budget of one message unless its topic class says otherwise.
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_BYTES = 16 * 1024;

class TopicMessageABC {
 public:
  virtual ~TopicMessageABC() = default;
  // The message's class name ("ProcessFrameNumberMessage").
  virtual std::string_view type_name() const = 0;
  // The message in the runtime's codec form.
  virtual runtime::Message to_message() const = 0;
};

// A topic class: the message class it carries and the bound of its queues (0: unbounded).
struct TopicClass {
  std::string name;          // the message class name with every "Message" replaced by "Topic"
  std::string message_type;  // the message class name
  std::size_t queue_maxsize = TOPIC_QUEUE_MAXSIZE;
  // What one queue may hold in bytes is its bound (TOPIC_QUEUE_MAXSIZE when unbounded) times
  // this; a message larger than a whole queue is a ValueError at its put.
  std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES;

  bool unbounded() const { return queue_maxsize == 0; }
  std::size_t queue_capacity_bytes() const;
  // The largest message one queue of the topic can take (a whole queue, less its frame fields).
  std::size_t largest_message_bytes() const;
  // MessageTooLargeError when `message_bytes` exceed largest_message_bytes().
  void check_message_fits(std::size_t message_bytes) const;
};

// A message larger than a whole queue of its topic: refused before anything is queued. Its size
// follows from its pipeline's settings (a board with very many markers, many cameras), so a node
// that meets it ends its pipeline, not the system.
class MessageTooLargeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The topic class that carries `message_type`; nullptr for a message class no topic carries.
const TopicClass* topic_for_message_type(std::string_view message_type);

// Defines a topic class for a message class and registers it; every bus created afterwards holds
// an instance of it. `queue_maxsize` overrides the default bound only when given.
const TopicClass& create_topic(std::string_view message_type,
                               std::optional<std::size_t> queue_maxsize = std::nullopt,
                               std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES);
// A copy of the registry (`topic_registry`), in registration order.
std::vector<const TopicClass*> get_registered_topics();

using QueueHandle = std::shared_ptr<runtime::InterprocessQueue>;

// One topic of one bus. Not thread-safe by itself: the relay's subscriptions lock guards
// get_subscription against relay_to_subscribers.
class PubSubTopicABC {
 public:
  explicit PubSubTopicABC(const TopicClass& topic_class);
  PubSubTopicABC(const PubSubTopicABC&) = delete;
  PubSubTopicABC& operator=(const PubSubTopicABC&) = delete;

  const TopicClass& topic_class() const { return *topic_class_; }
  const QueueHandle& publication() const { return publication_; }
  std::size_t subscription_count() const { return subscriptions_.size(); }

  // A new subscription queue, appended (under the relay's subscriptions lock).
  QueueHandle get_subscription();
  // Forgets `queue` when it is one of this topic's subscriptions and releases its block (other
  // handles on it see a closed queue); false when it is not.
  bool release_subscription(const QueueHandle& queue);

  // Main-process publish: TypeError "Message must be of type {expected}, got {actual}" for
  // another message class (nothing queued); then a blocking put. While the queue stays full,
  // `while_waiting` runs every 10 ms and may throw to give up.
  void publish(const TopicMessageABC& message, const std::function<void()>& while_waiting);

  // Moves every waiting publication to every subscription; returns how many messages it moved
  // (taken from the publication queue, plus held ones handed on for an unbounded topic).
  // A bounded subscription that is full loses its oldest messages; an unbounded topic holds what
  // a subscription cannot take yet and hands it on, in order, as room appears.
  std::size_t relay_to_subscribers();

  // The same in steps, so that the relay can hand on the publications of all its topics in the
  // order they were put: hands on held messages (unbounded topics); takes every waiting
  // publication with the time of its put; the time of the oldest one taken and not yet handed on;
  // hands that one to every subscription.
  std::size_t hand_on_held();
  void take_publications();
  std::optional<std::int64_t> next_taken_time() const;
  void relay_next_taken();

  // Messages of an unbounded topic wait here for a subscription that had no room.
  bool holds_messages() const;

  // Removes the names of every queue of the topic (mappings stay until close).
  void unlink();
  // Releases every queue and forgets the subscriptions; messages still held are lost.
  void close();

 private:
  struct Subscription {
    QueueHandle queue;
    std::deque<std::vector<std::uint8_t>> held;  // unbounded topics only
  };
  struct Taken {
    std::int64_t put_time_ns = 0;
    std::vector<std::uint8_t> bytes;
  };
  runtime::InterprocessQueue make_queue() const;
  std::size_t hand_on_held(Subscription& subscription);
  void fan_out(Subscription& subscription, const std::vector<std::uint8_t>& message);

  const TopicClass* topic_class_;
  QueueHandle publication_;
  std::vector<Subscription> subscriptions_;
  std::vector<Taken> taken_;  // from `next_taken_` on: taken, not yet handed on
  std::size_t next_taken_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_;  // buffers of messages handed on, for reuse
  std::vector<std::uint8_t> dropped_;
};

}  // namespace quiltra::processing
