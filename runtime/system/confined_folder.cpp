/*
 * Works on relative paths below a folder held open by descriptor, so that later renames of that
 * folder do not redirect it. A path is walked one part at a time without following links, which
 * gives the descriptor of the parent folder; the last name is then acted on with an "at" call.
 * Operations that change entries return 0 or an errno, lookups leave the reason in errno, and the
 * constructors throw.
 */
#include "runtime/system/confined_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW refuses a link as the last part of a name, which is each part here, as the walk opens
// them singly. O_NONBLOCK keeps the open of a FIFO without a writer from hanging.
constexpr int CONFINED_OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

UniqueFd open_folder_at(int folder, const char* name) {
  return UniqueFd(::openat(folder, name, O_RDONLY | O_DIRECTORY | CONFINED_OPEN_FLAGS));
}

// Reads errno, so the call that gave `result` must be the last one made.
int error_of(int result) { return result == 0 ? 0 : errno; }

// Removes `name` in `folder`, a folder's entries first, each by descriptor.
int remove_tree_at(int folder, const char* name) {
  if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) return 0;
  // A folder gives EISDIR on Linux and EPERM by POSIX. EPERM can also mean a file that may not be
  // removed: opening it as a folder then fails, and that errno is returned.
  if (errno != EISDIR && errno != EPERM) return errno;
  const UniqueFd fd = open_folder_at(folder, name);
  if (!fd.is_open()) return errno == ENOENT ? 0 : errno;
  // The names are all gathered before the first removal, so the listing is not read while its
  // folder changes.
  std::vector<std::string> names;
  if (const int error = entry_names(fd.get(), names)) return error;
  for (const auto& entry : names) {
    if (const int error = remove_tree_at(fd.get(), entry.c_str())) return error;
  }
  return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Relative, without empty, "." or ".." parts.
bool plain_relative(const fs::path& relative) {
  if (relative.empty() || !relative.is_relative()) return false;
  for (const auto& part : relative) {
    // A trailing slash makes an empty last part, so "a/" is refused like "a/../b".
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

DIR* open_listing(int folder) {
  // closedir closes the descriptor that fdopendir took over, so it gets a duplicate and the
  // caller's stays open.
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return nullptr;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    const int error = errno;
    ::close(listed);
    errno = error;
  }
  return dir;
}

int entry_names(int folder, std::vector<std::string>& names) {
  DIR* dir = open_listing(folder);
  if (!dir) return errno;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on a failure; only an errno cleared beforehand
    // tells them apart. Names read before a failure stay in `names`.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return error;
}

// Links in `path` are followed here: the confinement starts at the folder this opens.
ConfinedFolder::ConfinedFolder(const fs::path& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)) {
  if (!fd_.is_open()) {
    throw OSError(fmt::format("Cannot open the folder {}: {}", path.string(), std::strerror(errno)));
  }
}

ConfinedFolder::ConfinedFolder(const ConfinedFolder& parent, const fs::path& relative)
    : path_(parent.path() / relative), fd_(parent.open(relative, O_RDONLY | O_DIRECTORY)) {
  if (!fd_.is_open()) parent.fail("open the folder", relative, errno);
}

// For "a/b/c" opens "a", then "b" in it, and returns "b"; "c" is not looked at and need not exist.
// For a bare "c" the result is a duplicate of this folder's own descriptor.
UniqueFd ConfinedFolder::folder_holding(const fs::path& relative) const {
  if (!plain_relative(relative)) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd folder(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  for (const auto& part : relative.parent_path()) {
    if (!folder.is_open()) break;
    folder = open_folder_at(folder.get(), part.c_str());
  }
  return folder;
}

Presence presence_at(int folder, const char* name, struct stat* status) {
  struct stat found {};
  // With a negative `folder` nothing is looked up, and the errno of the caller's failed open
  // decides the answer. A link counts as present itself, even when its target is gone.
  if (folder >= 0 && ::fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) == 0) {
    if (status) *status = found;
    return Presence::PRESENT;
  }
  // ENOTDIR: a file where a folder on the way would be.
  return errno == ENOENT || errno == ENOTDIR ? Presence::MISSING : Presence::UNKNOWN;
}

Presence ConfinedFolder::presence(const fs::path& relative, struct stat* status) const {
  const UniqueFd parent = folder_holding(relative);
  return presence_at(parent.get(), relative.filename().c_str(), status);
}

