/*
 * Runs the thread that carries messages from publication queues to subscription queues. The loop
 * repeats a pass over the topics and sleeps on the publication queues once a pass has moved
 * nothing and nothing is waiting. Thread and owner share one state object, so the thread can
 * outlive the relay object. The subscriptions lock keeps passes, new subscriptions and releases
 * apart. Stopping signals the thread, joins it and then makes further passes in the calling thread
 * for what was left behind.
 */
#include "processing/pubsub/pubsub_relay.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/errors.h"
#include "runtime/ipc/futex.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/process_identity.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

auto& pubsub_relay_logger = runtime::get_logger("processing.pubsub.relay");

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_nested(const std::exception_ptr& error, const std::string& message) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Must be thrown inside the handler, because the nested cause is taken from the exception
    // being handled.
    std::throw_with_nested(RuntimeError(message));
  }
}

void sleep_poll_interval() {
  std::this_thread::sleep_for(std::chrono::duration<double>(RELAY_POLL_INTERVAL_SECONDS));
}

}  // namespace

PubSubTopicABC& find_topic(const TopicList& topics, const TopicClass& topic_class) {
  for (const auto& topic : topics) {
    // Classes are matched by address, so a second TopicClass with the same name is still unknown.
    if (&topic->topic_class() == &topic_class) return *topic;
  }
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& topic : topics) names.push_back(topic->topic_class().name);
  throw ValueError(fmt::format("Unknown topic type: {}. Available topics: {}", topic_class.name,
                               runtime::py_repr(names)));
}

PubSubRelay::PubSubRelay(std::shared_ptr<const TopicList> topics,
                         runtime::SharedFlag global_kill_flag)
    : state_(std::make_shared<State>()) {
  state_->topics = std::move(topics);
  state_->global_kill_flag = std::move(global_kill_flag);
}

PubSubRelay::~PubSubRelay() {
  if (!thread_.joinable()) return;
  if (state_->finished.is_set()) {
    thread_.join();
  } else {
    // The thread owns a reference to the state, so it can finish after this object is gone.
    signal_stop(*state_);
    thread_.detach();
  }
}

QueueHandle PubSubRelay::create_subscription(const TopicClass& topic_class) {
  // A pass holds the same lock, so a new subscription starts between two passes, not in the middle
  // of one.
  std::lock_guard lock(state_->subscriptions_lock);
  return find_topic(*state_->topics, topic_class).get_subscription();
}

void PubSubRelay::release_subscriptions(std::span<const QueueHandle> queues) {
  std::lock_guard lock(state_->subscriptions_lock);
  for (const auto& queue : queues) {
    for (const auto& topic : *state_->topics) {
      // Stops at the first topic that owns the queue; a queue no topic knows falls through without
      // an error.
      if (topic->release_subscription(queue)) break;
    }
  }
}

QueueHandle PubSubRelay::get_publication_queue(const TopicClass& topic_class) {
  return find_topic(*state_->topics, topic_class).publication();
}

bool PubSubRelay::is_alive() const { return thread_.joinable() && !state_->finished.is_set(); }

std::exception_ptr PubSubRelay::fatal_error() const {
  std::lock_guard lock(state_->error_mutex);
  return state_->fatal_error;
}

void PubSubRelay::start() {
  if (is_alive()) throw RuntimeError("PubSubRelay is already running");
  // A finished thread stays joinable, and assigning over a joinable std::thread ends the program.
  if (thread_.joinable()) thread_.join();
  // Both events are cleared before the thread exists: a stop left from an earlier run would end
  // the loop at once, and is_alive() would take the new thread for a finished one.
  state_->stop_event.clear();
  state_->finished.clear();
  thread_ = std::thread([state = state_] { loop(state); });
}

void PubSubRelay::check_alive() const {
  if (auto error = fatal_error()) throw_nested(error, "PubSubRelay thread died with a fatal error");
  // A thread that ended on request is not a failure, and a relay that was never started passes
  // because its thread is not joinable.
  if (thread_.joinable() && state_->finished.is_set() && !state_->stop_event.is_set()) {
    throw RuntimeError("PubSubRelay thread died unexpectedly without a captured error");
  }
}

