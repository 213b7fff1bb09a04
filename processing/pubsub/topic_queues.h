#pragma once
// The bus as a worker sees it: bare publication and subscription queues handed over as start
// arguments (their DTOs), a put that waits for room but gives up when the worker is told to stop,
// and a put that drops when full.

#include <functional>
#include <memory>
#include <optional>

#include "processing/pubsub/pubsub_topic.h"
#include "runtime/ipc/interprocess_queue.h"
#include "runtime/ipc/message_codec.h"

namespace quiltra::processing {

// A queue handle as a start argument, and the worker's handle from it.
runtime::Message queue_argument(const QueueHandle& queue);
QueueHandle attach_queue(const runtime::Message& argument);

// Waits for room in 10 ms slices; false (nothing queued) once `should_stop` returns true.
// MessageTooLargeError for a message larger than a whole queue of its topic.
bool put_message(runtime::InterprocessQueue& queue, const TopicMessageABC& message,
                 const std::function<bool()>& should_stop);
// False when the queue is full: the message is dropped.
bool put_message_nowait(runtime::InterprocessQueue& queue, const TopicMessageABC& message);
// Receiving is the queue's own get_message (codec form); each message class reads it back.

}  // namespace quiltra::processing
