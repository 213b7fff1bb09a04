#pragma once
// One named POSIX shared-memory block mapped into this process (RAII: the mapping ends with the
// object; the name is removed only by unlink()).
//
// Names are "/quiltra.<server pid>.<server start ticks>.<random>". The server holds the lock of its
// prefix (the file "/dev/shm/<prefix>lock") for its life, so a later server, in whatever PID
// namespace, tells the blocks of a server that no longer runs by a lock it can take and removes
// them (remove_stale_shared_memory). Worker processes inherit their server's prefix through
// QUILTRA_SHM_PREFIX and never hold the lock: it lives and ends with the server.

#include <cstddef>
#include <span>
#include <string>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

inline constexpr const char* SHM_PREFIX_ENV = "QUILTRA_SHM_PREFIX";

class SharedMemoryBlock {
 public:
  // Whether the block keeps its file descriptor, through which read_at and write_at copy.
  enum class Descriptor { CLOSED, KEPT };

  SharedMemoryBlock() = default;
  // A new block of `size` bytes (zero-filled) under a fresh unique name, its pages reserved now:
  // OSError naming the size and the room left in /dev/shm when they do not fit. size 0 fails.
  static SharedMemoryBlock create(std::size_t size, Descriptor descriptor = Descriptor::CLOSED);
  // The existing block of that name, mapped whole. FileNotFoundError when there is none.
  static SharedMemoryBlock attach(const std::string& name,
                                  Descriptor descriptor = Descriptor::CLOSED);

  SharedMemoryBlock(SharedMemoryBlock&& other) noexcept;
  SharedMemoryBlock& operator=(SharedMemoryBlock&& other) noexcept;
  SharedMemoryBlock(const SharedMemoryBlock&) = delete;
  SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;
  ~SharedMemoryBlock() { close(); }

  const std::string& name() const { return name_; }
  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool is_open() const { return data_ != nullptr; }

  // Copies between the block at `offset` and a buffer of this process. With a kept descriptor the
  // kernel copies (pread / pwrite), so the block's pages never enter this process's page tables:
  // a process that touches a large block once per lap (a frame ring) would otherwise take a page
  // fault for every page, which on a virtual machine costs far more than the copy itself. Without
  // one, the mapping is copied. OSError when the kernel copy fails, ValueError outside the block.
  void read_at(std::size_t offset, std::span<std::byte> out) const;
  void write_at(std::size_t offset, std::span<const std::byte> bytes) const;

  void close();   // unmaps; the block lives on while others have it mapped or until unlinked
  void unlink();  // removes the name; mappings stay readable until closed
  // Gives the block's pages and their room in /dev/shm back at once, for every process that maps
  // it (they read zeros from then on): for a block nobody reads again whose mappings in other
  // processes may outlive its use. OSError when the kernel refuses.
  void release_pages();

 private:
  SharedMemoryBlock(std::string name, UniqueFd fd, std::size_t size, Descriptor descriptor);
  void check_range(std::size_t offset, std::size_t length) const;

  std::string name_;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  UniqueFd fd_;
};

// "quiltra.<pid>.<start ticks>." of the server this process belongs to; the first call of a process
// that is not a worker takes the prefix's lock (OSError when it cannot).
const std::string& shared_memory_prefix();

// Removes every block named with this process's prefix (its own and its workers'), for the last
// moment before an immediate exit that runs no destructors, once the workers have ended: mappings
// stay usable until the exit.
void remove_own_shared_memory() noexcept;

// Removes every block whose owner's lock can be taken (its server no longer runs) with that lock
// file; returns how many blocks were removed.
int remove_stale_shared_memory();

}  // namespace quiltra::runtime