std::size_t PubSubRelay::pass(State& state, bool& more) {
  std::lock_guard lock(state.subscriptions_lock);
  // Publications reach the subscriptions in the order they were put, across topics: a node that
  // reads two topics sees a start before the output published after it. Only what was put before
  // the pass began is handed on now, as all of that has certainly been taken by then; the rest
  // waits for the next pass.
  const std::int64_t began = Clock::now().time_since_epoch().count();
  std::size_t moved = 0;
  // Messages held back earlier go first, ahead of newer publications.
  for (const auto& topic : *state.topics) moved += topic->hand_on_held();
  for (const auto& topic : *state.topics) topic->take_publications();
  while (true) {
    PubSubTopicABC* oldest = nullptr;
    // Starting at the pass's own time with a strict comparison leaves later puts alone. With began
    // = 100, topic A holding 70 and topic B holding 60, 90 and 105, the order is 60, 70, 90; then
    // 105 is left, so the count is 3 and `more` is true. On equal times the topic earlier in the
    // list goes first.
    std::int64_t oldest_time = began;
    for (const auto& topic : *state.topics) {
      const auto time = topic->next_taken_time();
      if (time && *time < oldest_time) {
        oldest = topic.get();
        oldest_time = *time;
      }
    }
    if (oldest == nullptr) break;
    oldest->relay_next_taken();
    ++moved;
  }
  more = false;
  for (const auto& topic : *state.topics) more = more || topic->next_taken_time().has_value();
  return moved;
}

void PubSubRelay::signal_stop(State& state) {
  // The event is set before the word changes, so a loop that reads the new word also finds the
  // stop.
  state.stop_event.set();
  state.wake_word.fetch_add(1);
  runtime::futex_wake_all(state.wake_word);
}

void PubSubRelay::wait_for_publications(State& state,
                                        std::span<runtime::InterprocessQueue* const> publications,
                                        std::uint32_t seen) {
  bool holding = false;
  {
    std::lock_guard lock(state.subscriptions_lock);
    // The wait below watches the publications and the stop word, not the subscriptions. Room that
    // a reader makes wakes nobody, so held messages need the short timeout.
    for (const auto& topic : *state.topics) holding = holding || topic->holds_messages();
  }
  const runtime::FutexWaiter stop{&state.wake_word, seen};
  runtime::InterprocessQueue::wait_any(
      publications, holding ? RELAY_POLL_INTERVAL_SECONDS : RELAY_IDLE_WAIT_SECONDS, {&stop, 1});
}

void PubSubRelay::loop(const std::shared_ptr<State>& state) {
  runtime::set_current_thread_name("PubSubRelay");
  pubsub_relay_logger.debug("PubSubRelay loop entering");
  try {
    std::vector<runtime::InterprocessQueue*> publications;
    for (const auto& topic : *state->topics) publications.push_back(topic->publication().get());
    while (true) {
      // Read before the stop check: a stop arriving after the check changes the word, and the wait
      // then returns instead of sleeping through the signal.
      const std::uint32_t seen = state->wake_word.load();
      if (state->stop_event.is_set()) break;
      bool more = false;
      if (pass(*state, more) == 0 && !more) wait_for_publications(*state, publications, seen);
    }
  } catch (...) {
    {
      std::lock_guard lock(state->error_mutex);
      state->fatal_error = std::current_exception();
    }
    pubsub_relay_logger.exception("Fatal error in PubSubRelay thread — setting global kill flag");
    runtime::set_flag(state->global_kill_flag);
  }
  pubsub_relay_logger.debug("PubSubRelay loop exiting");
  // Set last, so that once is_alive() turns false, stop() finds the stored error and the kill flag
  // is already up.
  state->finished.set();
}

void PubSubRelay::stop() {
  if (!is_alive()) {
    if (auto error = fatal_error()) {
      throw_nested(error, "PubSubRelay thread had already died with a fatal error");
    }
    pubsub_relay_logger.debug("PubSubRelay stop called but thread is not running");
    return;
  }
  pubsub_relay_logger.debug("PubSubRelay stopping — signaling thread to exit");
  signal_stop(*state_);
  if (!state_->finished.wait_for(std::chrono::duration<double>(RELAY_SHUTDOWN_TIMEOUT_SECONDS))) {
    throw RuntimeError("PubSubRelay thread did not stop within 5.0s timeout");
  }
  thread_.join();
  // The loop leaves without a final pass, so messages put since its last one are moved here.
  drain();
  pubsub_relay_logger.debug("PubSubRelay stopped");
}

std::size_t PubSubRelay::drain() {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(RELAY_DRAIN_TIMEOUT_SECONDS));
  std::size_t total = 0;
  while (Clock::now() < deadline) {
    bool more = false;
    const std::size_t moved = pass(*state_, more);
    total += moved;
    // A pass can move nothing and still see messages put while it ran, so both must be clear.
    // Messages held for a full subscription do not keep the drain going.
    if (moved == 0 && !more) break;
    sleep_poll_interval();
  }
  if (total > 0)
    pubsub_relay_logger.debug("PubSubRelay drained {} messages during shutdown", total);
  return total;
}

}  // namespace quiltra::processing
