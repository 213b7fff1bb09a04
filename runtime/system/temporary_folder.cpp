/*
 * Creates uniquely named folders and deletes them with their contents. A non-empty path_ marks
 * ownership: removal, a move or a lost race for the lock empties it, and remove() then does
 * nothing. The locked form builds on the plain constructor and keeps an open descriptor beside the
 * path.
 */
#include "runtime/system/temporary_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/errors.h"
#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder(std::string_view prefix, const fs::path& parent) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) {
    throw OSError(fmt::format("Cannot create a temporary folder in {}: {}", parent.string(),
                              std::strerror(errno)));
  }
  path_ = std::move(pattern);
}

TemporaryFolder TemporaryFolder::locked(std::string_view prefix, const fs::path& parent) {
  for (;;) {
    TemporaryFolder folder(prefix, parent);
    UniqueFd fd(::open(folder.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) {
      throw OSError(fmt::format("Cannot open the temporary folder {}: {}", folder.path_.string(),
                                std::strerror(errno)));
    }
    lock_exclusive(fd.get(), true);
    // Another process may have taken it for a leftover before the lock: made anew.
    if (is_file_at(fd.get(), folder.path_)) {
      folder.lock_ = std::move(fd);
      return folder;
    }
    // Emptied so that the destructor, run before the next round, leaves alone whatever now stands
    // at that path.
    folder.path_.clear();
  }
}

// exchange guarantees an empty source path; a plain move leaves it unspecified, and the source's
// destructor could delete the folder.
TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

TemporaryFolder& TemporaryFolder::operator=(TemporaryFolder&& other) noexcept {
  if (this != &other) {
    // The old folder goes first, while its own lock is still held.
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void TemporaryFolder::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
  lock_.reset();  // after the removal: never seen unlocked while it is there
}

}  // namespace quiltra::runtime
