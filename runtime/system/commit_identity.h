#pragma once
// Which folder or which version of a file an entry is, whatever its name: a commit's journal
// records them so that its recovery acts only on what it made or replaced.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quiltra::runtime {

// Which folder an entry is, whatever its name: it survives a rename, and a folder made later under
// the old name differs (by its inode, or by its birth time where an inode is reused).
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::timespec birth{};  // zero where the file system does not record it
  bool operator==(const FolderIdentity& other) const;
};
// The identity of the entry at `name` in the folder `at`, not followed; none when it is missing.
std::optional<FolderIdentity> identity_at(int at, const char* name);
// As "<device>\t<inode>\t<seconds>.<nanoseconds>", and back (a ValueError when unreadable).
std::string identity_text(const FolderIdentity& identity);
FolderIdentity identity_from_text(std::string_view text);

// Which version of a file an entry is: its identity, and the size and modification time that a
// copy (cp -a) keeps, by which a root copied elsewhere still knows it.
struct FileIdentity {
  FolderIdentity entry;
  off_t size = 0;
  std::timespec modified{};
  // `copied`: the root is not the one the identity was taken in, so only what a copy keeps counts.
  bool same_version(const FileIdentity& other, bool copied) const;
};
std::optional<FileIdentity> file_identity_at(int at, const char* name);

}  // namespace quiltra::runtime
