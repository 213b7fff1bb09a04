/*
 * Creates, attaches, copies and removes POSIX shared-memory blocks, each mapped whole into the
 * process. A new block gets a random name under the process's prefix and has its pages reserved
 * before it is mapped, so a shortage surfaces as an error from create. Reads and writes share one
 * range check, then go through pread and pwrite when the descriptor was kept and through the
 * mapping otherwise. Closing ends only this process's mapping; the name stays until it is unlinked
 * by the block or by one of the two sweeps at the end.
 */
#include "runtime/ipc/shared_memory_block.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "runtime/errors.h"
#include "runtime/system/owned_names.h"

namespace quiltra::runtime {
namespace {

std::string errno_text(int error, const std::string& name) {
  return fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), name);
}

// The error number is a parameter because posix_fallocate returns its error and does not set
// errno.
[[noreturn]] void throw_os_error(int error, const std::string& name) {
  if (error == ENOENT) throw FileNotFoundError(errno_text(error, name));
  if (error == EEXIST) throw FileExistsError(errno_text(error, name));
  if (error == EACCES || error == EPERM) throw PermissionError(errno_text(error, name));
  throw OSError(errno_text(error, name));
}

const std::filesystem::path SHM_FOLDER = "/dev/shm";
constexpr std::string_view STEM = "quiltra.";

std::string random_suffix() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:016x}", engine());
}

std::byte* map(int fd, std::size_t size, const std::string& name) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) throw_os_error(errno, name);
  return static_cast<std::byte*>(data);
}

// Bytes free for unprivileged use in the file system of `fd`; none when it cannot tell.
std::optional<std::uint64_t> room_left(int fd) {
  struct statvfs room {};
  if (::fstatvfs(fd, &room) != 0) return std::nullopt;
  return std::uint64_t{room.f_bavail} * room.f_frsize;
}

[[noreturn]] void throw_shortage(const std::string& name, std::size_t size, std::uint64_t left) {
  throw OSError(fmt::format(
      "Not enough shared memory: {} needs {} bytes ({:.1f} MiB), only {} bytes ({:.1f} MiB) are "
      "left in {}",
      name, size, size / 1048576.0, left, left / 1048576.0, SHM_FOLDER.string()));
}

// Gives the new block of `name` its pages now, so that a shortage is this error and never a SIGBUS
// at a later first touch of a missing page. A block larger than the room left is refused before
// any page is taken.
void reserve_pages(int fd, std::size_t size, const std::string& name) {
  if (const auto left = room_left(fd); left && *left < size) throw_shortage(name, size, *left);
  // Starting at EINTR makes the loop run at least once, and an allocation interrupted by a signal
  // is repeated. The call also gives the new, zero-length object its size.
  int error = EINTR;
  while (error == EINTR) error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (error == 0) return;
  if (error == ENOSPC || error == ENOMEM) throw_shortage(name, size, room_left(fd).value_or(0));
  throw_os_error(error, name);
}

