#pragma once
// Cross-process exclusive lock on a lock file (flock), held for the object's life. The lock file
// is created when missing and stays behind; it means nothing by itself.

#include <chrono>
#include <filesystem>

namespace quiltra::tracking {

class FileLock {
 public:
  // Waits up to `timeout` for the lock; TimeoutError when it is not obtained, OSError when the
  // lock file cannot be opened.
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds timeout);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quiltra::tracking
