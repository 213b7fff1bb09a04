#pragma once
// Process-shared values: a lock-free std::atomic<T> in its own named shared-memory block (flags,
// counters, timestamps), and an event that processes can wait on. The creating handle owns the
// block and removes its name when destroyed; others attach by the DTO.

#include "runtime/ipc/futex.h"
#include "runtime/ipc/shared_memory_block.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <new>
#include <string>

namespace quiltra::runtime {

struct SharedValueDTO {
  std::string shm_name;
  bool operator==(const SharedValueDTO&) const = default;
};
inline void to_json(nlohmann::ordered_json& j, const SharedValueDTO& dto) {
  j = {{"shm_name", dto.shm_name}};
}
inline void from_json(const nlohmann::ordered_json& j, SharedValueDTO& dto) {
  dto.shm_name = j.at("shm_name").get<std::string>();
}

template <class T>
class SharedValue {
  static_assert(std::atomic<T>::is_always_lock_free, "a shared value must be lock-free");

 public:
  SharedValue() = default;
  static SharedValue create(T initial) {
    SharedValue value;
    value.block_ = SharedMemoryBlock::create(sizeof(std::atomic<T>));
    new (value.block_.data()) std::atomic<T>(initial);
    value.owner_ = true;
    return value;
  }
  static SharedValue attach(const SharedValueDTO& dto) {
    SharedValue value;
    value.block_ = SharedMemoryBlock::attach(dto.shm_name);
    return value;
  }
  SharedValue(SharedValue&& other) noexcept
      : block_(std::move(other.block_)), owner_(std::exchange(other.owner_, false)) {}
  SharedValue& operator=(SharedValue&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::move(other.block_);
      owner_ = std::exchange(other.owner_, false);
    }
    return *this;
  }
  ~SharedValue() { release(); }

  SharedValueDTO to_dto() const { return {block_.name()}; }
  bool is_open() const { return block_.is_open(); }
  std::atomic<T>& atomic() const { return *std::launder(reinterpret_cast<std::atomic<T>*>(block_.data())); }
  T load() const { return atomic().load(); }
  void store(T value) const { atomic().store(value); }

 private:
  void release() noexcept {
    if (owner_) {
      try {
        block_.unlink();
      } catch (...) {
      }
      owner_ = false;
    }
  }
  SharedMemoryBlock block_;
  bool owner_ = false;
};

// A process-shared event: set, clear, and wait until set.
class SharedEvent {
 public:
  SharedEvent() = default;
  static SharedEvent create() { return SharedEvent(SharedValue<std::uint32_t>::create(0)); }
  static SharedEvent attach(const SharedValueDTO& dto) {
    return SharedEvent(SharedValue<std::uint32_t>::attach(dto));
  }
  SharedValueDTO to_dto() const { return value_.to_dto(); }

  bool is_set() const { return value_.load() != 0; }
  void set() const {
    value_.store(1);
    futex_wake_all(value_.atomic());
  }
  void clear() const { value_.store(0); }
  // True once set; false after `timeout` without it.
  bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

 private:
  explicit SharedEvent(SharedValue<std::uint32_t> value) : value_(std::move(value)) {}
  SharedValue<std::uint32_t> value_;
};

}  // namespace quiltra::runtime
