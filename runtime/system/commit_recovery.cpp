#include "runtime/system/commit_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/default_paths.h"
#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& commit_recovery_logger = get_logger("runtime.system.commit_recovery");

// Refusals named in the one line that logs them.
constexpr std::size_t REFUSALS_NAMED = 5;
// The entries one pass reads in all looking for moved folders: ten searches at their own bound.
constexpr std::size_t PASS_SEARCH_ENTRIES = 1000000;

void recover_journal(const ConfinedFolder& folder, const std::string& name, FolderSearch& search,
                     RecoveryRefusals& refusals, bool decider_first = true);

// The direction a journal made with another takes: that of its deciding journal (in the base
// folder where the journal names no other), or back when that one is gone (it was never written);
// none while another process holds it. The deciding journal is recovered first (`decider_first`),
// so that it has settled the direction (turned back, say, where a folder it places into is lost)
// before the journal it decides follows it; what that recovery refuses is said when the walk
// reaches its folder. A ValueError when the deciding journal's folder is out of reach: missing, or
// not the one the journal was written with.
std::optional<CommitJournal::Direction> decided_direction(const CommitJournal::Decider& decider,
                                                          bool decider_first) {
  const fs::path path =
      decider.root.empty() ? fs::path(get_default_quiltra_base_folder_path()) : decider.root;
  std::optional<ConfinedFolder> folder;
  try {
    folder.emplace(path);
  } catch (const std::exception&) {
  }
  if (!folder || identity_at(folder->fd(), "") != decider.folder) {
    throw ValueError(
        fmt::format("the folder of the journal deciding it, {}, is away or another (kept to retry)",
                    path.string()));
  }
  if (decider_first && folder->presence(decider.journal) == Presence::PRESENT) {
    RecoveryRefusals said_later;
    FolderSearch search(said_later.search_budget());
    recover_journal(*folder, decider.journal, search, said_later, false);
  }
  const UniqueFd fd = folder->open(decider.journal, O_RDONLY);
  struct stat status {};
  if (!fd.is_open() || ::fstat(fd.get(), &status) != 0) {
    if (errno == ENOENT) return CommitJournal::Direction::BACK;
    throw ValueError(fmt::format("its deciding journal {} cannot be read: {}", decider.journal,
                                 errno == ELOOP ? "it is a link" : std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    throw ValueError(fmt::format("its deciding journal {} is not a regular file", decider.journal));
  }
  if (!lock_exclusive(fd.get(), false)) return std::nullopt;
  try {
    return CommitJournal::read(fd.get()).direction;
  } catch (const std::exception& error) {
    throw ValueError(fmt::format("its deciding journal {}: {}", decider.journal, error.what()));
  }
}

// A journal whose folders are gone for good (see CommitJournal::locate) can neither put their
// files in place nor take them back. What it keeps of them, their new versions staged and their
// previous ones backed up, is let go of and said once, unless a copy of such a folder that the
// user may have made (moving it to another disk) needs it to be whole: going forward, when some
// of its files were placed and the others' new versions are only staged; going back, when files
// were placed over previous versions that only their backups hold. Then nothing is acted on, each
// start says what the user can do, and returns false, until the user has removed what it names.
// Otherwise the lost files leave the journal. A commit going forward that had placed none of its
// files in them is turned back whole instead (`turned`), its other folders too, so that a folder
// moved keeps the versions the rest goes back to; where it cannot turn (the direction is another
// journal's, or the commit it decides is settled) its new versions are kept as above. A
// ValueError (kept to retry) when whether a file was placed cannot be told.
bool let_go_of_lost(const ConfinedFolder& folder, const fs::path& path, CommitJournal& journal,
                    bool& turned) {
  if (journal.lost.empty()) return true;
  const auto there = [&](const fs::path& entry) {
    const Presence found = folder.presence(entry);
    if (found == Presence::UNKNOWN) {
      throw ValueError(fmt::format("{} cannot be looked at: {} (kept to retry)", entry.string(),
                                   std::strerror(errno)));
    }
    return found == Presence::PRESENT;
  };
  std::size_t count = 0;
  std::size_t placed = 0;
  std::vector<fs::path> staged;     // new versions never placed
  std::vector<fs::path> backed_up;  // previous versions of files placed
  for (const auto& file : journal.files) {
    if (!journal.is_lost(file)) continue;
    ++count;
    if (there(file.staged)) {
      staged.push_back(file.staged);
    } else {
      ++placed;
      if (file.replaces && there(file.backup)) backed_up.push_back(file.backup);
    }
  }
  const bool back = journal.direction == CommitJournal::Direction::BACK;
  const fs::path gone = folder.path() / journal.lost.front();
  const bool can_turn = !journal.decided_by && (!journal.decides || journal.decision_pending());
  if (!back && placed == 0 && can_turn) {
    commit_recovery_logger.warning(
        "{} was removed, or moved where {} does not reach, during the commit {}, which had put "
        "none of its {} files there: the whole commit is taken back",
        gone.string(), folder.path().string(), path.string(), count);
    journal.direction = CommitJournal::Direction::BACK;
    journal.drop_lost();
    turned = true;
    return true;
  }
  const std::vector<fs::path> needed = back ? backed_up : staged;
  if (!needed.empty()) {
    // Only the folder's part of the staging or backups: what they hold for the rest stays theirs.
    const fs::path kept =
        folder.path() / *needed.front().begin() / FOLDER_FILES_NAME / journal.lost.front();
    commit_recovery_logger.error(
        "{} was removed, or moved where {} does not reach, during the commit {}{}: {} {} of its {} "
        "files are kept in {}. If it was moved, copy them {} it where it now is; once they are not "
        "needed, remove {} and the next start clears the commit",
        gone.string(), folder.path().string(), path.string(),
        back ? "" : fmt::format(", which had put {} of its files in place", placed),
        back ? "the previous versions of" : "the new versions of", needed.size(), count,
        kept.string(), back ? "back over the files of" : "into", kept.string());
    return false;
  }
  commit_recovery_logger.warning(
      "{} was removed, or moved where {} does not reach, during the commit {}: its {} files stay "
      "as they are, and the commit's other versions of them are dropped",
      gone.string(), folder.path().string(), path.string(), count);
  journal.drop_lost();
  return true;
}

void recover_journal(const ConfinedFolder& folder, const std::string& name, FolderSearch& search,
                     RecoveryRefusals& refusals, bool decider_first) {
  const fs::path path = folder.path() / name;
  UniqueFd lock = folder.open(name, O_RDONLY);
  struct stat status {};
  if (!lock.is_open() || ::fstat(lock.get(), &status) != 0) {
    if (errno != ENOENT) {
      refusals.add(path, errno == ELOOP ? "it is a link" : std::strerror(errno));
    }
    return;
  }
  if (!S_ISREG(status.st_mode)) return refusals.add(path, "it is not a regular file");
  // Held by its writer (a live commit) or by another recovery: theirs.
  if (!lock_exclusive(lock.get(), false) || !folder.is_entry(lock.get(), name)) return;
  CommitJournal journal;
  std::optional<FolderLocks> locks;
  CommitSteps steps(false);
  bool turned = false;
  try {
    journal = CommitJournal::read(lock.get());
    journal.locate(folder, search);
    if (journal.decided_by) {
      const auto decided = decided_direction(*journal.decided_by, decider_first);
      if (!decided) return;  // its deciding journal is being acted on: retried another time
      journal.direction = *decided;
    }
    locks.emplace(folder, journal.locked_folders(folder), false);
    if (!locks->held()) return;  // a commit into the same folders runs: retried another time
    if (!let_go_of_lost(folder, path, journal, turned)) return;
    journal.check_entries(folder);
    journal.check_versions(folder);
    // Turned back: recorded before the first step, for the journal it decides and a later start.
    if (turned) lock = journal.write(folder, name, steps);
  } catch (const std::exception& error) {
    return refusals.add(path, error.what());
  }
  try {
    if (journal.direction == CommitJournal::Direction::FORWARD) {
      commit_recovery_logger.warning("Finishing a commit interrupted by a crash: {}",
                                     path.string());
      try {
        journal.roll_forward(folder, steps, nullptr,
                             [&] { lock = journal.write(folder, name, steps); });
      } catch (const std::exception& error) {
        // Decided with another commit, which may be finished already: only forward, retried.
        if (journal.decided_by || journal.decides) throw;
        commit_recovery_logger.error(
            "The interrupted commit {} cannot be finished, the previous files are put back: {}",
            path.string(), error.what());
        journal.direction = CommitJournal::Direction::BACK;
        journal.check_versions(folder);  // what going back overwrites must be the journal's own
        const UniqueFd rewritten = journal.write(folder, name, steps);
        if (!journal.roll_back(folder, steps)) return;
      }
    } else {
      commit_recovery_logger.warning("Finishing a roll-back interrupted by a crash: {}",
                                     path.string());
      if (!journal.roll_back(folder, steps)) return;
    }
    journal.remove(folder, name, steps, false);
    // Its decision kept for a commit whose folder is away: named at each start until it is back.
    if (const auto away = journal.decided_out_of_reach()) refusals.away(*away);
  } catch (const std::exception& error) {
    commit_recovery_logger.error("Could not finish the interrupted commit {} (kept to retry): {}",
                                 path.string(), error.what());
  }
}

// Removes the abandoned entry `name` of `folder` (see remove_abandoned); what is not of the kind
// expected is refused.
bool remove_abandoned_in(const ConfinedFolder& folder, const fs::path& name, bool is_folder,
                         RecoveryRefusals* refusals) {
  const UniqueFd fd = folder.open(name, O_RDONLY | (is_folder ? O_DIRECTORY : 0));
  struct stat status {};
  if (!fd.is_open() || ::fstat(fd.get(), &status) != 0) {
    if (errno != ENOENT && refusals) {
      refusals->add(folder.path() / name, errno == ELOOP ? "it is a link" : std::strerror(errno));
    }
    return false;
  }
  if (!is_folder && !S_ISREG(status.st_mode)) {
    if (refusals) refusals->add(folder.path() / name, "it is not a regular file");
    return false;
  }
  if (!lock_exclusive(fd.get(), false) || !folder.is_entry(fd.get(), name)) return false;
  // A removal that finds it gone was its owner's last step.
  if (const int error = folder.remove_all(name)) {
    commit_recovery_logger.warning("Could not remove {}: {}", (folder.path() / name).string(),
                                   std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace

bool remove_abandoned(const fs::path& path, bool folder) {
  try {
    return remove_abandoned_in(ConfinedFolder(path.parent_path()), path.filename(), folder,
                               nullptr);
  } catch (const std::exception&) {
    return false;  // its folder is gone
  }
}

void RecoveryRefusals::add(const fs::path& path, std::string_view why) {
  ++count_;
  if (first_.size() < REFUSALS_NAMED) first_.push_back(fmt::format("{} ({})", path.string(), why));
}

RecoveryRefusals::RecoveryRefusals() : search_budget_(PASS_SEARCH_ENTRIES) {}

bool RecoveryRefusals::first_visit(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return true;
  return visited_.emplace(status.st_dev, status.st_ino).second;
}

void RecoveryRefusals::away(const fs::path& folder) { away_.insert(folder); }

void RecoveryRefusals::log() const {
  if (!away_.empty()) {
    std::vector<std::string> named;
    for (const auto& folder : away_) {
      if (named.size() == REFUSALS_NAMED) break;
      named.push_back(folder.string());
    }
    const std::size_t away = away_.size();
    commit_recovery_logger.warning("{} interrupted commit{} kept until {} folder is back: {}{}",
                                   away, away == 1 ? " is" : "s are", away == 1 ? "its" : "their",
                                   fmt::join(named, "; "), away > named.size() ? "; and more" : "");
  }
  if (count_ == 0) return;
  commit_recovery_logger.error("Refused {} interrupted commit entr{} (left as they are): {}{}",
                               count_, count_ == 1 ? "y" : "ies", fmt::join(first_, "; "),
                               count_ > first_.size() ? "; and more" : "");
}

bool recover_staged_files(const fs::path& folder, RecoveryRefusals& refusals) {
  std::optional<ConfinedFolder> root;
  try {
    root.emplace(folder);
  } catch (const std::exception&) {
    return false;  // no folder, nothing to recover
  }
  recover_staged_files(*root, refusals);
  return true;
}

void recover_staged_files(const ConfinedFolder& folder, RecoveryRefusals& refusals) {
  const ConfinedFolder* root = &folder;
  if (!refusals.first_visit(root->fd())) return;
  std::vector<std::string> journals;
  std::vector<std::string> unwritten;                          // journals' temporary files
  std::vector<std::pair<std::string, std::string>> leftovers;  // name, id
  std::vector<std::string> names;  // read from the folder opened, whatever its path is now
  if (const int error = entry_names(root->fd(), names)) {
    return refusals.add(root->path(), std::strerror(error));
  }
  for (const std::string& name : names) {
    if (name.starts_with(JOURNAL_FILE_PREFIX)) {
      (name.ends_with(".tmp") ? unwritten : journals).push_back(name);
    }
    for (const auto prefix : {STAGING_FOLDER_PREFIX, BACKUP_FOLDER_PREFIX}) {
      if (name.starts_with(prefix)) leftovers.emplace_back(name, name.substr(prefix.size()));
    }
  }
  FolderSearch search(refusals.search_budget());
  for (const auto& journal : journals) recover_journal(*root, journal, search, refusals);
  for (const auto& name : unwritten) {
    // A roll-back set aside stays with its journal.
    if (name.ends_with(BACK_RECORD_SUFFIX) &&
        root->presence(name.substr(0, name.size() - BACK_RECORD_SUFFIX.size())) !=
            Presence::MISSING) {
      continue;
    }
    remove_abandoned_in(*root, name, false, &refusals);
  }
  for (const auto& [name, id] : leftovers) {
    // A journal kept to retry (or one that a live process writes) still needs its folders, as
    // does one that cannot be looked for now.
    if (root->presence(fmt::format("{}{}", JOURNAL_FILE_PREFIX, id)) != Presence::MISSING) {
      continue;
    }
    // An older version's leftover may hold the previous files of a commit its (refused) journal
    // names: kept for the user, its pointer never followed.
    const Presence pointer = root->presence(fs::path(name) / FOLDER_JOURNAL_NAME);
    if (pointer == Presence::UNKNOWN) continue;  // looked at again at the next start
    if (pointer == Presence::PRESENT) {
      refusals.add(root->path() / name, "left by an older version");
      continue;
    }
    remove_abandoned_in(*root, name, true, &refusals);
  }
}

void recover_staged_files_below(const fs::path& root, RecoveryRefusals& refusals) {
  std::vector<fs::path> folders{root};
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(root, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    const bool hidden = it->path().filename().string().starts_with('.');
    if (hidden || it->is_symlink(error)) {
      it.disable_recursion_pending();
    } else if (it->is_directory(error)) {
      folders.push_back(it->path());
    }
  }
  for (const auto& folder : folders) recover_staged_files(folder, refusals);
}

void recover_staged_files(const fs::path& folder) {
  RecoveryRefusals refusals;
  recover_staged_files(folder, refusals);
  refusals.log();
}

void recover_staged_files_below(const fs::path& root) {
  RecoveryRefusals refusals;
  recover_staged_files_below(root, refusals);
  refusals.log();
}

}  // namespace quiltra::runtime
