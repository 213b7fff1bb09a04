/*
 * Answers what lies at a path below a root folder and opens the folder that holds it. The lookups
 * go through the root's ConfinedFolder, except that place_holding with recorded places walks down
 * itself, to compare each recorded folder's identity.
 */
#include "runtime/system/commit_paths.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace quiltra::runtime {

namespace fs = std::filesystem;

// Two hard links to one file count as one entry. A path that cannot be looked at gives false here,
// where present would raise an error.
bool same_entry(const ConfinedFolder& root, const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return root.presence(a, &first) == Presence::PRESENT &&
         root.presence(b, &second) == Presence::PRESENT && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool present(const ConfinedFolder& root, const fs::path& path, struct stat* status) {
  const Presence found = root.presence(path, status);
  if (found == Presence::UNKNOWN) root.fail("look at", path, errno);
  return found == Presence::PRESENT;
}

UniqueFd place_holding(const ConfinedFolder& root, const fs::path& path,
                       const std::vector<CommitJournal::Place>* places) {
  if (!places) return root.folder_holding(path);
  // A duplicate, so that replacing it at each step does not close the root's own descriptor; for a
  // path of one part it is the result.
  UniqueFd folder(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  fs::path walked;
  for (const auto& part : path.parent_path()) {
    folder = UniqueFd(::openat(folder.get(), part.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.is_open()) return folder;
    walked /= part;
    const auto place = std::ranges::find(*places, walked, &CommitJournal::Place::path);
    if (place != places->end() && identity_at(folder.get(), "") != place->identity) {
      errno = ESTALE;
      return UniqueFd();
    }
  }
  return folder;
}

std::optional<FileIdentity> file_identity(const ConfinedFolder& root, const fs::path& path) {
  const UniqueFd holder = root.folder_holding(path);
  auto identity =
      holder.is_open() ? file_identity_at(holder.get(), path.filename().c_str()) : std::nullopt;
  if (!identity && presence_at(holder.get(), path.filename().c_str()) == Presence::UNKNOWN) {
    root.fail("look at", path, errno);
  }
  return identity;
}

}  // namespace quiltra::runtime
