#pragma once
// Files written under temporary names and put in place together. A task that may be told to stop
// writes every output through one StagedFiles: a stop before commit() leaves the previous files,
// and roll_back() after it puts them back, so readers see either the old set or the whole new one.
//
// Each target folder gets a hidden staging folder in its nearest existing ancestor (the same file
// system, so putting a file in place is a rename, and a folder that did not exist is not created
// before commit). commit() moves every staged file to its place, folders in the order they were
// first staged and files in path order, keeping each file it replaces until finish() drops them
// or roll_back() restores them. Uncommitted staged files are removed when the object goes; a
// process killed meanwhile leaves only a hidden ".quiltra-staging-{pid}-*" folder behind, which
// the next staging in that folder removes.

#include <filesystem>
#include <optional>
#include <vector>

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
  void roll_back() noexcept;
  // After commit(): the replaced files are dropped.
  void finish() noexcept;

 private:
  struct Folder {
    std::filesystem::path target;
    TemporaryFolder staging;
    std::optional<TemporaryFolder> backup;  // made by commit(), in `target`
  };
  struct Placed {
    std::filesystem::path target;
    std::optional<std::filesystem::path> backup;  // empty: the file is new
  };
  Folder& folder_for(const std::filesystem::path& folder);
  void place_folder(Folder& folder);
  // Creates `folder` and its missing parents, noting each for roll_back().
  void make_folders(const std::filesystem::path& folder);

  std::vector<Folder> folders_;
  std::vector<Placed> placed_;
  std::vector<std::filesystem::path> created_folders_;
  bool committed_ = false;
};

}  // namespace quiltra::runtime
