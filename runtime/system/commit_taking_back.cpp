// A commit's steps back: each replaced file put back from its backup, each new one removed, each
// folder the commit made removed when empty.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/logs/logger.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/commit_paths.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& commit_taking_back_logger = get_logger("runtime.system.commit_journal");

// The errno of renaming `from` (below the root) over `to` in the folder `to_folder`.
int rename_into(const ConfinedFolder& root, const fs::path& from, int to_folder,
                const fs::path& to) {
  const UniqueFd from_folder = root.folder_holding(from);
  if (!from_folder.is_open()) return errno;
  return ::renameat(from_folder.get(), from.filename().c_str(), to_folder, to.filename().c_str()) ==
                 0
             ? 0
             : errno;
}

// Whether the folder was removed since (its files moved to another disk with it, perhaps): nothing
// can be taken back in it. A previous version `backup` (empty: none) then stays, said so.
bool removed_folder(int folder, const fs::path& target, const fs::path& backup) {
  struct stat status {};
  if (::fstat(folder, &status) != 0 || status.st_nlink != 0) return false;
  if (!backup.empty()) {
    commit_taking_back_logger.error(
        "Could not put back {}: its folder was removed, or moved to another disk, meanwhile (its "
        "previous version stays in {})",
        target.string(), backup.string());
  }
  return true;
}

// The roll-back of the commit's own process: each file it placed goes back in the folder it holds
// for it, each folder it made goes when empty; no step needs a new descriptor.
bool take_back_placed(const ConfinedFolder& root, const CommitJournal& journal, CommitSteps& steps,
                      const HeldFolders& held) {
  bool restored = true;
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    if (!held.was_placed(it->target)) continue;  // its target is as it was
    const fs::path target = root.path() / it->target;
    const int folder = held.get(it->target.parent_path());
    // A new file went with its removed folder; a previous version stays for the user.
    if (removed_folder(folder, target, it->replaces ? root.path() / it->backup : fs::path())) {
      restored = restored && !it->replaces;
      continue;
    }
    steps.next();
    if (it->replaces) {
      if (::renameat(held.get(it->backup.parent_path()), it->backup.filename().c_str(), folder,
                     it->target.filename().c_str()) != 0) {
        commit_taking_back_logger.error(
            "Could not put back {} (its previous version stays in {}): {}", target.string(),
            (root.path() / it->backup).string(), std::strerror(errno));
        restored = false;
      }
    } else if (::unlinkat(folder, it->target.filename().c_str(), 0) != 0 && errno != ENOENT) {
      commit_taking_back_logger.error("Could not remove the new file {}: {}", target.string(),
                                      std::strerror(errno));
      restored = false;
    }
  }
  for (auto it = journal.folders.rbegin(); it != journal.folders.rend(); ++it) {
    if (!held.was_made(*it)) continue;
    steps.next();
    // When empty: what the user put there meanwhile stays.
    ::unlinkat(held.get(it->parent_path()), it->filename().c_str(), AT_REMOVEDIR);
  }
  return restored;
}

}  // namespace

bool CommitJournal::roll_back(const ConfinedFolder& root_folder, CommitSteps& steps,
                              const HeldFolders* held) const noexcept {
  if (held) return take_back_placed(root_folder, *this, steps, *held);
  const auto* known = copied_from(root_folder) ? nullptr : &places;
  bool restored = true;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path target = root_folder.path() / it->target;
    const fs::path name = it->target.filename();
    // Still staged: never placed, so its target is as it was (a backup is a spare link).
    const Presence staged = root_folder.presence(it->staged);
    if (staged == Presence::PRESENT) continue;
    const Presence backup = staged == Presence::MISSING ? root_folder.presence(it->backup) : staged;
    if (backup == Presence::UNKNOWN) {
      commit_taking_back_logger.error("Could not tell whether {} was taken back: {}",
                                      target.string(), std::strerror(errno));
      restored = false;
      continue;
    }
    const bool backed_up = backup == Presence::PRESENT;
    if (it->replaces && !backed_up) continue;  // put back already
    const UniqueFd folder = place_holding(root_folder, it->target, known);
    if (!folder.is_open()) {
      // Its folder gone from the root: what the commit made there went with it.
      if (!backed_up && errno == ENOENT) continue;
      commit_taking_back_logger.error("Could not reach the folder of {} to take it back: {}",
                                      target.string(), std::strerror(errno));
      restored = false;
      continue;
    }
    if (removed_folder(folder.get(), target,
                       backed_up ? root_folder.path() / it->backup : fs::path())) {
      restored = restored && !backed_up;
      continue;
    }
    if (backed_up) {
      steps.next();
      if (const int error = rename_into(root_folder, it->backup, folder.get(), it->target)) {
        commit_taking_back_logger.error(
            "Could not put back {} (its previous version stays in {}): {}", target.string(),
            (root_folder.path() / it->backup).string(), std::strerror(error));
        restored = false;
      }
      continue;
    }
    const Presence placed = presence_at(folder.get(), name.c_str());
    if (placed == Presence::UNKNOWN) {
      commit_taking_back_logger.error("Could not tell whether {} was taken back: {}",
                                      target.string(), std::strerror(errno));
      restored = false;
    } else if (placed == Presence::PRESENT) {
      steps.next();
      if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        commit_taking_back_logger.error("Could not remove the new file {}: {}", target.string(),
                                        std::strerror(errno));
        restored = false;
      }
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const UniqueFd parent = place_holding(root_folder, *it, known);
    struct stat status {};
    if (presence_at(parent.get(), it->filename().c_str(), &status) != Presence::PRESENT ||
        !S_ISDIR(status.st_mode)) {
      continue;
    }
    steps.next();
    // When empty, and only the one the commit made: the user's files stay.
    ::unlinkat(parent.get(), it->filename().c_str(), AT_REMOVEDIR);
  }
  return restored;
}

}  // namespace quiltra::runtime
