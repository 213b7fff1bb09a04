#pragma once
// The record that makes a StagedFiles commit survive a crash. A commit works inside one folder,
// its root: the staging folder, the backup folder and the journal all sit in it, and every path
// the journal names is relative to it. Before its first rename a commit writes the whole list of
// its renames to a hidden journal file (flushed to disk); every step after that can be repeated,
// so whoever finds the journal of a process that is gone finishes the commit (or, when it cannot
// be finished, rolls it back), and only then removes the journal, the backups and the staging.
// A root moved or copied elsewhere is therefore recovered where it now is.
//
// What belongs to a live process is known by a lock it holds for its life (flock): on its staging
// folder while it stages, on its journal while it commits. A leftover is stale only when its lock
// can be taken; recovery never waits for one. A journal that names anything outside its folder
// (an absolute path, "..", a link leading out) is refused and left alone.
//
// A file is replaced by renaming its new version over it, with a hard link (or a copy, where the
// file system has no links) of the old one kept as its backup: no reader ever finds it missing.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

// "<prefix><id>": the entries of one commit in its root share the id.
inline constexpr std::string_view STAGING_FOLDER_PREFIX = ".quiltra-staging-";
inline constexpr std::string_view BACKUP_FOLDER_PREFIX = ".quiltra-backup-";
inline constexpr std::string_view JOURNAL_FILE_PREFIX = ".quiltra-journal-";
// Inside a staging or backup folder: the files, by their path in the root.
inline constexpr std::string_view FOLDER_FILES_NAME = "files";
// Inside a leftover of an older version: the absolute path of its journal. Such leftovers are
// kept, never followed.
inline constexpr std::string_view FOLDER_JOURNAL_NAME = "journal";

// Counts the file-system steps of one commit and its roll-back or finish. For crash tests, the
// environment variable QUILTRA_TEST_KILL_AT_COMMIT_STEP=N makes the process kill itself (SIGKILL)
// just before its Nth step.
class CommitSteps {
 public:
  // `killable`: false for a recovery, which a restarted process runs with the same environment.
  explicit CommitSteps(bool killable = true);
  void next();

 private:
  long kill_at_ = 0;
  long done_ = 0;
};

struct CommitJournal {
  enum class Direction { FORWARD, BACK };
  struct File {  // paths relative to the root
    std::filesystem::path staged;
    std::filesystem::path target;
    std::filesystem::path backup;
    bool replaces = false;  // the target existed when the journal was written
  };

  Direction direction = Direction::FORWARD;
  std::vector<std::filesystem::path> folders;  // made by the commit, parents first
  std::vector<File> files;                     // in commit order
  std::vector<std::string> staging;            // names of staging folders in the root
  std::vector<std::string> backups;            // names of backup folders in the root

  // Writes the journal as `root / name` in one rename, flushed with its folder; an OSError on
  // failure. Returns the lock on the written journal, which its writer holds while it acts on it.
  UniqueFd write(const std::filesystem::path& root, std::string_view name,
                 CommitSteps& steps) const;
  // The journal in `fd`; a ValueError when it is not one or names anything outside `root`.
  static CommitJournal read(int fd, const std::filesystem::path& root);

  // The folders that receive renames, locked while the journal is acted on.
  std::vector<std::filesystem::path> locked_folders(const std::filesystem::path& root) const;
  // Puts every file in place; a step that fails, or a staged file that is gone before it was
  // placed, throws (an OSError) and the commit can only be rolled back.
  void roll_forward(const std::filesystem::path& root, CommitSteps& steps) const;
  // Puts the replaced files back and removes the new ones. Returns false when a file could not
  // be restored: its backup then stays, as does the journal.
  bool roll_back(const std::filesystem::path& root, CommitSteps& steps) const noexcept;
  // After either: removes the journal, then the backups and the staging folders.
  void remove(const std::filesystem::path& root, std::string_view name,
              CommitSteps& steps) const noexcept;
};

// Exclusive locks on folders (flock on the folder itself), taken in path order, held while the
// object lives: one commit at a time into a shared folder.
class FolderLocks {
 public:
  // Waits for each lock.
  explicit FolderLocks(std::vector<std::filesystem::path> folders);
  // Takes every lock without waiting: `held()` is false when one is held elsewhere.
  static FolderLocks try_lock(std::vector<std::filesystem::path> folders);
  bool held() const { return held_; }

 private:
  FolderLocks() = default;
  std::vector<UniqueFd> fds_;
  bool held_ = true;
};

// A new folder at `path`, locked (flock) for as long as the result is held; an OSError when it
// cannot be made. A leftover of that name whose lock is free is replaced.
UniqueFd make_locked_folder(const std::filesystem::path& path);

// Removes the folder (or file) at `path`, left by a process, when the lock its owner holds on it
// for its life can be taken; true when it was removed.
bool remove_abandoned(const std::filesystem::path& path, bool folder = true);

// Finishes what processes that are gone left in `folder`: their journals are completed (or
// rolled back), their staging and backup folders removed. What a live process holds is skipped.
void recover_staged_files(const std::filesystem::path& folder);
// The same in `root` and every folder below it, hidden folders and links not entered.
void recover_staged_files_below(const std::filesystem::path& root);

}  // namespace quiltra::runtime
