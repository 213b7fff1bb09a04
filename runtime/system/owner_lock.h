#pragma once
// Proof that a running process owns something: an exclusive advisory lock (flock) on a file, held
// for the owner's life. The kernel drops the lock when the owner ends, however it ends, so a lock
// that can be taken proves the owner gone, in any PID namespace that sees the file.
//
// The lock belongs to the open file description, which is close-on-exec: programs the owner
// starts never hold it, so it does not outlive the owner through them; a forked copy that ends
// does not drop it either (nothing here unlocks, the lock goes with the last descriptor).

#include <filesystem>
#include <optional>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

// flock(LOCK_EX) on `fd`, again after a signal. `wait` false: false at once while another open
// description holds the lock (errno EWOULDBLOCK), as on any other failure.
bool lock_exclusive(int fd, bool wait);
// The same with flock(LOCK_SH): held by any number of readers at once, never beside an exclusive
// one.
bool lock_shared(int fd, bool wait);

// Whether `fd` is the file that `path` names now: not removed or replaced since it was opened (a
// lock taken on a file another process removed meanwhile protects nothing).
bool is_file_at(int fd, const std::filesystem::path& path);

class OwnerLock {
 public:
  // Takes the lock of `path`, making the file when there is none, without waiting; none while
  // another open description holds it (another process, or this one through another take). The
  // lock held is always on the file that `path` names once this returns, even when another process
  // removed or replaced the file meanwhile. OSError when the file cannot be opened or locked.
  static std::optional<OwnerLock> try_take(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

  // Removes the file while the lock is still held: whoever opened it before takes a lock on a file
  // that no longer has that name, and tries again.
  void remove_file() const;

 private:
  OwnerLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace quiltra::runtime
