#pragma once
// A folder whose entries are reached only by descriptor: a path is relative to it and resolved
// part by part at the moment of each step, beneath the folder and following no link, so that a
// link put in place meanwhile (by anyone, a journal's own earlier steps included) never leads a
// step outside. Every open is made without blocking (a FIFO never holds it).
//
// The steps return 0 or the errno of their failure: callers word their own errors.

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

// What looking for an entry found. MISSING only when the lookup answers that the entry, or a folder
// on its way, is not there (a link on the way is no folder); any other failure (no descriptor
// left, an I/O error) is UNKNOWN, errno set: a step that acts on absence never takes that for it.
enum class Presence { MISSING, PRESENT, UNKNOWN };
// The entry `name` in the folder `folder` (its own status, never a link's target), in `status`
// when PRESENT. `folder` closed (-1): what errno says of the failure that left it so.
Presence presence_at(int folder, const char* name, struct stat* status = nullptr);
// A listing of the folder `folder` through a descriptor of its own (closedir() closes it); null
// with errno set, that of the failure to duplicate the descriptor (no descriptor left) too.
DIR* open_listing(int folder);
// The names in the folder `folder` but "." and ".."; 0 or the errno of the failure.
int entry_names(int folder, std::vector<std::string>& names);

class ConfinedFolder {
 public:
  // Opens `path` (which may itself be reached through links); an OSError when it is no folder.
  explicit ConfinedFolder(const std::filesystem::path& path);
  // Opens the folder `relative` below `parent`, following no link on the way or at its end; an
  // OSError when it is no folder there (ELOOP or ENOTDIR for a link).
  ConfinedFolder(const ConfinedFolder& parent, const std::filesystem::path& relative);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // What the entry is (its own status, never a link's target), in `status` when PRESENT.
  Presence presence(const std::filesystem::path& relative, struct stat* status = nullptr) const;
  // A folder here: false when it is missing, is something else, or cannot be looked at.
  bool is_folder(const std::filesystem::path& relative) const;

  int rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // A hard link `to` to the entry `from` (a link itself, were it one, is never followed).
  int link(const std::filesystem::path& from, const std::filesystem::path& to) const;
  int unlink(const std::filesystem::path& relative) const;
  int make_folder(const std::filesystem::path& relative) const;
  // `relative` and every missing folder on the way.
  int make_folders(const std::filesystem::path& relative) const;
  // An empty folder only.
  int remove_folder(const std::filesystem::path& relative) const;
  // The entry and, for a folder, everything in it; 0 when it is not there.
  int remove_all(const std::filesystem::path& relative) const;
  // `flags` as for open(2); O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are always added.
  UniqueFd open(const std::filesystem::path& relative, int flags, mode_t mode = 0666) const;
  // Flushes a folder's entries to disk (empty `relative`: this folder's); a failure only costs
  // durability.
  void sync_folder(const std::filesystem::path& relative) const;

  // Whether `fd` is still the entry `relative` (not replaced or removed since it was opened).
  bool is_entry(int fd, const std::filesystem::path& relative) const;
  // Throws an OSError "Cannot {what} {path}: {error}".
  [[noreturn]] void fail(std::string_view what, const std::filesystem::path& relative,
                         int error) const;

  // The folder holding `relative`'s last part; closed (errno set) when it cannot be reached.
  UniqueFd folder_holding(const std::filesystem::path& relative) const;

 private:
  // `step` (renameat's form) on the folders holding `from` and `to`, by their last parts.
  template <class Step>
  int from_to(const std::filesystem::path& from, const std::filesystem::path& to, Step step) const;

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace quiltra::runtime