bool ConfinedFolder::is_entry(int fd, const fs::path& relative) const {
  struct stat opened {};
  struct stat named {};
  // Device and inode together identify a file, so this is false once the name was removed or given
  // to another file after `fd` was opened. The recovery of records asks this after taking the
  // lock, as the writer may have unlinked the record in between.
  return ::fstat(fd, &opened) == 0 && presence(relative, &named) == Presence::PRESENT &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void ConfinedFolder::fail(std::string_view what, const fs::path& relative, int error) const {
  throw OSError(
      fmt::format("Cannot {} {}: {}", what, (path_ / relative).string(), std::strerror(error)));
}

bool ConfinedFolder::is_folder(const fs::path& relative) const {
  struct stat found {};
  return presence(relative, &found) == Presence::PRESENT && S_ISDIR(found.st_mode);
}

template <class Step>
int ConfinedFolder::from_to(const fs::path& from, const fs::path& to, Step step) const {
  // Both parents stay open until the step is done, so it gets only a last name in each.
  const UniqueFd from_parent = folder_holding(from);
  if (!from_parent.is_open()) return errno;
  const UniqueFd to_parent = folder_holding(to);
  if (!to_parent.is_open()) return errno;
  return error_of(
      step(from_parent.get(), from.filename().c_str(), to_parent.get(), to.filename().c_str()));
}

int ConfinedFolder::rename(const fs::path& from, const fs::path& to) const {
  return from_to(from, to, ::renameat);
}

int ConfinedFolder::link(const fs::path& from, const fs::path& to) const {
  return from_to(from, to, [](int from_folder, const char* from_name, int to_folder,
                              const char* to_name) {
    // Without AT_SYMLINK_FOLLOW, a link at `from_name` is linked itself, not its target.
    return ::linkat(from_folder, from_name, to_folder, to_name, 0);
  });
}

int ConfinedFolder::unlink(const fs::path& relative) const {
  const UniqueFd parent = folder_holding(relative);
  if (!parent.is_open()) return errno;
  return error_of(::unlinkat(parent.get(), relative.filename().c_str(), 0));
}

int ConfinedFolder::make_folder(const fs::path& relative) const {
  const UniqueFd parent = folder_holding(relative);
  if (!parent.is_open()) return errno;
  return error_of(::mkdirat(parent.get(), relative.filename().c_str(), 0777));
}

int ConfinedFolder::make_folders(const fs::path& relative) const {
  if (!plain_relative(relative)) return EINVAL;
  UniqueFd folder(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  for (const auto& part : relative) {
    // An existing entry is accepted here, but a file or a link in that place fails the open below.
    // Folders made before a failure stay.
    if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    folder = open_folder_at(folder.get(), part.c_str());
    if (!folder.is_open()) return errno;
  }
  return 0;
}

int ConfinedFolder::remove_folder(const fs::path& relative) const {
  const UniqueFd parent = folder_holding(relative);
  if (!parent.is_open()) return errno;
  return error_of(::unlinkat(parent.get(), relative.filename().c_str(), AT_REMOVEDIR));
}

int ConfinedFolder::remove_all(const fs::path& relative) const {
  const UniqueFd parent = folder_holding(relative);
  // A parent that is missing means nothing is left to remove, which is success here, while unlink
  // and remove_folder return ENOENT.
  if (!parent.is_open()) return errno == ENOENT ? 0 : errno;
  return remove_tree_at(parent.get(), relative.filename().c_str());
}

UniqueFd ConfinedFolder::open(const fs::path& relative, int flags, mode_t mode) const {
  const UniqueFd parent = folder_holding(relative);
  if (!parent.is_open()) return UniqueFd();
  return UniqueFd(::openat(parent.get(), relative.filename().c_str(), flags | CONFINED_OPEN_FLAGS, mode));
}

void ConfinedFolder::sync_folder(const fs::path& relative) const {
  // An empty path means this folder itself and needs its own case, since folder_holding refuses
  // it. Syncing a folder makes its new or removed names durable, which syncing a file does not; a
  // failure is not reported.
  const UniqueFd folder = relative.empty() ? UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0))
                                           : open(relative, O_RDONLY | O_DIRECTORY);
  if (folder.is_open()) ::fsync(folder.get());
}

}  // namespace quiltra::runtime
