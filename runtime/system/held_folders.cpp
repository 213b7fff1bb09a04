#include "runtime/system/held_folders.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

void HeldFolders::keep(const fs::path& path, UniqueFd fd) {
  if (fd.is_open()) fds_.try_emplace(path, std::move(fd));
}

int HeldFolders::get(const fs::path& path) const {
  const auto found = fds_.find(path);
  return found == fds_.end() ? -1 : found->second.get();
}

void HeldFolders::clear() {
  fds_.clear();
  placed_.clear();
  made_.clear();
}

FolderLocks::FolderLocks(const ConfinedFolder& root_folder, std::vector<fs::path> folders,
                         bool wait) {
  // Each folder exclusive, and the folders above it up to the root shared: a commit that makes
  // folders (holding the one it makes them in) and one that renames into what it made take turns.
  // One order for every process, whatever root it commits in: by path, parents first.
  std::map<fs::path, bool> exclusive;
  for (const auto& folder : folders) {
    fs::path path = root_folder.path();
    for (const auto& part : folder) {
      if (part == ".") continue;
      exclusive.try_emplace(path, false);
      path /= part;
    }
    exclusive[path] = true;
  }
  for (const auto& [path, alone] : exclusive) {
    const fs::path folder = path.lexically_relative(root_folder.path());
    UniqueFd fd = folder == "."
                      ? UniqueFd(::openat(root_folder.fd(), ".",
                                          O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC))
                      : root_folder.open(folder, O_RDONLY | O_DIRECTORY);
    if (!fd.is_open()) continue;
    if (!(alone ? lock_exclusive(fd.get(), wait) : lock_shared(fd.get(), wait))) {
      if (errno == EWOULDBLOCK) {
        held_ = false;
        fds_.clear();
        return;
      }
      continue;  // a file system without locks
    }
    fds_.push_back(std::move(fd));
  }
}

UniqueFd make_locked_folder(const fs::path& path) {
  for (;;) {
    if (::mkdir(path.c_str(), 0777) != 0) {
      throw OSError(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open() && errno == ENOENT) continue;  // a recovery took it for a leftover
    if (!fd.is_open()) {
      throw OSError(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
    }
    lock_exclusive(fd.get(), true);
    // A recovery may have taken it for a leftover before the lock: made again.
    if (is_file_at(fd.get(), path)) return fd;
  }
}

}  // namespace quiltra::runtime
