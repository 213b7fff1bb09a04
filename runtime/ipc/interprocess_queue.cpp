#include "runtime/ipc/interprocess_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/errors.h"
#include "runtime/ipc/futex.h"
#include "runtime/ipc/interprocess_queue_layout.h"

namespace quiltra::runtime {

namespace {

using Header = InterprocessQueue::Header;
using Clock = std::chrono::steady_clock;

std::byte* data_area(Header& h) { return reinterpret_cast<std::byte*>(&h) + QUEUE_DATA_OFFSET; }

void ring_write(Header& h, std::uint64_t position, const void* src, std::size_t n) {
  std::size_t at = position % h.capacity;
  std::size_t first = std::min<std::size_t>(n, h.capacity - at);
  std::memcpy(data_area(h) + at, src, first);
  std::memcpy(data_area(h), static_cast<const std::byte*>(src) + first, n - first);
}

void ring_read(Header& h, std::uint64_t position, void* dst, std::size_t n) {
  std::size_t at = position % h.capacity;
  std::size_t first = std::min<std::size_t>(n, h.capacity - at);
  std::memcpy(dst, data_area(h) + at, first);
  std::memcpy(static_cast<std::byte*>(dst) + first, data_area(h), n - first);
}

// After a holder died: keep the complete messages between head and tail, count them again.
void repair(Header& h) {
  if (h.tail < h.head || h.tail - h.head > h.capacity) h.tail = h.head;
  std::uint64_t position = h.head;
  std::uint64_t count = 0;
  while (h.tail - position >= QUEUE_FRAME_BYTES) {
    std::uint32_t length = 0;
    ring_read(h, position, &length, QUEUE_LENGTH_BYTES);
    if (QUEUE_FRAME_BYTES + length > h.tail - position) break;
    position += QUEUE_FRAME_BYTES + length;
    ++count;
  }
  h.tail = position;
  h.count = count;
}

class QueueLock {
 public:
  explicit QueueLock(Header& h) : h_(h) {
    int r = pthread_mutex_lock(&h_.mutex);
    if (r == EOWNERDEAD) {
      repair(h_);
      pthread_mutex_consistent(&h_.mutex);
    } else if (r != 0) {
      throw OSError(fmt::format("[Errno {}] {}: queue lock", r, std::strerror(r)));
    }
  }
  ~QueueLock() { pthread_mutex_unlock(&h_.mutex); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  Header& h_;
};

std::optional<std::chrono::nanoseconds> time_left(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
}

std::optional<Clock::time_point> deadline_after(std::optional<double> timeout_s) {
  if (!timeout_s) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, *timeout_s)));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const InterprocessQueueDTO& dto) {
  j = {{"shm_name", dto.shm_name}};
}
void from_json(const nlohmann::ordered_json& j, InterprocessQueueDTO& dto) {
  dto.shm_name = j.at("shm_name").get<std::string>();
}

InterprocessQueue InterprocessQueue::create(std::size_t maxsize, std::size_t capacity_bytes) {
  if (maxsize == 0) throw ValueError("A queue must hold at least one message");
  if (capacity_bytes == 0) capacity_bytes = std::max<std::size_t>(maxsize * 16 * 1024, 1 << 20);
  InterprocessQueue queue;
  queue.block_ = SharedMemoryBlock::create(QUEUE_DATA_OFFSET + capacity_bytes);
  queue.owner_ = true;
  auto* h = new (queue.block_.data()) Header();
  h->maxsize = maxsize;
  h->capacity = capacity_bytes;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  std::atomic_ref<std::uint64_t>(h->magic).store(Header::MAGIC, std::memory_order_release);
  return queue;
}

InterprocessQueue InterprocessQueue::attach(const InterprocessQueueDTO& dto) {
  InterprocessQueue queue;
  queue.block_ = SharedMemoryBlock::attach(dto.shm_name);
  if (queue.block_.size() <= QUEUE_DATA_OFFSET ||
      std::atomic_ref<std::uint64_t>(queue.header().magic).load(std::memory_order_acquire) !=
          Header::MAGIC) {
    throw ValueError(fmt::format("Shared memory block {} is not a queue", dto.shm_name));
  }
  return queue;
}

InterprocessQueue::InterprocessQueue(InterprocessQueue&& other) noexcept
    : block_(std::move(other.block_)), owner_(std::exchange(other.owner_, false)) {}

