#include "runtime/ipc/interprocess_queue.h"

#include <fmt/format.h>
#include <sys/mman.h>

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

// The ring as this process sees it: where its bytes are mapped and how many there are.
struct Ring {
  std::byte* data = nullptr;
  std::uint64_t capacity = 0;
};

void ring_write(Ring r, std::uint64_t position, const void* src, std::size_t n) {
  std::size_t at = position % r.capacity;
  std::size_t first = std::min<std::size_t>(n, r.capacity - at);
  std::memcpy(r.data + at, src, first);
  std::memcpy(r.data, static_cast<const std::byte*>(src) + first, n - first);
}

void ring_read(Ring r, std::uint64_t position, void* dst, std::size_t n) {
  std::size_t at = position % r.capacity;
  std::size_t first = std::min<std::size_t>(n, r.capacity - at);
  std::memcpy(dst, r.data + at, first);
  std::memcpy(static_cast<std::byte*>(dst) + first, r.data, n - first);
}

// Copies the bytes at positions [position, position + n) into a ring of another capacity, where
// the same positions find them.
void ring_move(Ring from, Ring to, std::uint64_t position, std::uint64_t n) {
  while (n > 0) {
    const std::uint64_t at = position % from.capacity;
    const std::uint64_t into = position % to.capacity;
    const std::uint64_t run = std::min({n, from.capacity - at, to.capacity - into});
    std::memcpy(to.data + into, from.data + at, run);
    position += run;
    n -= run;
  }
}

Header::Segment& active_segment(Header& h) { return h.segments[h.generation % 2]; }
Header::Segment& other_segment(Header& h) { return h.segments[(h.generation + 1) % 2]; }

// Removes the segment the other entry names: one a holder was making, or the one it left.
void remove_other_segment(Header& h) {
  auto& other = other_segment(h);
  if (other.name[0] != '\0') ::shm_unlink(other.name);
  other = {};
}

// After a holder died: keep the complete messages between head and tail, count them again.
void repair(Header& h, Ring r) {
  if (h.tail < h.head || h.tail - h.head > r.capacity) h.tail = h.head;
  std::uint64_t position = h.head;
  std::uint64_t count = 0;
  while (h.tail - position >= QUEUE_FRAME_BYTES) {
    std::uint32_t length = 0;
    ring_read(r, position, &length, QUEUE_LENGTH_BYTES);
    if (QUEUE_FRAME_BYTES + length > h.tail - position) break;
    position += QUEUE_FRAME_BYTES + length;
    ++count;
  }
  h.tail = position;
  h.count = count;
}

// Room for `wanted` bytes: the capacity doubled until they fit, within the bound.
std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t wanted, std::uint64_t bound) {
  while (capacity < wanted) capacity *= 2;
  return std::min(capacity, bound);
}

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

