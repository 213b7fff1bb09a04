/*
 * Polls a non-blocking flock until it is granted, a stop is requested, the deadline passes or
 * another error occurs. A constructor that throws gets no destructor call, so each failing branch
 * closes the descriptor itself.
 */
#include "tracking/sessions/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quiltra::tracking {

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                   std::stop_token stop) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw OSError(fmt::format("Could not open lock file {}: {}", path.string(), std::strerror(errno)));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Saved first, since close may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd_);
      throw OSError(fmt::format("Could not lock {}: {}", path.string(), std::strerror(error)));
    }
    if (stop.stop_requested()) {
      ::close(fd_);
      throw DownloadStopped(
          fmt::format("Stopped while waiting for the file lock '{}'", path.string()));
    }
    // Checked after a failed attempt, so even a zero timeout tries the lock once; the pause below
    // also bounds how quickly a stop is noticed.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      throw TimeoutError(fmt::format("The file lock '{}' could not be acquired within {} s.",
                                     path.string(), timeout.count() / 1000.0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace quiltra::tracking
