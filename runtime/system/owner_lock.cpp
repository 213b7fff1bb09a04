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

}  // namespace

std::optional<OwnerLock> OwnerLock::try_take(const std::filesystem::path& path) {
  while (true) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.is_open()) throw_lock_error("open", path);
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      throw_lock_error("lock", path);
    }
    // The holder before us may have removed the file (and another made a new one) between our open
    // and our lock: then ours is on a file nobody else will look at.
    struct stat opened {
    }, named{};
    if (::fstat(fd.get(), &opened) != 0) throw_lock_error("inspect", path);
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) throw_lock_error("inspect", path);
    } else if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      return OwnerLock(path, std::move(fd));
    }
  }
}

void OwnerLock::remove_file() const { ::unlink(path_.c_str()); }

}  // namespace quiltra::runtime
