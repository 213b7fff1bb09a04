/*
 * Builds a bus from the registered topic classes and forwards subscribe, publish and release calls
 * to it. The topic list is filled first, then shared with a relay whose thread starts once the bus
 * is complete. Subscribing and asking for a publication queue check the relay's health, while
 * release and drain need just a relay object. Closing stops the relay before it touches the
 * queues, then leaves an empty list and no relay, which later calls recognise.
 */
#include "processing/pubsub/pubsub_manager.h"

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/process_identity.h"

namespace quiltra::processing {
namespace {

auto& pubsub_manager_logger = runtime::get_logger("processing.pubsub.manager");

}  // namespace

PubSubTopicManager::PubSubTopicManager(runtime::SharedFlag global_kill_flag)
    : topics_(std::make_shared<TopicList>()) {
  for (const TopicClass* topic_class : get_registered_topics()) {
    topics_->push_back(std::make_shared<PubSubTopicABC>(*topic_class));
    pubsub_manager_logger.debug("Instantiated topic: {}", topic_class->name);
  }
  relay_ = std::make_unique<PubSubRelay>(topics_, std::move(global_kill_flag));
}

std::unique_ptr<PubSubTopicManager> PubSubTopicManager::create(
    runtime::SharedFlag global_kill_flag) {
  if (!runtime::is_main_process()) {
    throw RuntimeError("PubSubTopicManager must be created in the main process");
  }
  std::unique_ptr<PubSubTopicManager> manager(new PubSubTopicManager(std::move(global_kill_flag)));
  manager->relay_->start();
  pubsub_manager_logger.debug("PubSubTopicManager created with {} topics and relay thread started",
                              manager->topics_->size());
  return manager;
}

PubSubTopicManager::~PubSubTopicManager() {
  // close() drops both the relay and the topics before it rethrows, so this also skips a second
  // close after one that failed.
  if (!relay_ && topics_->empty()) return;
  try {
    close();
  } catch (const std::exception& error) {
    pubsub_manager_logger.error("PubSubTopicManager closed with an error: {}", error.what());
  }
}

PubSubRelay& PubSubTopicManager::live_relay() {
  if (!relay_) throw RuntimeError("PubSubTopicManager has no relay — was it created via create()?");
  relay_->check_alive();
  return *relay_;
}

QueueHandle PubSubTopicManager::get_subscription(const TopicClass& topic_class) {
  if (!runtime::is_main_process()) {
    throw RuntimeError("Subscriptions must be created in the main process and passed to children");
  }
  return live_relay().create_subscription(topic_class);
}

void PubSubTopicManager::release_subscriptions(std::span<const QueueHandle> queues) {
  // Goes past live_relay(), so a relay whose thread has died can still let go of queues instead of
  // raising.
  if (relay_) relay_->release_subscriptions(queues);
}

QueueHandle PubSubTopicManager::get_publication_queue(const TopicClass& topic_class) {
  return live_relay().get_publication_queue(topic_class);
}

void PubSubTopicManager::publish(const TopicClass& topic_class, const TopicMessageABC& message) {
  // The topic is looked up before the relay is asked, so after close() the empty list gives the
  // unknown-topic error, not the no-relay one.
  find_topic(*topics_, topic_class).publish(message, [this] { live_relay(); });
}

void PubSubTopicManager::drain() {
  if (relay_) relay_->drain();
}

void PubSubTopicManager::close() {
  pubsub_manager_logger.debug("Closing PubSubTopicManager...");
  std::exception_ptr failure;
  bool relay_ended = true;
  if (relay_) {
    try {
      relay_->stop();
    } catch (...) {
      failure = std::current_exception();
    }
    // Read before the reset, which joins a finished thread or detaches one that still runs.
    relay_ended = !relay_->is_alive();  // alive only after the stop time-out
    relay_.reset();
  }
  // A relay that would not stop still reads the queues: only their names go, the mappings stay
  // with the thread. Otherwise the queues are released here.
  for (const auto& topic : *topics_) {
    if (relay_ended) {
      topic->close();
    } else {
      topic->unlink();
    }
  }
  // A new list instead of clearing the old one: a relay thread left running shares the old one and
  // may be iterating over it.
  topics_ = std::make_shared<TopicList>();
  if (failure) std::rethrow_exception(failure);
  pubsub_manager_logger.debug("PubSubTopicManager closed.");
}

NodeSubscriptions::~NodeSubscriptions() {
  if (made_.empty()) return;
  try {
    bus_.release_subscriptions(made_);
  } catch (const std::exception& error) {
    pubsub_manager_logger.error("Releasing the subscriptions of a node not built failed: {}",
                                error.what());
  }
}

QueueHandle NodeSubscriptions::subscribe(const TopicClass& topic_class) {
  made_.push_back(bus_.get_subscription(topic_class));
  return made_.back();
}

}  // namespace quiltra::processing
