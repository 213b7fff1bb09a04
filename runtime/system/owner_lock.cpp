#include "runtime/system/owner_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

[[noreturn]] void throw_lock_error(const char* what, const std::filesystem::path& path) {
  throw OSError(
      fmt::format("Could not {} lock file {}: {}", what, path.string(), std::strerror(errno)));
}

bool take_flock(int fd, int kind, bool wait) {
  int result = 0;
  while ((result = ::flock(fd, wait ? kind : kind | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

}  // namespace

bool lock_exclusive(int fd, bool wait) { return take_flock(fd, LOCK_EX, wait); }

bool lock_shared(int fd, bool wait) { return take_flock(fd, LOCK_SH, wait); }

bool is_file_at(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::optional<OwnerLock> OwnerLock::try_take(const std::filesystem::path& path) {
  while (true) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.is_open()) throw_lock_error("open", path);
    if (!lock_exclusive(fd.get(), false)) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      throw_lock_error("lock", path);
    }
    // The holder before us may have removed the file (and another made a new one) between our open
    // and our lock: then ours is on a file nobody else will look at.
    if (is_file_at(fd.get(), path)) return OwnerLock(path, std::move(fd));
  }
}

void OwnerLock::remove_file() const { ::unlink(path_.c_str()); }

}  // namespace quiltra::runtime