InterprocessQueue& InterprocessQueue::operator=(InterprocessQueue&& other) noexcept {
  if (this != &other) {
    if (owner_) block_.unlink();
    block_ = std::move(other.block_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

InterprocessQueue::~InterprocessQueue() {
  if (owner_) {
    try {
      block_.unlink();
    } catch (...) {
    }
  }
}

void InterprocessQueue::unlink() { block_.unlink(); }

InterprocessQueue::Header& InterprocessQueue::header() const {
  if (!block_.is_open()) throw ValueError("Queue is closed");
  return *std::launder(reinterpret_cast<Header*>(block_.data()));
}

std::size_t InterprocessQueue::maxsize() const { return header().maxsize; }

std::size_t InterprocessQueue::qsize() const {
  Header& h = header();
  QueueLock lock(h);
  return h.count;
}

bool InterprocessQueue::try_put(std::span<const std::uint8_t> message) {
  Header& h = header();
  std::uint64_t needed = QUEUE_FRAME_BYTES + message.size();
  if (needed > h.capacity) {
    throw ValueError(fmt::format("Message of {} bytes is larger than the queue ({} bytes)",
                                 message.size(), h.capacity - QUEUE_FRAME_BYTES));
  }
  QueueLock lock(h);
  if (h.count >= h.maxsize || h.capacity - (h.tail - h.head) < needed) return false;
  auto length = static_cast<std::uint32_t>(message.size());
  // Read under the lock: a put that ends before another begins, into any queue, has the earlier
  // time.
  const std::int64_t put_time_ns = Clock::now().time_since_epoch().count();
  ring_write(h, h.tail, &length, QUEUE_LENGTH_BYTES);
  ring_write(h, h.tail + QUEUE_LENGTH_BYTES, &put_time_ns, sizeof(put_time_ns));
  ring_write(h, h.tail + QUEUE_FRAME_BYTES, message.data(), message.size());
  h.tail += needed;  // the commit: a writer that dies before here leaves nothing behind
  h.count += 1;
  h.put_seq.fetch_add(1);
  if (h.getters_waiting.load() > 0) futex_wake_all(h.put_seq);
  return true;
}

bool InterprocessQueue::put_nowait(std::span<const std::uint8_t> message) {
  return try_put(message);
}

bool InterprocessQueue::put(std::span<const std::uint8_t> message,
                            std::optional<double> timeout_s) {
  Header& h = header();
  auto deadline = deadline_after(timeout_s);
  while (true) {
    std::uint32_t seen = h.get_seq.load();
    if (try_put(message)) return true;
    auto left = time_left(deadline);
    if (left && left->count() <= 0) return false;
    h.putters_waiting.fetch_add(1);
    if (h.get_seq.load() == seen) futex_wait(h.get_seq, seen, left);
    h.putters_waiting.fetch_sub(1);
  }
}

bool InterprocessQueue::get(std::vector<std::uint8_t>& out, std::optional<double> timeout_s) {
  std::int64_t put_time_ns = 0;
  return get(out, timeout_s, put_time_ns);
}

bool InterprocessQueue::get(std::vector<std::uint8_t>& out, std::optional<double> timeout_s,
                            std::int64_t& put_time_ns) {
  Header& h = header();
  auto deadline = deadline_after(timeout_s);
  while (true) {
    std::uint32_t seen = 0;
    {
      QueueLock lock(h);
      if (h.count > 0) {
        std::uint32_t length = 0;
        ring_read(h, h.head, &length, QUEUE_LENGTH_BYTES);
        ring_read(h, h.head + QUEUE_LENGTH_BYTES, &put_time_ns, sizeof(put_time_ns));
        out.resize(length);
        ring_read(h, h.head + QUEUE_FRAME_BYTES, out.data(), length);
        h.head += QUEUE_FRAME_BYTES + length;
        h.count -= 1;
        h.get_seq.fetch_add(1);
        if (h.putters_waiting.load() > 0) futex_wake_all(h.get_seq);
        return true;
      }
      // A look that may not wait (the relay's passes, nodes taking what is there) returns here,
      // without counting itself as a waiter that putters would have to wake.
      if (deadline && (*timeout_s <= 0.0 || Clock::now() >= *deadline)) return false;
      seen = h.put_seq.load();
      h.getters_waiting.fetch_add(1);  // under the lock, so a put after it always wakes us
    }
    auto left = time_left(deadline);
    if (!left || left->count() > 0) futex_wait(h.put_seq, seen, left);
    h.getters_waiting.fetch_sub(1);
  }
}

void InterprocessQueue::wait_any(std::span<InterprocessQueue* const> queues,
                                 std::optional<double> timeout_s,
                                 std::span<const FutexWaiter> also) {
  if (queues.size() + also.size() > FUTEX_WAIT_ANY_MAX) {
    throw ValueError(fmt::format("Cannot wait on more than {} queues", FUTEX_WAIT_ANY_MAX));
  }
  std::array<FutexWaiter, FUTEX_WAIT_ANY_MAX> waiters{};
  std::size_t registered = 0;
  // Registered as a getter of each queue, so that a put wakes this thread.
  struct Unregister {
    std::span<InterprocessQueue* const> queues;
    std::size_t& registered;
    ~Unregister() {
      for (std::size_t i = 0; i < registered; ++i) queues[i]->header().getters_waiting.fetch_sub(1);
    }
  } unregister{queues, registered};
  for (auto* queue : queues) {
    Header& h = queue->header();
    QueueLock lock(h);
    if (h.count > 0) return;
    waiters[registered] = {&h.put_seq, h.put_seq.load()};
    h.getters_waiting.fetch_add(1);
    ++registered;
  }
  std::copy(also.begin(), also.end(), waiters.begin() + static_cast<std::ptrdiff_t>(registered));
  futex_wait_any(std::span(waiters.data(), registered + also.size()),
                 time_left(deadline_after(timeout_s)));
}

bool InterprocessQueue::put_message_nowait(const Message& message) {
  thread_local std::vector<std::uint8_t> buffer;
  encode_message(message, buffer);
  return put_nowait(buffer);
}

bool InterprocessQueue::put_message(const Message& message, std::optional<double> timeout_s) {
  thread_local std::vector<std::uint8_t> buffer;
  encode_message(message, buffer);
  return put(buffer, timeout_s);
}

std::optional<Message> InterprocessQueue::get_message(std::optional<double> timeout_s) {
  thread_local std::vector<std::uint8_t> buffer;
  if (!get(buffer, timeout_s)) return std::nullopt;
  return decode_message(buffer);
}

}  // namespace quiltra::runtime
