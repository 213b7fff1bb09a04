/*
 * Keeps the process-wide registry of topic classes and moves one topic's messages from its
 * publication queue to its subscription queues. A class's bound and byte budget set the size of
 * all its queues, and publish checks a message against that size before it waits for room. A relay
 * pass offers held messages first, takes the waiting publications into taken_, then copies them
 * out one by one, recycling their buffers through spare_. A full subscriber loses old messages on
 * a bounded topic, while on an unbounded one they wait in held. Only the registry has its own
 * lock.
 */
#include "processing/pubsub/pubsub_topic.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "runtime/ipc/interprocess_queue_layout.h"

namespace quiltra::processing {
namespace {

constexpr double PUBLISH_WAIT_SLICE_SECONDS = 0.01;

struct TopicRegistry {
  std::mutex mutex;
  // Appending to a deque leaves references to its elements valid, and callers keep those that
  // create_topic returns.
  std::deque<TopicClass> classes;  // stable addresses
};

TopicRegistry& registry() {
  // Built on first use, so create_topic can run while namespace-scope objects of another source
  // file are being initialised.
  static auto* r = new TopicRegistry();  // read by buses until the process ends
  return *r;
}

std::string topic_name_for(std::string_view message_type) {
  std::string name(message_type);
  // The search resumes after the inserted 5 letters: "MessageLogMessage" becomes "TopicLogTopic".
  for (auto at = name.find("Message"); at != std::string::npos; at = name.find("Message", at)) {
    name.replace(at, 7, "Topic");
    at += 5;
  }
  return name;
}

// Other holders of the handle (a reader in this process) see a closed queue from now on.
void release_queue(const QueueHandle& queue) {
  // Assigns to the shared queue object itself; resetting the pointer would only drop this one
  // holder's share.
  if (queue) *queue = runtime::InterprocessQueue();
}

}  // namespace

std::size_t TopicClass::queue_capacity_bytes() const {
  // With the defaults this is 100 * 16384 = 1638400 bytes, and an unbounded topic with that budget
  // gets the same.
  return (unbounded() ? TOPIC_QUEUE_MAXSIZE : queue_maxsize) * max_message_bytes;
}

std::size_t TopicClass::largest_message_bytes() const {
  // The subtraction is unsigned, so the capacity must be at least QUEUE_FRAME_BYTES.
  return queue_capacity_bytes() - runtime::QUEUE_FRAME_BYTES;
}

void TopicClass::check_message_fits(std::size_t message_bytes) const {
  // The limit is the whole queue, so a message above max_message_bytes still passes while it fits
  // there.
  if (message_bytes > largest_message_bytes()) {
    throw MessageTooLargeError(fmt::format("{} of {} bytes is larger than a queue of {} ({} bytes)",
                                           message_type, message_bytes, name,
                                           largest_message_bytes()));
  }
}

const TopicClass* topic_for_message_type(std::string_view message_type) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& topic : r.classes) {
    // The first match in registration order wins. The pointer outlives the lock because entries
    // are never removed.
    if (topic.message_type == message_type) return &topic;
  }
  return nullptr;
}

const TopicClass& create_topic(std::string_view message_type,
                               std::optional<std::size_t> queue_maxsize,
                               std::size_t max_message_bytes) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  TopicClass topic{topic_name_for(message_type), std::string(message_type), TOPIC_QUEUE_MAXSIZE,
                   max_message_bytes};
  // A given 0 makes the topic unbounded, which is why "not given" needs an optional.
  if (queue_maxsize) topic.queue_maxsize = *queue_maxsize;
  return r.classes.emplace_back(std::move(topic));
}

std::vector<const TopicClass*> get_registered_topics() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<const TopicClass*> classes;
  for (const auto& topic : r.classes) classes.push_back(&topic);
  return classes;
}

// publication_ is built by make_queue, which reads topic_class_, so topic_class_ must stay
// declared first.
PubSubTopicABC::PubSubTopicABC(const TopicClass& topic_class)
    : topic_class_(&topic_class),
      publication_(std::make_shared<runtime::InterprocessQueue>(make_queue())) {}

runtime::InterprocessQueue PubSubTopicABC::make_queue() const {
  const auto& c = *topic_class_;
  // An unbounded topic still gets a finite queue of 100 messages; the overflow goes to held.
  return runtime::InterprocessQueue::create(c.unbounded() ? TOPIC_QUEUE_MAXSIZE : c.queue_maxsize,
                                            c.queue_capacity_bytes());
}

QueueHandle PubSubTopicABC::get_subscription() {
  auto queue = std::make_shared<runtime::InterprocessQueue>(make_queue());
  subscriptions_.push_back({queue, {}});
  return queue;
}

