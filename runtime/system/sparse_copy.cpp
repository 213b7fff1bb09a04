#include "runtime/system/sparse_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t PIECE_BYTES = 8ull << 20;

[[noreturn]] void fail(std::string_view what, const fs::path& path) {
  throw OSError(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

// The data extent at or after `offset` as [first, end), or nothing past the last one. A file
// system that cannot tell holes gives the whole rest as data.
std::optional<std::pair<std::uint64_t, std::uint64_t>> next_extent(int fd, std::uint64_t offset,
                                                                   std::uint64_t size) {
  if (offset >= size) return std::nullopt;
  const off_t first = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (first < 0) {
    if (errno == ENXIO) return std::nullopt;  // only a hole remains
    return std::pair{offset, size};
  }
  const off_t end = ::lseek(fd, first, SEEK_HOLE);
  return std::pair{static_cast<std::uint64_t>(first),
                   end < 0 ? size : std::min(size, static_cast<std::uint64_t>(end))};
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

[[noreturn]] void throw_changed(const fs::path& from) {
  throw OSError(fmt::format("{} changed while it was copied", from.string()));
}

// Copies [first, end) of `in` to the same place of `out`: copy_file_range where the kernel and file
// systems allow it, else read and write through one buffer.
void copy_range(int in, int out, std::uint64_t first, std::uint64_t end, const fs::path& from,
                const std::function<void()>& between_pieces, std::vector<char>& buffer) {
  bool by_kernel = true;
  for (std::uint64_t at = first; at < end;) {
    if (between_pieces) between_pieces();
    const std::size_t piece = static_cast<std::size_t>(std::min(PIECE_BYTES, end - at));
    ssize_t copied = -1;
    if (by_kernel) {
      auto in_at = static_cast<off_t>(at);
      auto out_at = static_cast<off_t>(at);
      copied = ::copy_file_range(in, &in_at, out, &out_at, piece, 0);
      if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                         errno == EOPNOTSUPP || errno == EPERM)) {
        by_kernel = false;
        continue;
      }
    } else {
      buffer.resize(std::min<std::size_t>(piece, 1 << 20));
      copied = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(at));
      if (copied > 0) {
        for (ssize_t written = 0; written < copied;) {
          const ssize_t n = ::pwrite(out, buffer.data() + written,
                                     static_cast<std::size_t>(copied - written),
                                     static_cast<off_t>(at) + written);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) fail("Cannot write the copy of", from);
          written += n;
        }
      }
    }
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0) fail("Cannot copy", from);
    if (copied == 0) throw_changed(from);  // it shrank meanwhile
    at += static_cast<std::uint64_t>(copied);
  }
}

// Bytes of the file that hold data (its size less its holes).
std::uint64_t data_bytes(int fd, std::uint64_t size) {
  std::uint64_t total = 0;
  for (auto extent = next_extent(fd, 0, size); extent;
       extent = next_extent(fd, extent->second, size)) {
    total += extent->second - extent->first;
  }
  return total;
}

// OSError when `folder`'s file system has fewer than `needed` bytes free; `what` names the copy.
void require_free_space(const fs::path& folder, std::uint64_t needed, std::string_view what) {
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) fail("Cannot read the free space of", folder);
  const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
  if (needed > available) {
    throw OSError(fmt::format("Not enough free space in {} to copy {}: {} bytes needed, {} available",
                              folder.string(), what, needed, available));
  }
}

}  // namespace

void require_free_space_for_copies(std::span<const fs::path> files, const fs::path& folder) {
  std::uint64_t needed = 0;
  for (const auto& file : files) {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.is_open()) fail("Cannot open", file);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) fail("Cannot read", file);
    if (!S_ISREG(info.st_mode)) throw OSError(fmt::format("{} is not a plain file", file.string()));
    needed += data_bytes(in.get(), static_cast<std::uint64_t>(info.st_size));
  }
  require_free_space(folder, needed, fmt::format("{} file(s)", files.size()));
}

void copy_file_keeping_holes(const fs::path& from, const fs::path& to,
                             const std::function<void()>& between_pieces) {
  // Non-blocking: a FIFO or device in place of the file cannot hold the open.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.is_open()) fail("Cannot open", from);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) fail("Cannot read", from);
  if (!S_ISREG(info.st_mode)) throw OSError(fmt::format("{} is not a plain file", from.string()));
  const auto size = static_cast<std::uint64_t>(info.st_size);

  const std::uint64_t needed = data_bytes(in.get(), size);
  require_free_space(to.has_parent_path() ? to.parent_path() : fs::path("."), needed, from.string());

  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
  if (!out.is_open()) fail("Cannot create", to);
  try {
    std::vector<char> buffer;
    for (auto extent = next_extent(in.get(), 0, size); extent;
         extent = next_extent(in.get(), extent->second, size)) {
      copy_range(in.get(), out.get(), extent->first, extent->second, from, between_pieces, buffer);
    }
    if (::ftruncate(out.get(), static_cast<off_t>(size)) != 0)
      fail("Cannot size the copy of", from);
    // A source written meanwhile (emptied, cut, rewritten) would leave a copy of no version of it;
    // one replaced meanwhile, a copy of a version it no longer is. The change time shows a write
    // whose modification time was put back.
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) fail("Cannot read", from);
    struct stat now_named {};
    if (after.st_size != info.st_size || !same_time(after.st_mtim, info.st_mtim) ||
        !same_time(after.st_ctim, info.st_ctim) || ::stat(from.c_str(), &now_named) != 0 ||
        now_named.st_dev != info.st_dev || now_named.st_ino != info.st_ino) {
      throw_changed(from);
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    if (::futimens(out.get(), times) != 0) fail("Cannot set the time of the copy of", from);
    out.reset();
  } catch (...) {
    out.reset();
    std::error_code ignored;
    fs::remove(to, ignored);
    throw;
  }
}

}  // namespace quiltra::runtime
