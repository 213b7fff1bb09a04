#include "runtime/ipc/shared_memory_block.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {
namespace {

std::string errno_text(int error, const std::string& name) {
  return fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), name);
}

[[noreturn]] void throw_os_error(int error, const std::string& name) {
  if (error == ENOENT) throw FileNotFoundError(errno_text(error, name));
  if (error == EEXIST) throw FileExistsError(errno_text(error, name));
  if (error == EACCES || error == EPERM) throw PermissionError(errno_text(error, name));
  throw OSError(errno_text(error, name));
}

const std::filesystem::path SHM_FOLDER = "/dev/shm";
// The owner lock of a prefix is the file "<prefix>lock" beside its blocks (whose names end in 16
// hexadecimal digits, so none is ever taken for it).
constexpr std::string_view OWNER_LOCK_NAME = "lock";

std::filesystem::path owner_lock_path(std::string_view prefix) {
  return SHM_FOLDER / (std::string(prefix) + std::string(OWNER_LOCK_NAME));
}

// This process's start time in clock ticks since boot (field 22 of /proc/self/stat).
unsigned long long own_start_ticks() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::stoull(field);
  }
  return 0;
}

// "quiltra.<digits>.<digits>." at the start of `name`; empty when the name does not start so.
std::string_view server_prefix_of(std::string_view name) {
  constexpr std::string_view head = "quiltra.";
  if (!name.starts_with(head)) return {};
  std::size_t at = head.size();
  for (int number = 0; number < 2; ++number) {
    const std::size_t digits_end = name.find_first_not_of("0123456789", at);
    if (digits_end == at || digits_end == std::string_view::npos || name[digits_end] != '.') {
      return {};
    }
    at = digits_end + 1;
  }
  return name.substr(0, at);
}

// The prefix of a server, and the lock that proves it runs. The lock file goes when the process
// ends normally (a server removes it with its blocks before its immediate exit).
struct ServerPrefix {
  std::string prefix;
  std::optional<OwnerLock> lock;
  pid_t owner = ::getpid();
  ~ServerPrefix() {
    if (lock && ::getpid() == owner) lock->remove_file();  // not in a forked copy
  }
};

// The inherited prefix of a worker, or a new one with its lock taken: "quiltra.<pid>.<start
// ticks>.", the number after the pid counted on past those whose owner runs (servers in other PID
// namespaces may share the pid and the start tick).
ServerPrefix take_server_prefix() {
  const char* inherited = std::getenv(SHM_PREFIX_ENV);
  if (inherited != nullptr && !server_prefix_of(inherited).empty()) return {inherited, {}, 0};
  const long pid = ::getpid();
  const unsigned long long ticks = own_start_ticks();
  constexpr int ATTEMPTS = 1000;
  for (unsigned long long number = ticks; number < ticks + ATTEMPTS; ++number) {
    std::string prefix = fmt::format("quiltra.{}.{}.", pid, number);
    if (auto lock = OwnerLock::try_take(owner_lock_path(prefix))) {
      return {std::move(prefix), std::move(lock)};
    }
  }
  throw OSError(
      fmt::format("No free shared-memory name for process {}: {} names in use", pid, ATTEMPTS));
}

std::string random_suffix() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:016x}", engine());
}

std::byte* map(int fd, std::size_t size, const std::string& name) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) throw_os_error(errno, name);
  return static_cast<std::byte*>(data);
}

// Repeats a pread or pwrite from where the last one stopped until `length` bytes are copied.
template <class Copy>
void copy_all(const std::string& name, std::size_t length, Copy copy_from) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = copy_from(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_os_error(n < 0 ? errno : EIO, name);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

const std::string& shared_memory_prefix() {
  static const ServerPrefix own = take_server_prefix();
  return own.prefix;
}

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
      if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throw_os_error(errno, name);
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
    data_ = nullptr;
  }
  fd_.reset();
}

void SharedMemoryBlock::check_range(std::size_t offset, std::size_t length) const {
  if (data_ == nullptr) throw ValueError(fmt::format("Shared memory block {} is closed", name_));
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

void SharedMemoryBlock::unlink() {
  if (!name_.empty() && ::shm_unlink(name_.c_str()) != 0 && errno != ENOENT) {
    throw_os_error(errno, name_);
  }
}

int remove_stale_shared_memory() {
  std::map<std::string, std::vector<std::string>, std::less<>> blocks_by_prefix;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(SHM_FOLDER, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string_view prefix = server_prefix_of(name);
    if (prefix.empty()) continue;
    auto& blocks = blocks_by_prefix[std::string(prefix)];
    if (name.substr(prefix.size()) != OWNER_LOCK_NAME) blocks.push_back(name);
  }
  int removed = 0;
  for (const auto& [prefix, blocks] : blocks_by_prefix) {
    std::optional<OwnerLock> owner;
    try {
      owner = OwnerLock::try_take(owner_lock_path(prefix));
    } catch (const OSError&) {
      continue;  // a lock this process may not open (another user's) is not its to judge
    }
    if (!owner) continue;  // its owner runs
    // Holding the lock, no server can take this prefix until the lock file is gone.
    for (const auto& name : blocks) {
      if (::shm_unlink(("/" + name).c_str()) == 0) ++removed;
    }
    owner->remove_file();
  }
  return removed;
}

}  // namespace quiltra::runtime