bool PubSubTopicABC::release_subscription(const QueueHandle& queue) {
  const auto found =
      std::find_if(subscriptions_.begin(), subscriptions_.end(),
                   [&](const Subscription& subscription) { return subscription.queue == queue; });
  if (found == subscriptions_.end()) return false;
  // Closes the queue while found is still valid; the erase then discards its held messages too.
  release_queue(found->queue);
  subscriptions_.erase(found);
  return true;
}

void PubSubTopicABC::publish(const TopicMessageABC& message,
                             const std::function<void()>& while_waiting) {
  if (message.type_name() != topic_class_->message_type) {
    throw TypeError(fmt::format("Message must be of type {}, got {}", topic_class_->message_type,
                                message.type_name()));
  }
  const auto bytes = runtime::encode_message(message.to_message());
  // Without this check a message too large for an empty queue would keep the loop below waiting
  // forever.
  topic_class_->check_message_fits(bytes.size());
  while (!publication_->put(bytes, PUBLISH_WAIT_SLICE_SECONDS)) {
    if (while_waiting) while_waiting();
  }
}

std::size_t PubSubTopicABC::hand_on_held(Subscription& subscription) {
  std::size_t handed = 0;
  // A message leaves held only after its put succeeded: with three held and room for two, two go
  // and the third stays first.
  while (!subscription.held.empty() && subscription.queue->put_nowait(subscription.held.front())) {
    subscription.held.pop_front();
    ++handed;
  }
  return handed;
}

void PubSubTopicABC::fan_out(Subscription& subscription, const std::vector<std::uint8_t>& message) {
  auto& queue = *subscription.queue;
  if (topic_class_->unbounded()) {
    // While older messages are held, a new one must queue behind them, or it would overtake them.
    if (!subscription.held.empty() || !queue.put_nowait(message)) {
      subscription.held.push_back(message);
    }
    return;
  }
  // Drop-oldest: the subscriber's one reader may empty the queue meanwhile, which is fine. A
  // queue full by bytes rather than by count gives up as many old messages as the new one needs.
  while (!queue.put_nowait(message)) {
    if (!queue.get_nowait(dropped_)) {
      if (!queue.put_nowait(message)) return;  // still no room: lost for this subscriber only
      break;
    }
  }
}

std::size_t PubSubTopicABC::hand_on_held() {
  std::size_t handed = 0;
  if (topic_class_->unbounded()) {
    for (auto& subscription : subscriptions_) handed += hand_on_held(subscription);
  }
  return handed;
}

void PubSubTopicABC::take_publications() {
  // Drops the entries already relayed: with five taken and next_taken_ at 3, the last two move to
  // the front.
  taken_.erase(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(next_taken_));
  next_taken_ = 0;
  while (true) {
    Taken taken;
    if (!spare_.empty()) {
      taken.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    if (!publication_->get_nowait(taken.bytes, taken.put_time_ns)) {
      // Returns the unused buffer, which would otherwise be lost on each call.
      spare_.push_back(std::move(taken.bytes));
      return;
    }
    taken_.push_back(std::move(taken));
  }
}

std::optional<std::int64_t> PubSubTopicABC::next_taken_time() const {
  if (next_taken_ == taken_.size()) return std::nullopt;
  return taken_[next_taken_].put_time_ns;
}

void PubSubTopicABC::relay_next_taken() {
  // Needs a message left to relay, so check next_taken_time first.
  auto& bytes = taken_[next_taken_++].bytes;
  for (auto& subscription : subscriptions_) fan_out(subscription, bytes);
  // The buffer may move only after the last fan_out has read it.
  spare_.push_back(std::move(bytes));
}

std::size_t PubSubTopicABC::relay_to_subscribers() {
  // Held messages go first, so they get free room before newer ones. One that was held counts when
  // taken and again when handed on.
  std::size_t moved = hand_on_held();
  take_publications();
  for (; next_taken_time(); ++moved) relay_next_taken();
  return moved;
}

bool PubSubTopicABC::holds_messages() const {
  return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                     [](const Subscription& subscription) { return !subscription.held.empty(); });
}

void PubSubTopicABC::unlink() {
  // Call before close, which clears the subscriptions this walks.
  if (publication_) publication_->unlink();
  for (auto& subscription : subscriptions_) subscription.queue->unlink();
}

void PubSubTopicABC::close() {
  // publication_ stays non-null but now refers to a closed queue.
  release_queue(publication_);
  for (auto& subscription : subscriptions_) release_queue(subscription.queue);
  subscriptions_.clear();
  taken_.clear();
  next_taken_ = 0;
}

}  // namespace quiltra::processing
