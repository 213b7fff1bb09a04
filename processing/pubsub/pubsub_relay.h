#pragma once
// The relay of one bus: a main-process thread that moves every message from each topic's
// publication queue into each of its subscription queues, across topics in the order they were
// put. While there is work it passes over the topics again at once; when a pass moved nothing it
// sleeps until a publication arrives (every 1 ms while an unbounded topic holds messages for a
// full subscription). A failing pass is fatal: the error is kept, the global stop flag is set and
// the thread ends; later calls report it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "processing/pubsub/pubsub_topic.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/ipc/thread_event.h"

namespace quiltra::processing {

inline constexpr double RELAY_POLL_INTERVAL_SECONDS = 0.001;
inline constexpr double RELAY_SHUTDOWN_TIMEOUT_SECONDS = 5.0;
inline constexpr double RELAY_DRAIN_TIMEOUT_SECONDS = 2.0;
// The longest sleep of an idle relay. Publications and stop() wake it, so this is a safety net
// only: every wake-up of an idle relay is a vectored wait over all publication queues, which costs
// far more here than its pass.
inline constexpr double RELAY_IDLE_WAIT_SECONDS = 1.0;

// The bus's topics in the registry's order; shared with the relay thread, which keeps them mapped
// as long as it runs.
using TopicList = std::vector<std::shared_ptr<PubSubTopicABC>>;

// ValueError "Unknown topic type: {name}. Available topics: ['A', 'B']" when not in the list.
PubSubTopicABC& find_topic(const TopicList& topics, const TopicClass& topic_class);

class PubSubRelay {
 public:
  PubSubRelay(std::shared_ptr<const TopicList> topics, runtime::SharedFlag global_kill_flag);
  // Lets a thread that would not stop run on by itself (it holds what it uses).
  ~PubSubRelay();
  PubSubRelay(const PubSubRelay&) = delete;
  PubSubRelay& operator=(const PubSubRelay&) = delete;

  QueueHandle create_subscription(const TopicClass& topic_class);
  QueueHandle get_publication_queue(const TopicClass& topic_class);
  // Under the subscriptions lock: the queues leave their topics and are fed no more.
  void release_subscriptions(std::span<const QueueHandle> queues);

  // RuntimeError "PubSubRelay is already running" when its thread is alive.
  void start();
  // RuntimeError "PubSubRelay thread died with a fatal error" (the error nested) or "PubSubRelay
  // thread died unexpectedly without a captured error".
  void check_alive() const;
  // Signals the thread, waits up to 5 s, then drains. RuntimeError "PubSubRelay thread had already
  // died with a fatal error" (nested) or "PubSubRelay thread did not stop within 5.0s timeout".
  void stop();
  bool is_alive() const;
  // Passes until one moves nothing or 2 s are over, in the calling thread; the count moved.
  std::size_t drain();

 private:
  struct State {
    std::shared_ptr<const TopicList> topics;
    runtime::SharedFlag global_kill_flag;
    std::mutex subscriptions_lock;
    runtime::ThreadEvent stop_event;
    std::atomic<std::uint32_t> wake_word{0};  // changed and woken by stop()
    runtime::ThreadEvent finished;
    mutable std::mutex error_mutex;
    std::exception_ptr fatal_error;
  };
  static void loop(const std::shared_ptr<State>& state);
  // The count handed on; `more` when messages put during the pass wait for the next one.
  static std::size_t pass(State& state, bool& more);
  static void signal_stop(State& state);
  // Sleeps until a publication arrives, `wake_word` leaves `seen` or the wait times out.
  static void wait_for_publications(State& state,
                                    std::span<runtime::InterprocessQueue* const> publications,
                                    std::uint32_t seen);
  std::exception_ptr fatal_error() const;

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quiltra::processing
