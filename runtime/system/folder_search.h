#pragma once
// The search below a commit's root for the folders its journal names that were moved since.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "runtime/system/commit_identity.h"
#include "runtime/system/confined_folder.h"

namespace quiltra::runtime {

// The folders below a root by their identity, read once when a journal of the root first looks for
// a folder that moved: every journal of a root shares one, and one recovery pass reads a bounded
// number of entries for all of them (`budget`, shared by the pass's searches).
class FolderSearch {
 public:
  explicit FolderSearch(std::size_t& budget) : budget_(budget) {}
  // Where below the root the folder now is (hidden folders and links not entered); none when it
  // is not there. `complete` false: the search stopped at its bound before it could tell.
  std::optional<std::filesystem::path> find(const ConfinedFolder& root,
                                            const FolderIdentity& wanted);
  bool complete() const { return complete_; }
  // Why it stopped before it could tell: the error of a folder or entry it could not look at
  // (no descriptor left, an I/O error, no permission), or 0 for its bound.
  int error() const { return error_; }

 private:
  void stop(int error);

  std::size_t& budget_;
  bool read_ = false;
  bool complete_ = true;
  int error_ = 0;
  std::multimap<std::pair<dev_t, ino_t>, std::pair<FolderIdentity, std::filesystem::path>> found_;
};

}  // namespace quiltra::runtime
