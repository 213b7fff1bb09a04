/*
 * Identifies take folders by device and inode, with the path as fallback, and uses that identity
 * to refuse a commit when the folder has changed since the task started.
 */
#include "processing/pipeline/posthoc/take_key.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "runtime/errors.h"

namespace quiltra::processing {

TakeKey TakeKey::of(const std::filesystem::path& take_folder) {
  TakeKey key;
  key.path = std::filesystem::absolute(take_folder).lexically_normal();
  struct stat status {};
  // `stat` follows symbolic links, so a link and its target give the same device and inode.
  if (::stat(key.path.c_str(), &status) == 0) {
    key.identified = true;
    key.device = status.st_dev;
    key.inode = status.st_ino;
  }
  return key;
}

bool TakeKey::operator==(const TakeKey& other) const {
  // Inode numbers are unique only within a device, so both must match. If either side is
  // unidentified, the paths decide.
  if (identified && other.identified) return device == other.device && inode == other.inode;
  return path == other.path;
}

std::filesystem::path real_take_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(folder, error);
  if (error) real = std::filesystem::absolute(folder).lexically_normal();
  // "/data/take/" has an empty filename, and its parent path is "/data/take".
  if (!real.has_filename()) real = real.parent_path();  // no trailing separator
  return real;
}

void check_take_unchanged(const TakeKey& started) {
  const TakeKey now = TakeKey::of(started.path);
  // A take that was not identified at the start is refused as well, since equal paths alone cannot
  // prove it is the same folder.
  if (!started.identified || !now.identified || !(now == started)) {
    throw RuntimeError(
        fmt::format("The take {} was moved or removed while it was processed: nothing was saved",
                    started.path.string()));
  }
}

}  // namespace quiltra::processing
