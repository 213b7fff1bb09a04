#pragma once
// Files written under temporary names and put in place together. A task that may be told to stop
// writes every output through one StagedFiles: a stop before commit() leaves the previous files,
// and roll_back() after it puts them back, so readers see either the old set or the whole new one.
//
// Every target lies below one folder, the root, which holds the hidden staging folder (so putting
// a file in place is a rename, and a folder that did not exist is not created before commit), the
// journal and the backups (see commit_journal.h). The root is opened with the staging folder,
// which is locked for the object's life, and every later step acts in that folder by descriptor.
// commit() flushes what was staged, then locks the folders it renames into (see FolderLocks) and
// holds those locks until finish() or roll_back() has taken its last step (one commit at a time
// into a shared folder, whichever process runs it; the last one wins); under them it runs its
// checks, writes a journal of its renames and renames every staged file over its target, keeping
// a link to each file it replaces until finish() drops them or roll_back() restores them. A
// process killed at any point leaves hidden leftovers in the root that the next staging there, or
// the server's next start, completes or removes: the old set or the whole new one, never a mix.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/system/commit_journal.h"
#include "runtime/system/commit_roots.h"
#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

// The folder to commit files of `folder` (`outer` or a folder below it, made by the commit where it
// is missing) in: the deepest folder from `outer` down to `folder` that is the top of a mount (a
// disk, a tmpfs, a bind mount) where one is, else `outer`. Its staging is then on the file system
// of every file it places, so each placement is a rename.
std::filesystem::path commit_root_for(const std::filesystem::path& outer,
                                      const std::filesystem::path& folder);

class StagedFiles {
 public:
  explicit StagedFiles(std::filesystem::path root);
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  // Drops what was staged but not committed; keeps a commit (as finish()).
  ~StagedFiles();

  const std::filesystem::path& root() const { return root_; }
  // Where to write the new version of `target` (its folder exists); a ValueError when `target` is
  // not below the root.
  std::filesystem::path stage(const std::filesystem::path& target);
  // A folder whose files, subfolders included, become those of `folder` on commit().
  std::filesystem::path stage_folder(const std::filesystem::path& folder);

  // Run by commit() while it holds its locks, once the staged files are flushed, before anything
  // is placed: an exception from it fails the commit, which then places nothing and drops what
  // was staged.
  void set_commit_check(std::function<void()> check) { commit_check_ = std::move(check); }
  // The files go into `folder` (below the root) only while it is the folder `identity`, the one
  // the caller began with: a commit that finds another folder there, or none (moved, removed or
  // replaced since), fails and places nothing; one that it is moved or replaced during places
  // nothing more in it (see CommitJournal::roll_forward).
  void expect_folder(const std::filesystem::path& folder, const FolderIdentity& identity);
  // Before the first stage(): a root outside the base folder is recorded there from the first
  // stage() until finish(), so that the server's next start recovers it (see commit_roots.h). The
  // base folder is the one found now (its links resolved).
  void record_root();

  // Puts every staged file in place. On a failure the files already placed are taken back, each
  // in the folder it was placed in wherever that folder is now, and the failure (an OSError)
  // propagates, saying so when one could not be taken back. A second call does nothing.
  void commit();
  // Puts every staged file of this object and of `decider` in place as one commit, on one disk or
  // two: `decider`'s journal decides both (see commit_journal.h), so after a crash at any step both
  // sets are old or both new. Both roots lie where the server's start-up recovery reaches them (the
  // base folder, its recordings, or recorded by record_root()). On a failure both are put
  // back and the failure propagates. Then finish() this object first, then `decider`.
  void commit_with(StagedFiles& decider);
  bool committed() const { return committed_; }
  // False once a roll-back left a placement it could not take back (its journal kept for the
  // next start).
  bool taken_back() const { return !journal_kept_; }
  // After commit(): the replaced files come back and the new ones without a previous version go.
  // A file that cannot be put back keeps its backup (and the journal, to retry at the next start).
  void roll_back() noexcept;
  // After commit(): the replaced files are dropped. Before it: what was staged goes.
  void finish() noexcept;

 private:
  std::filesystem::path staged_path(const std::filesystem::path& target);
  // The renames of the commit, as the files and folders are now.
  CommitJournal plan(const ConfinedFolder& root,
                     const std::vector<std::filesystem::path>& targets) const;
  void drop_staging() noexcept;
  std::string journal_name() const;
  // The journal as it now is, written over the previous one (an OSError when it cannot be), with
  // its roll-back set aside: a commit that fails records that it goes back without a new
  // descriptor.
  void write_journal();
  // The journal turned back: the record set aside put in its place, else written anew.
  void record_back() noexcept;
  // commit() up to its journal, which names the commit it is made with; false when nothing was
  // staged (then settled). On a failure nothing is placed and the staging goes.
  bool prepare(std::optional<CommitJournal::Decider> decided_by,
               std::optional<CommitJournal::Decided> decides);
  // After prepare(): every file in place, or (on a failure, which propagates) put back.
  void place();
  // A placing that failed: the previous files come back.
  void undo_failed_commit() noexcept;
  [[noreturn]] void throw_not_taken_back(const std::exception& error) const;

  std::filesystem::path root_;
  std::string id_;         // names this object's staging, journal and backup folders
  UniqueFd staging_lock_;  // held while the staging folder exists
  std::function<void()> commit_check_;
  std::vector<CommitJournal::Place> expected_folders_;  // relative to the root
  // Opened with the staging folder: its staging goes from there, wherever the root is moved.
  std::optional<ConfinedFolder> root_folder_;
  FolderLocks commit_locks_;  // from commit() to its last step
  HeldFolders held_;          // the folders placed into, from the first placement to the last step
  CommitJournal journal_;
  UniqueFd journal_lock_;  // held while the journal exists
  UniqueFd back_record_;   // the roll-back set aside, held until it is used or dropped
  bool back_recorded_ = false;
  std::optional<std::filesystem::path> record_base_;  // record_root(): the real base folder
  std::optional<CommitRootRecord> root_record_;       // from the first stage() to finish()
  bool journal_kept_ = false;                         // a roll-back left its journal to retry
  std::shared_ptr<CommitSteps> steps_ = std::make_shared<CommitSteps>();  // shared by commit_with
  bool committed_ = false;
  bool settled_ = false;  // finished or rolled back
};

}  // namespace quiltra::runtime
