#pragma once
// Which take folder a recorded-video pipeline works on: the folder's identity on disk (device and
// inode), so that every spelling of it (a symbolic link, a bind mount, "." and "..") is one take.
// A folder that cannot be looked at is known by its absolute, normalised path.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quiltra::processing {

struct TakeKey {
  static TakeKey of(const std::filesystem::path& take_folder);

  bool operator==(const TakeKey& other) const;
  std::string text() const { return path.string(); }

  std::filesystem::path path;  // absolute, normalised: for messages
  bool identified = false;     // false: the folder could not be looked at
  dev_t device = 0;
  ino_t inode = 0;
};

// `folder` with every link on its way resolved (absolute and normalised as it is when it cannot
// be): a task finds its take's real folder once, when it starts, and commits there.
std::filesystem::path real_take_folder(const std::filesystem::path& folder);

// For a task's commit: throws a RuntimeError when the folder at `started.path` is gone or is no
// longer the take the task started on (it was moved, removed or replaced).
void check_take_unchanged(const TakeKey& started);

}  // namespace quiltra::processing
