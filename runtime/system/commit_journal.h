#pragma once
// The record that makes a StagedFiles commit survive a crash. Before its first rename a commit
// writes the whole list of its renames to a hidden journal file (flushed to disk); every step
// after that can be repeated, so whoever finds the journal of a process that is gone finishes the
// commit, or the roll-back the journal names, and only then removes the journal, the backups and
// the staging folders. Each staging and backup folder names its journal, so a leftover folder
// found anywhere leads to the journal before it is removed.
//
// A file is replaced by renaming its new version over it, with a hard link (or a copy, where the
// file system has no links) of the old one kept as its backup: no reader ever finds it missing.

#include <filesystem>
#include <string_view>
#include <vector>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

inline constexpr std::string_view STAGING_FOLDER_PREFIX = ".quiltra-staging-";
inline constexpr std::string_view BACKUP_FOLDER_PREFIX = ".quiltra-backup-";
inline constexpr std::string_view JOURNAL_FILE_PREFIX = ".quiltra-journal-";
// Inside a staging or backup folder: the files, and the path of the folder's journal.
inline constexpr std::string_view FOLDER_FILES_NAME = "files";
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
  struct File {
    std::filesystem::path staged;
    std::filesystem::path target;
    std::filesystem::path backup;
    bool replaces = false;  // the target existed when the journal was written
  };

  Direction direction = Direction::FORWARD;
  std::vector<std::filesystem::path> locks;    // folders locked while the journal is acted on
  std::vector<std::filesystem::path> folders;  // made by the commit, parents first
  std::vector<File> files;                     // in commit order
  std::vector<std::filesystem::path> staging;  // staging folders
  std::vector<std::filesystem::path> backups;  // backup folders

  // Writes the journal to `path` in one rename, flushed with its folder; an OSError on failure.
  void write(const std::filesystem::path& path, CommitSteps& steps) const;
  // The journal at `path`; a ValueError when it is not one.
  static CommitJournal read(const std::filesystem::path& path);

  // Puts every file in place; a step that fails throws (an OSError) and may be repeated.
  void roll_forward(CommitSteps& steps) const;
  // Puts the replaced files back and removes the new ones. Returns false when a file could not
  // be restored: its backup then stays, as does the journal.
  bool roll_back(CommitSteps& steps) const noexcept;
  // After either: removes the journal, then the backups and the staging folders.
  void remove(const std::filesystem::path& path, CommitSteps& steps) const noexcept;
};

// Exclusive locks on folders (flock on the folder itself), taken in path order, held while the
// object lives: one commit at a time into a shared folder.
class FolderLocks {
 public:
  explicit FolderLocks(std::vector<std::filesystem::path> folders);

 private:
  std::vector<UniqueFd> fds_;
};

// Finishes what processes that are gone left in `folder`: their journals are completed, their
// staging and backup folders removed. `at_start`: this process has staged nothing yet, so a
// leftover carrying its own id (a reused process id) is stale too.
void recover_staged_files(const std::filesystem::path& folder, bool at_start = false);
// The same in `root` and every folder below it, hidden folders and links not entered.
void recover_staged_files_below(const std::filesystem::path& root, bool at_start = false);

}  // namespace quiltra::runtime