// Repeats a pread or pwrite from where the last one stopped until `length` bytes are copied.
template <class Copy>
void copy_all(const std::string& name, std::size_t length, Copy copy_from) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = copy_from(done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means no progress although bytes remain, such as a read at the end of the file. It
    // becomes EIO, since looping on it might never end.
    if (n <= 0) throw_os_error(n < 0 ? errno : EIO, name);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

const std::string& shared_memory_prefix() {
  // The environment is read once, on the first call. A value in which owned_prefix_of finds no
  // prefix counts as unset, and the process then makes its own.
  static const std::string inherited = [] {
    const char* value = std::getenv(SHM_PREFIX_ENV);
    return value != nullptr && !owned_prefix_of(value, STEM, '.').empty() ? std::string(value)
                                                                          : std::string();
  }();
  if (!inherited.empty()) return inherited;
  // Reached only when nothing was inherited. If the constructor throws, the static stays
  // uninitialised and the next call tries again.
  static const OwnedPrefix own(SHM_FOLDER, STEM, '.');
  return own.prefix();
}

// name_ is declared before data_, so it already holds the moved name when map needs it for an
// error; reordering the members would break that. The mapping does not need the descriptor to stay
// open.
SharedMemoryBlock::SharedMemoryBlock(std::string name, UniqueFd fd, std::size_t size,
                                     Descriptor descriptor)
    : name_(std::move(name)), data_(map(fd.get(), size, name_)), size_(size) {
  if (descriptor == Descriptor::KEPT) fd_ = std::move(fd);
}

SharedMemoryBlock SharedMemoryBlock::create(std::size_t size, Descriptor descriptor) {
  if (size == 0) throw ValueError("'size' must be a positive number different from zero");
  while (true) {
    std::string name = "/" + shared_memory_prefix() + random_suffix();
    UniqueFd fd(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
    if (!fd.is_open()) {
      if (errno == EEXIST) continue;  // a clash: draw again
      throw_os_error(errno, name);
    }
    try {
      reserve_pages(fd.get(), size, name);
      // The name is copied, not moved, because the handler below needs it to remove the object
      // when mapping fails.
      return SharedMemoryBlock(name, std::move(fd), size, descriptor);
    } catch (...) {
      ::shm_unlink(name.c_str());
      throw;
    }
  }
}

SharedMemoryBlock SharedMemoryBlock::attach(const std::string& name, Descriptor descriptor) {
  UniqueFd fd(::shm_open(name.c_str(), O_RDWR, 0600));
  if (!fd.is_open()) throw_os_error(errno, name);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) {
    throw_os_error(errno == 0 ? EINVAL : errno, name);
  }
  return SharedMemoryBlock(name, std::move(fd), static_cast<std::size_t>(st.st_size), descriptor);
}

SharedMemoryBlock::SharedMemoryBlock(SharedMemoryBlock&& other) noexcept
    : name_(std::move(other.name_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::move(other.fd_)) {}

SharedMemoryBlock& SharedMemoryBlock::operator=(SharedMemoryBlock&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void SharedMemoryBlock::close() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
    // Makes a second close harmless and marks the block closed for check_range. name_ stays, so
    // unlink still works after close.
    data_ = nullptr;
  }
  fd_.reset();
}

void SharedMemoryBlock::check_range(std::size_t offset, std::size_t length) const {
  if (data_ == nullptr) throw ValueError(fmt::format("Shared memory block {} is closed", name_));
  // Comparing with size_ - offset avoids an overflowing sum. In a block of 100 bytes, offset 60
  // with length 50 fails because 50 exceeds 40, while offset 100 with length 0 passes.
  if (offset > size_ || length > size_ - offset) {
    throw ValueError(fmt::format("Bytes {}..{} lie outside shared memory block {} of {} bytes",
                                 offset, offset + length, name_, size_));
  }
}

void SharedMemoryBlock::read_at(std::size_t offset, std::span<std::byte> out) const {
  check_range(offset, out.size());
  if (!fd_.is_open()) {
    std::memcpy(out.data(), data_ + offset, out.size());
    return;
  }
  copy_all(name_, out.size(), [&](std::size_t done) {
    return ::pread(fd_.get(), out.data() + done, out.size() - done,
                   static_cast<off_t>(offset + done));
  });
}

void SharedMemoryBlock::write_at(std::size_t offset, std::span<const std::byte> bytes) const {
  check_range(offset, bytes.size());
  if (!fd_.is_open()) {
    std::memcpy(data_ + offset, bytes.data(), bytes.size());
    return;
  }
  copy_all(name_, bytes.size(), [&](std::size_t done) {
    return ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                    static_cast<off_t>(offset + done));
  });
}

void SharedMemoryBlock::release_pages() {
  // A hole punched through this mapping frees the pages of the file itself, and so in every
  // process that maps it.
  if (data_ != nullptr && ::madvise(data_, size_, MADV_REMOVE) != 0) throw_os_error(errno, name_);
}

void SharedMemoryBlock::unlink() {
  // A name that is already gone counts as success, so unlink can be repeated.
  if (!name_.empty() && ::shm_unlink(name_.c_str()) != 0 && errno != ENOENT) {
    throw_os_error(errno, name_);
  }
}

void remove_own_shared_memory() noexcept {
  try {
    const std::string& prefix = shared_memory_prefix();
    std::error_code ignored;
    // The error code covers opening the folder, which then yields no entries; a failure while
    // stepping throws and is caught below. Workers share the prefix, so a call in one would remove
    // its server's blocks as well.
    for (const auto& entry : std::filesystem::directory_iterator(SHM_FOLDER, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) ::shm_unlink(("/" + name).c_str());
    }
  } catch (const std::exception&) {
    // Nothing more can be done this late.
  }
}

int remove_stale_shared_memory() {
  return remove_unowned_names(SHM_FOLDER, STEM, '.', [](const std::string& name) {
    return ::shm_unlink(("/" + name).c_str()) == 0;
  });
}

}  // namespace quiltra::runtime
