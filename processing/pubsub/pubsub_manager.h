#pragma once
// The bus of one pipeline: one instance of every registered topic class and the relay thread.
// Main process only; workers get bare queue handles (their DTOs) as start arguments and use the
// helpers of topic_queues.h. Closing removes every queue's shared memory, also when the relay had
// died or would not stop (the failure is still raised).

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "processing/pubsub/pubsub_relay.h"
#include "processing/pubsub/pubsub_topic.h"
#include "runtime/ipc/shared_value.h"

namespace quiltra::processing {

class PubSubTopicManager {
 public:
  // RuntimeError "PubSubTopicManager must be created in the main process" in a worker process.
  static std::unique_ptr<PubSubTopicManager> create(runtime::SharedFlag global_kill_flag);
  // Closes a bus that was not closed (errors are logged, not raised).
  ~PubSubTopicManager();
  PubSubTopicManager(const PubSubTopicManager&) = delete;
  PubSubTopicManager& operator=(const PubSubTopicManager&) = delete;

  // RuntimeError "Subscriptions must be created in the main process and passed to children" in a
  // worker process; "PubSubTopicManager has no relay — was it created via create()?" without a
  // relay (also after close); the relay's liveness errors; the unknown-topic ValueError.
  QueueHandle get_subscription(const TopicClass& topic_class);
  // The subscriptions of a node that has ended or been let go: their blocks are freed and the
  // relay feeds them no more. Queues that are not (or no longer) the bus's are skipped; after
  // close, when every queue is gone, it does nothing.
  void release_subscriptions(std::span<const QueueHandle> queues);
  // The same failures as get_subscription but the first; allowed in any process holding the bus.
  QueueHandle get_publication_queue(const TopicClass& topic_class);
  // Unknown-topic ValueError, the type check of PubSubTopicABC::publish, then a blocking put that
  // fails with the relay's liveness error (or the no-relay error) once the relay cannot empty the
  // queue any more.
  void publish(const TopicClass& topic_class, const TopicMessageABC& message);
  // Moves what workers put just before they ended (no-op without a relay).
  void drain();
  // Stops the relay (which drains), closes every topic and forgets them. Handles held in this
  // process are closed with it: a reader here must have stopped reading first.
  void close();

  const TopicList& topics() const { return *topics_; }
  const PubSubRelay* relay() const { return relay_.get(); }

 private:
  explicit PubSubTopicManager(runtime::SharedFlag global_kill_flag);
  PubSubRelay& live_relay();

  std::shared_ptr<TopicList> topics_;
  std::unique_ptr<PubSubRelay> relay_;
};

// The subscriptions made for one node while it is built: released again unless the node took
// them, so a build that fails leaves the bus feeding nothing for it.
class NodeSubscriptions {
 public:
  explicit NodeSubscriptions(PubSubTopicManager& bus) : bus_(bus) {}
  ~NodeSubscriptions();
  NodeSubscriptions(const NodeSubscriptions&) = delete;
  NodeSubscriptions& operator=(const NodeSubscriptions&) = delete;

  QueueHandle subscribe(const TopicClass& topic_class);
  // Every subscription made, now the node's to hold.
  std::vector<QueueHandle> hand_over() { return std::exchange(made_, {}); }

 private:
  PubSubTopicManager& bus_;
  std::vector<QueueHandle> made_;
};

}  // namespace quiltra::processing
