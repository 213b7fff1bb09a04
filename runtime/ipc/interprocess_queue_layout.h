#pragma once
// The shared-memory layout of InterprocessQueue (for the queue itself and its tests).

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/ipc/interprocess_queue.h"

namespace quiltra::runtime {

inline constexpr std::size_t QUEUE_SEGMENT_NAME_BYTES = 96;

// Messages are stored one after another in a byte ring as a 4-byte length, the 8-byte time of their
// put and the bytes. Positions only grow; a position's place in the ring is position % capacity.
// The ring lies in the queue's own block, after the header, or in a segment block of its own once
// messages needed more room than that.
struct InterprocessQueue::Header {
  static constexpr std::uint64_t MAGIC = 0x3245554551495551;  // "QUIQEUE2"
  // Where the ring lies: an empty name is the queue's own block.
  struct Segment {
    std::uint64_t capacity = 0;
    char name[QUEUE_SEGMENT_NAME_BYTES] = {};
  };
  std::uint64_t magic = 0;
  std::uint64_t maxsize = 0;
  std::uint64_t max_capacity = 0;     // the ring grows up to this many bytes
  std::uint64_t inline_capacity = 0;  // the ring's bytes in the queue's own block
  pthread_mutex_t mutex;
  std::uint64_t head = 0;  // position of the oldest message
  std::uint64_t tail = 0;  // position after the newest complete message
  std::uint64_t count = 0;
  std::atomic<std::uint32_t> put_seq{0};  // changes with every put: getters sleep on it
  std::atomic<std::uint32_t> get_seq{0};  // changes with every get: waiting putters sleep on it
  std::atomic<std::uint32_t> getters_waiting{0};
  std::atomic<std::uint32_t> putters_waiting{0};
  std::uint32_t unlinked = 0;  // the owner removed the names: no further segments
  // The ring is segments[generation % 2]; a move to another segment fills the other entry and
  // commits by one store of `generation`. The other entry names, while not empty, a segment being
  // made or left behind, which whoever holds the lock next removes.
  std::uint64_t generation = 0;
  Segment segments[2];
};

inline constexpr std::size_t QUEUE_LENGTH_BYTES = sizeof(std::uint32_t);
inline constexpr std::size_t QUEUE_FRAME_BYTES = QUEUE_LENGTH_BYTES + sizeof(std::int64_t);
inline constexpr std::size_t QUEUE_DATA_OFFSET = 512;
static_assert(sizeof(InterprocessQueue::Header) <= QUEUE_DATA_OFFSET);

}  // namespace quiltra::runtime
