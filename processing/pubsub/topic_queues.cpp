#include "processing/pubsub/topic_queues.h"

#include <vector>

namespace quiltra::processing {
namespace {

constexpr double PUT_WAIT_SLICE_SECONDS = 0.01;

std::vector<std::uint8_t>& encoded(const TopicMessageABC& message) {
  thread_local std::vector<std::uint8_t> buffer;
  runtime::encode_message(message.to_message(), buffer);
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
  const auto& bytes = encoded(message);
  while (!queue.put(bytes, PUT_WAIT_SLICE_SECONDS)) {
    if (should_stop && should_stop()) return false;
  }
  return true;
}

bool put_message_nowait(runtime::InterprocessQueue& queue, const TopicMessageABC& message) {
  return queue.put_nowait(encoded(message));
}

}  // namespace quiltra::processing
