#pragma once
// Files written under temporary names and put in place together. A task that may be told to stop
// writes every output through one StagedFiles: a stop before commit() leaves the previous files,
// and roll_back() after it puts them back, so readers see either the old set or the whole new one.
//
// Each target folder gets a hidden staging folder in its nearest existing ancestor (the same file
// system, so putting a file in place is a rename, and a folder that did not exist is not created
// before commit). commit() locks those folders (one commit at a time into a shared folder; the
// last one wins), writes a journal of its renames (see commit_journal.h) and renames every staged
// file over its target, keeping a link to each file it replaces until finish() drops them or
// roll_back() restores them. A process killed at any point leaves hidden leftovers that the next
// staging in that folder, or the server's next start, completes or removes: the old set or the
// whole new one, never a mix.

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/system/commit_journal.h"
#include "runtime/system/temporary_folder.h"

namespace quiltra::runtime {

class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  // Drops what was staged but not committed; keeps a commit (as finish()).
  ~StagedFiles();

  // Where to write the new version of `target` (its folder exists).
  std::filesystem::path stage(const std::filesystem::path& target);
  // A folder whose files, subfolders included, become those of `folder` on commit().
  std::filesystem::path stage_folder(const std::filesystem::path& folder);

  // Puts every staged file in place. On a failure the files already placed are put back and the
  // failure (an OSError) propagates. A second call does nothing.
  void commit();
  bool committed() const { return committed_; }
  // After commit(): the replaced files come back and the new ones without a previous version go.
  // A file that cannot be put back keeps its backup (and the journal, to retry at the next start).
  void roll_back() noexcept;
  // After commit(): the replaced files are dropped.
  void finish() noexcept;

 private:
  struct Folder {
    std::filesystem::path target;
    std::filesystem::path parent;  // holds the staging folder
    TemporaryFolder staging;
  };
  Folder& folder_for(const std::filesystem::path& folder);
  // The renames of the commit, as the files and folders are now.
  CommitJournal plan() const;

  std::vector<Folder> folders_;
  std::string id_;  // names this object's journal and backup folders
  std::filesystem::path journal_path_;
  CommitJournal journal_;
  CommitSteps steps_;
  bool committed_ = false;
  bool settled_ = false;  // finished or rolled back
};

}  // namespace quiltra::runtime
