#include "processing/pipeline/posthoc/take_key.h"

#include <sys/stat.h>

namespace quiltra::processing {

TakeKey TakeKey::of(const std::filesystem::path& take_folder) {
  TakeKey key;
  key.path = std::filesystem::absolute(take_folder).lexically_normal();
  struct stat status {};
  if (::stat(key.path.c_str(), &status) == 0) {
    key.identified = true;
    key.device = status.st_dev;
    key.inode = status.st_ino;
  }
  return key;
}

bool TakeKey::operator==(const TakeKey& other) const {
  if (identified && other.identified) return device == other.device && inode == other.inode;
  return path == other.path;
}

}  // namespace quiltra::processing