// Holds the queue's lock; gives the ring mapped in this process and moves it to other room.
class InterprocessQueue::Lock {
 public:
  explicit Lock(const InterprocessQueue& queue) : queue_(queue), h_(queue.header()) {
    int r = pthread_mutex_lock(&h_.mutex);
    if (r == EOWNERDEAD) {
      try {
        remove_other_segment(h_);
        repair(h_, ring());
      } catch (const std::exception&) {
        // The ring cannot be seen (its segment is gone): go on empty in the queue's own block.
        other_segment(h_) = {h_.inline_capacity, {}};
        ++h_.generation;
        h_.head = h_.tail;
        h_.count = 0;
      }
      pthread_mutex_consistent(&h_.mutex);
    } else if (r != 0) {
      throw OSError(fmt::format("[Errno {}] {}: queue lock", r, std::strerror(r)));
    }
  }
  ~Lock() { pthread_mutex_unlock(&h_.mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  Ring ring() {
    const auto& active = active_segment(h_);
    if (queue_.segment_generation_ != h_.generation) {
      queue_.segment_ = {};
      queue_.segment_generation_ = h_.generation;
      if (active.name[0] != '\0') {
        queue_.segment_ = SharedMemoryBlock::attach(active.name);
        if (queue_.segment_.size() < active.capacity) {
          throw ValueError(fmt::format("Queue segment {} is smaller than its ring", active.name));
        }
      }
    }
    if (active.name[0] == '\0') return {queue_.block_.data() + QUEUE_DATA_OFFSET, active.capacity};
    return {queue_.segment_.data(), active.capacity};
  }

  // Moves the messages into a ring of `capacity` bytes: a new segment (OSError naming the room
  // when it cannot be reserved), or the queue's own block for its first room.
  void move_ring(std::uint64_t capacity) {
    const Ring from = ring();
    SharedMemoryBlock segment;
    auto& next = other_segment(h_);
    if (capacity != h_.inline_capacity) {
      segment = SharedMemoryBlock::create(capacity);
      if (segment.name().size() >= sizeof(next.name)) {
        segment.unlink();
        throw ValueError(fmt::format("Queue segment name {} is too long", segment.name()));
      }
      // Named before it is filled, so that the next holder removes it should this one die.
      std::memcpy(next.name, segment.name().c_str(), segment.name().size() + 1);
    }
    next.capacity = capacity;
    const Ring to{segment.is_open() ? segment.data() : queue_.block_.data() + QUEUE_DATA_OFFSET,
                  capacity};
    ring_move(from, to, h_.head, h_.tail - h_.head);
    std::atomic_ref<std::uint64_t>(h_.generation).fetch_add(1, std::memory_order_release);
    // The segment left behind may stay mapped by handles that do not take the lock again for long
    // (a publisher whose burst is over): its pages go now, not when the last of them lets go.
    // Those handles map the new generation before they touch the ring again.
    if (queue_.segment_.is_open()) {
      try {
        queue_.segment_.release_pages();
      } catch (const std::exception&) {
        // Then its room returns once every handle has let go of it, as before.
      }
    }
    queue_.segment_ = std::move(segment);
    queue_.segment_generation_ = h_.generation;
    remove_other_segment(h_);
  }

 private:
  const InterprocessQueue& queue_;
  Header& h_;
};

void to_json(nlohmann::ordered_json& j, const InterprocessQueueDTO& dto) {
  j = {{"shm_name", dto.shm_name}};
}
void from_json(const nlohmann::ordered_json& j, InterprocessQueueDTO& dto) {
  dto.shm_name = j.at("shm_name").get<std::string>();
}

InterprocessQueue InterprocessQueue::create(std::size_t maxsize, std::size_t capacity_bytes,
                                            std::size_t initial_bytes) {
  if (maxsize == 0) throw ValueError("A queue must hold at least one message");
  if (capacity_bytes == 0) capacity_bytes = std::max<std::size_t>(maxsize * 16 * 1024, 1 << 20);
  if (initial_bytes == 0 || initial_bytes > capacity_bytes) initial_bytes = capacity_bytes;
  InterprocessQueue queue;
  queue.block_ = SharedMemoryBlock::create(QUEUE_DATA_OFFSET + initial_bytes);
  queue.owner_ = true;
  auto* h = new (queue.block_.data()) Header();
  h->maxsize = maxsize;
  h->max_capacity = capacity_bytes;
  h->inline_capacity = initial_bytes;
  h->segments[0].capacity = initial_bytes;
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
    : block_(std::move(other.block_)),
      segment_(std::move(other.segment_)),
      segment_generation_(other.segment_generation_),
      owner_(std::exchange(other.owner_, false)) {}

InterprocessQueue& InterprocessQueue::operator=(InterprocessQueue&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::move(other.block_);
    segment_ = std::move(other.segment_);
    segment_generation_ = other.segment_generation_;
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

InterprocessQueue::~InterprocessQueue() { release(); }

void InterprocessQueue::release() noexcept {
  if (!owner_) return;
  try {
    unlink();
  } catch (...) {
    // Destructors do not throw; the server's sweep removes what is left.
  }
}

void InterprocessQueue::unlink() {
  if (block_.is_open()) {
    Lock lock(*this);
    Header& h = header();
    h.unlinked = 1;
    for (const auto& segment : h.segments) {
      if (segment.name[0] != '\0') ::shm_unlink(segment.name);
    }
  }
  block_.unlink();
}

InterprocessQueue::Header& InterprocessQueue::header() const {
  if (!block_.is_open()) throw ValueError("Queue is closed");
  return *std::launder(reinterpret_cast<Header*>(block_.data()));
}

std::size_t InterprocessQueue::maxsize() const { return header().maxsize; }

std::size_t InterprocessQueue::qsize() const {
  Lock lock(*this);
  return header().count;
}

bool InterprocessQueue::try_put(std::span<const std::uint8_t> message) {
  Header& h = header();
  std::uint64_t needed = QUEUE_FRAME_BYTES + message.size();
  if (needed > h.max_capacity) {
    throw ValueError(fmt::format("Message of {} bytes is larger than the queue ({} bytes)",
                                 message.size(), h.max_capacity - QUEUE_FRAME_BYTES));
  }
  Lock lock(*this);
  if (h.count >= h.maxsize) return false;
  Ring r = lock.ring();
  if (r.capacity - (h.tail - h.head) < needed) {
    const std::uint64_t wanted = h.tail - h.head + needed;
    if (wanted > h.max_capacity || h.unlinked != 0) return false;
    lock.move_ring(grown_capacity(r.capacity, wanted, h.max_capacity));
    r = lock.ring();
  }
  auto length = static_cast<std::uint32_t>(message.size());
  // Read under the lock: a put that ends before another begins, into any queue, has the earlier
  // time.
  const std::int64_t put_time_ns = Clock::now().time_since_epoch().count();
  ring_write(r, h.tail, &length, QUEUE_LENGTH_BYTES);
  ring_write(r, h.tail + QUEUE_LENGTH_BYTES, &put_time_ns, sizeof(put_time_ns));
  ring_write(r, h.tail + QUEUE_FRAME_BYTES, message.data(), message.size());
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
      Lock lock(*this);
      if (h.count > 0) {
        const Ring r = lock.ring();
        std::uint32_t length = 0;
        ring_read(r, h.head, &length, QUEUE_LENGTH_BYTES);
        ring_read(r, h.head + QUEUE_LENGTH_BYTES, &put_time_ns, sizeof(put_time_ns));
        out.resize(length);
        ring_read(r, h.head + QUEUE_FRAME_BYTES, out.data(), length);
        h.head += QUEUE_FRAME_BYTES + length;
        h.count -= 1;
        // An emptied ring goes back to its first room, so a burst holds memory only while it lasts.
        if (h.count == 0 && active_segment(h).name[0] != '\0') lock.move_ring(h.inline_capacity);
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
    Lock lock(*queue);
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
