#include "runtime/system/folder_search.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <deque>

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

// A folder a journal names is looked for below the root, among at most this many entries (one
// reading for all the journals of the root).
constexpr std::size_t PLACE_SEARCH_ENTRIES = 100000;

}  // namespace

std::optional<fs::path> FolderSearch::find(const ConfinedFolder& root,
                                           const FolderIdentity& wanted) {
  if (!read_) {  // breadth first, once
    read_ = true;
    std::size_t entries = 0;
    std::deque<fs::path> folders{fs::path()};
    while (!folders.empty() && complete_) {
      const fs::path folder = std::move(folders.front());
      folders.pop_front();
      const UniqueFd fd =
          folder.empty()
              ? UniqueFd(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC))
              : root.open(folder, O_RDONLY | O_DIRECTORY);
      DIR* dir = fd.is_open() ? open_listing(fd.get()) : nullptr;
      if (!dir) {
        // Gone meanwhile, or not a folder: nothing below it. Any other failure cannot tell.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) stop(errno);
        continue;
      }
      while (const dirent* entry = ::readdir(dir)) {
        if (entries == PLACE_SEARCH_ENTRIES || budget_ == 0) {
          stop(0);
          break;
        }
        ++entries;
        --budget_;
        if (entry->d_name[0] == '.' || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
          continue;
        }
        const auto identity = identity_at(fd.get(), entry->d_name);
        if (!identity) {
          if (errno != ENOENT) stop(errno);
          continue;
        }
        found_.emplace(std::pair(identity->device, identity->inode),
                       std::pair(*identity, folder / entry->d_name));
        folders.push_back(folder / entry->d_name);
      }
      ::closedir(dir);
    }
  }
  const auto [first, last] = found_.equal_range({wanted.device, wanted.inode});
  for (auto it = first; it != last; ++it) {
    if (it->second.first == wanted) return it->second.second;
  }
  return std::nullopt;
}

void FolderSearch::stop(int error) {
  complete_ = false;
  if (error_ == 0) error_ = error;
}

}  // namespace quiltra::runtime
