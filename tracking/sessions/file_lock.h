#pragma once
// Cross-process exclusive lock on a lock file (flock), held for the object's life. The lock file
// is created when missing and stays behind; it means nothing by itself.

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "runtime/errors.h"

namespace quiltra::tracking {

// A model download, or the wait for another one's lock, given up because its caller was told to
// stop. Nothing is left in the cache.
class DownloadStopped : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class FileLock {
 public:
  // Waits up to `timeout` for the lock; TimeoutError when it is not obtained, OSError when the
  // lock file cannot be opened, DownloadStopped once `stop` is requested meanwhile.
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds timeout,
           std::stop_token stop = {});
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quiltra::tracking
