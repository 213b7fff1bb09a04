#pragma once
// One named POSIX shared-memory block mapped into this process (RAII: the mapping ends with the
// object; the name is removed only by unlink()).
//
// Names are "/quiltra.<server pid>.<server start ticks>.<random>", so a later server can tell the
// blocks of a server that no longer runs and remove them (remove_stale_shared_memory). Worker
// processes inherit their server's prefix through QUILTRA_SHM_PREFIX.

#include <cstddef>
#include <string>

namespace quiltra::runtime {

inline constexpr const char* SHM_PREFIX_ENV = "QUILTRA_SHM_PREFIX";

class SharedMemoryBlock {
 public:
  SharedMemoryBlock() = default;
  // A new block of `size` bytes (zero-filled) under a fresh unique name. size 0 fails.
  static SharedMemoryBlock create(std::size_t size);
  // The existing block of that name, mapped whole. FileNotFoundError when there is none.
  static SharedMemoryBlock attach(const std::string& name);

  SharedMemoryBlock(SharedMemoryBlock&& other) noexcept;
  SharedMemoryBlock& operator=(SharedMemoryBlock&& other) noexcept;
  SharedMemoryBlock(const SharedMemoryBlock&) = delete;
  SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;
  ~SharedMemoryBlock() { close(); }

  const std::string& name() const { return name_; }
  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool is_open() const { return data_ != nullptr; }

  void close();   // unmaps; the block lives on while others have it mapped or until unlinked
  void unlink();  // removes the name; mappings stay readable until closed

 private:
  SharedMemoryBlock(std::string name, std::byte* data, std::size_t size)
      : name_(std::move(name)), data_(data), size_(size) {}

  std::string name_;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// "quiltra.<pid>.<start ticks>." of the server this process belongs to.
const std::string& shared_memory_prefix();

// Removes every block whose server process no longer runs; returns how many were removed.
int remove_stale_shared_memory();

}  // namespace quiltra::runtime
