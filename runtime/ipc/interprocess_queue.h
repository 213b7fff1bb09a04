#pragma once
// The inter-process queue: a bounded FIFO of byte messages in one named shared-memory block, for
// any number of producer and consumer processes.
// - Its messages lie in a ring that starts small and grows by reserved segments as messages need,
//   up to a bound; a segment that cannot be reserved is an OSError naming the room left.
// - put_nowait never waits for room: a full queue drops the message and says so.
// - put waits for room at most its timeout; get waits for a message at most its timeout.
// - It has no helper thread and no pending buffer, so it never holds a process open at exit.
// - Its lock is a robust process-shared mutex: a process that dies inside the queue leaves at most
//   its own unfinished message behind, and the next user repairs the queue and goes on.
// The creating handle owns the block and removes its name when destroyed; others attach by the DTO.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/ipc/futex.h"
#include "runtime/ipc/message_codec.h"
#include "runtime/ipc/shared_memory_block.h"

namespace quiltra::runtime {

struct InterprocessQueueDTO {
  std::string shm_name;
  bool operator==(const InterprocessQueueDTO&) const = default;
};
void to_json(nlohmann::ordered_json& j, const InterprocessQueueDTO& dto);
void from_json(const nlohmann::ordered_json& j, InterprocessQueueDTO& dto);

class InterprocessQueue {
 public:
  InterprocessQueue() = default;
  // At most `maxsize` messages and `capacity_bytes` bytes of messages (default: 16 KiB per
  // message, at least 1 MiB). `initial_bytes` of them are reserved when made (all when 0); the
  // ring grows by reserved segments up to `capacity_bytes` as messages need, and goes back to its
  // first room once emptied.
  static InterprocessQueue create(std::size_t maxsize, std::size_t capacity_bytes = 0,
                                  std::size_t initial_bytes = 0);
  static InterprocessQueue attach(const InterprocessQueueDTO& dto);

  InterprocessQueue(InterprocessQueue&& other) noexcept;
  InterprocessQueue& operator=(InterprocessQueue&& other) noexcept;
  ~InterprocessQueue();

  InterprocessQueueDTO to_dto() const { return {block_.name()}; }
  bool is_open() const { return block_.is_open(); }
  std::size_t maxsize() const;
  std::size_t qsize() const;
  bool empty() const { return qsize() == 0; }

  // False when the queue is full: the message is dropped. ValueError for a message larger than the
  // whole queue; OSError naming the room left when the ring must grow and /dev/shm has no room.
  bool put_nowait(std::span<const std::uint8_t> message);
  // Waits at most `timeout_s` (forever when empty) for room; false when none came.
  bool put(std::span<const std::uint8_t> message, std::optional<double> timeout_s);
  // Waits at most `timeout_s` (forever when empty); false when nothing came. `out` is reused.
  bool get(std::vector<std::uint8_t>& out, std::optional<double> timeout_s);
  bool get_nowait(std::vector<std::uint8_t>& out) { return get(out, 0.0); }
  // The same, with the time of the message's put (steady clock, ns). Of two puts, into any queues,
  // one of which ended before the other began, the first has the earlier time, so these times
  // order messages across queues.
  bool get(std::vector<std::uint8_t>& out, std::optional<double> timeout_s,
           std::int64_t& put_time_ns);
  bool get_nowait(std::vector<std::uint8_t>& out, std::int64_t& put_time_ns) {
    return get(out, 0.0, put_time_ns);
  }

  // Waits at most `timeout_s` (forever when empty) until one of `queues` holds a message or one
  // of the caller's own words in `also` is woken; takes nothing. It may also return early: callers
  // take what there is and wait again.
  static void wait_any(std::span<InterprocessQueue* const> queues, std::optional<double> timeout_s,
                       std::span<const FutexWaiter> also = {});

  // The same with the message codec.
  bool put_message_nowait(const Message& message);
  bool put_message(const Message& message, std::optional<double> timeout_s);
  std::optional<Message> get_message(std::optional<double> timeout_s);

  // Removes the names of the block and its segment (owner); the mappings stay until this handle
  // ends, and the ring grows no more.
  void unlink();

  struct Header;  // the shared layout (interprocess_queue_layout.h)
  class Lock;     // the queue's lock, with the ring of this handle in view

 private:
  Header& header() const;
  bool try_put(std::span<const std::uint8_t> message);
  void release() noexcept;

  SharedMemoryBlock block_;
  // The segment this handle maps, of the header's `generation` it last saw (changed under the
  // queue's lock only).
  mutable SharedMemoryBlock segment_;
  mutable std::uint64_t segment_generation_ = 0;
  bool owner_ = false;
};

}  // namespace quiltra::runtime
