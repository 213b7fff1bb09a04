#pragma once
// What a commit holds while it runs: the folders it acts in, by descriptor, and the locks that
// make one commit at a time into a folder, whichever process runs it.

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "runtime/system/confined_folder.h"
#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

// What a commit's own process knows of it, from its first step to its last: the folders its steps
// act in, each by a descriptor taken before the first placement or when the step reached it (its
// path relative to the root as the journal names it), the files it placed and the folders it
// made. Its roll-back acts by these alone, so it needs no new descriptor and never guesses from
// what a path shows now.
class HeldFolders {
 public:
  // Keeps `fd` as the folder `path` unless one is kept already.
  void keep(const std::filesystem::path& path, UniqueFd fd);
  // The descriptor kept as `path`, still held here; -1 when none is.
  int get(const std::filesystem::path& path) const;
  void placed(const std::filesystem::path& target) { placed_.insert(target); }
  bool was_placed(const std::filesystem::path& target) const { return placed_.contains(target); }
  void made(const std::filesystem::path& folder) { made_.insert(folder); }
  bool was_made(const std::filesystem::path& folder) const { return made_.contains(folder); }
  void clear();

 private:
  std::map<std::filesystem::path, UniqueFd> fds_;
  std::set<std::filesystem::path> placed_;
  std::set<std::filesystem::path> made_;
};

// Locks on folders (flock on the folder itself), taken in path order, held while the object
// lives: one commit at a time into a shared folder, whichever process runs it.
class FolderLocks {
 public:
  FolderLocks() = default;
  // Locks `folders` (relative to `root_folder`) exclusively and every folder above them, up to the
  // root, shared: a commit that makes folders and one that renames into them take turns. `wait`
  // false: gives up at once when one is held elsewhere (`held()` false). A folder that cannot be
  // opened or locked (a file system without locks) is committed into unguarded rather than not at
  // all.
  FolderLocks(const ConfinedFolder& root_folder, std::vector<std::filesystem::path> folders,
              bool wait);
  bool held() const { return held_; }

 private:
  std::vector<UniqueFd> fds_;
  bool held_ = true;
};

// A new folder at `path`, locked (flock) for as long as the result is held; an OSError when it
// cannot be made. A leftover of that name whose lock is free is replaced.
UniqueFd make_locked_folder(const std::filesystem::path& path);

}  // namespace quiltra::runtime
