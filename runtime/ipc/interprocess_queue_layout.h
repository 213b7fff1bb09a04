#pragma once
// The shared-memory layout of InterprocessQueue (for the queue itself and its tests).

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/ipc/interprocess_queue.h"

namespace quiltra::runtime {

// Messages are stored one after another in a byte ring as a 4-byte length, the 8-byte time of their
// put and the bytes. Positions only grow; a position's place in the ring is position % capacity.
struct InterprocessQueue::Header {
  static constexpr std::uint64_t MAGIC = 0x5155494c51554555;  // "QUILQUEU"
  std::uint64_t magic = 0;
  std::uint64_t maxsize = 0;
  std::uint64_t capacity = 0;
  pthread_mutex_t mutex;
  std::uint64_t head = 0;  // position of the oldest message
  std::uint64_t tail = 0;  // position after the newest complete message
  std::uint64_t count = 0;
  std::atomic<std::uint32_t> put_seq{0};  // changes with every put: getters sleep on it
  std::atomic<std::uint32_t> get_seq{0};  // changes with every get: waiting putters sleep on it
  std::atomic<std::uint32_t> getters_waiting{0};
  std::atomic<std::uint32_t> putters_waiting{0};
};

inline constexpr std::size_t QUEUE_LENGTH_BYTES = sizeof(std::uint32_t);
inline constexpr std::size_t QUEUE_FRAME_BYTES = QUEUE_LENGTH_BYTES + sizeof(std::int64_t);
inline constexpr std::size_t QUEUE_DATA_OFFSET = 256;
static_assert(sizeof(InterprocessQueue::Header) <= QUEUE_DATA_OFFSET);

}  // namespace quiltra::runtime
