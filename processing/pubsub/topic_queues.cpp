/*
 * Moves topic messages into interprocess queues and turns queue handles into arguments that
 * another process can attach to. Both put functions encode through one buffer per thread, which is
 * reused between calls, and check the size against the message's topic before touching the queue.
 */
#include "processing/pubsub/topic_queues.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace quiltra::processing {
namespace {

// Bounds how long a blocked put waits before `should_stop` is asked again.
constexpr double PUT_WAIT_SLICE_SECONDS = 0.01;

// The message's bytes, refused when they exceed what a queue of its topic can take.
std::vector<std::uint8_t>& encoded(const TopicMessageABC& message) {
  thread_local std::vector<std::uint8_t> buffer;
  thread_local const TopicClass* topic = nullptr;  // the last message's, looked up on change
  runtime::encode_message(message.to_message(), buffer);
  if (topic == nullptr || topic->message_type != message.type_name()) {
    topic = topic_for_message_type(message.type_name());
  }
  // A type that belongs to no topic skips the size check.
  if (topic != nullptr) topic->check_message_fits(buffer.size());
  return buffer;
}

}  // namespace

runtime::Message queue_argument(const QueueHandle& queue) { return queue->to_dto(); }

QueueHandle attach_queue(const runtime::Message& argument) {
  return std::make_shared<runtime::InterprocessQueue>(
      runtime::InterprocessQueue::attach(argument.get<runtime::InterprocessQueueDTO>()));
}

bool put_message(runtime::InterprocessQueue& queue, const TopicMessageABC& message,
                 const std::function<bool()>& should_stop) {
  // Refers to this thread's shared buffer, so `should_stop` must not put another message on the
  // same thread: that would overwrite the bytes still waiting here.
  const auto& bytes = encoded(message);
  while (!queue.put(bytes, PUT_WAIT_SLICE_SECONDS)) {
    // Without a `should_stop` function the loop retries until the queue takes the message.
    if (should_stop && should_stop()) return false;
  }
  return true;
}

bool put_message_nowait(runtime::InterprocessQueue& queue, const TopicMessageABC& message) {
  return queue.put_nowait(encoded(message));
}

}  // namespace quiltra::processing
