#pragma once
// Process-shared values: a lock-free std::atomic<T> in its own named shared-memory block (flags,
// counters, timestamps), and an event that processes can wait on. The creating process owns the
// block and removes its name when its last handle ends; others attach by the DTO.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "runtime/ipc/futex.h"
#include "runtime/ipc/shared_memory_block.h"

namespace quiltra::runtime {

struct SharedValueDTO {
  std::string shm_name;
  bool operator==(const SharedValueDTO&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SharedValueDTO& dto);
void from_json(const nlohmann::ordered_json& j, SharedValueDTO& dto);

// A handle: copies within a process share one mapping. The creator's last copy removes the name.
template <class T>
class SharedValue {
  static_assert(std::atomic<T>::is_always_lock_free, "a shared value must be lock-free");

 public:
  SharedValue() = default;
  static SharedValue create(T initial) {
    auto mapping = std::make_shared<Mapping>();
    mapping->block = SharedMemoryBlock::create(sizeof(std::atomic<T>));
    new (mapping->block.data()) std::atomic<T>(initial);
    mapping->owner = true;
    return SharedValue(std::move(mapping));
  }
  static SharedValue attach(const SharedValueDTO& dto) {
    auto mapping = std::make_shared<Mapping>();
    mapping->block = SharedMemoryBlock::attach(dto.shm_name);
    return SharedValue(std::move(mapping));
  }

  SharedValueDTO to_dto() const { return {mapping_->block.name()}; }
  bool is_open() const { return mapping_ && mapping_->block.is_open(); }
  std::atomic<T>& atomic() const {
    return *std::launder(reinterpret_cast<std::atomic<T>*>(mapping_->block.data()));
  }
  T load() const { return atomic().load(); }
  void store(T value) const { atomic().store(value); }

 private:
  struct Mapping {
    SharedMemoryBlock block;
    bool owner = false;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
      if (owner) {
        try {
          block.unlink();
        } catch (...) {
        }
      }
    }
  };
  explicit SharedValue(std::shared_ptr<Mapping> mapping) : mapping_(std::move(mapping)) {}
  std::shared_ptr<Mapping> mapping_;
};

// The process-shared stop flag and similar one-byte flags: 0 = false, 1 = true.
using SharedFlag = SharedValue<std::int8_t>;
inline bool is_set(const SharedFlag& flag) { return flag.load() != 0; }
inline void set_flag(const SharedFlag& flag) { flag.store(1); }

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
  // For a wait on several things (futex_wait_any): sleep while the event is clear.
  FutexWaiter while_clear() const { return {&value_.atomic(), 0}; }

 private:
  explicit SharedEvent(SharedValue<std::uint32_t> value) : value_(std::move(value)) {}
  SharedValue<std::uint32_t> value_;
};

}  // namespace quiltra::runtime
