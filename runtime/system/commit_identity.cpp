/*
 * Reads from statx what tells one folder or file version from another, and compares the results.
 * Device, inode and birth time say which entry it is; size and modification time say which content
 * a file has. A failed lookup gives no value and leaves errno set, which callers use to tell a
 * missing entry from other failures.
 */
#include "runtime/system/commit_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quiltra::runtime {

bool FolderIdentity::operator==(const FolderIdentity& other) const {
  // A zero birth time means unknown, and one unknown side leaves device and inode to decide.
  // Equality is therefore not transitive: an identity without a birth time can equal two that
  // differ from each other.
  const bool births_known = (birth.tv_sec != 0 || birth.tv_nsec != 0) &&
                            (other.birth.tv_sec != 0 || other.birth.tv_nsec != 0);
  return device == other.device && inode == other.inode &&
         (!births_known ||
          (birth.tv_sec == other.birth.tv_sec && birth.tv_nsec == other.birth.tv_nsec));
}

std::optional<FolderIdentity> identity_at(int at, const char* name) {
  struct statx status {};
  // With an empty name, AT_EMPTY_PATH makes this describe the descriptor `at` itself, which is how
  // callers identify an open folder.
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) !=
      0) {
    return std::nullopt;
  }
  FolderIdentity identity;
  identity.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
  identity.inode = status.stx_ino;
  if (status.stx_mask & STATX_BTIME) {
    identity.birth.tv_sec = status.stx_btime.tv_sec;
    identity.birth.tv_nsec = status.stx_btime.tv_nsec;
  }
  return identity;
}

bool FileIdentity::same_version(const FileIdentity& other, bool copied) const {
  const bool same_content = size == other.size && modified.tv_sec == other.modified.tv_sec &&
                            modified.tv_nsec == other.modified.tv_nsec;
  // A copied file has a new inode, so comparing entries there would reject every file.
  return same_content && (copied || entry == other.entry);
}

std::optional<FileIdentity> file_identity_at(int at, const char* name) {
  struct statx status {};
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH,
              STATX_INO | STATX_BTIME | STATX_SIZE | STATX_MTIME, &status) != 0) {
    return std::nullopt;
  }
  FileIdentity identity;
  identity.entry.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
  identity.entry.inode = status.stx_ino;
  if (status.stx_mask & STATX_BTIME) {
    identity.entry.birth = {status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
  }
  identity.size = static_cast<off_t>(status.stx_size);
  identity.modified = {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec};
  return identity;
}

}  // namespace quiltra::runtime
