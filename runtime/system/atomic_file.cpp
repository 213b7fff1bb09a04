/*
 * Builds a file's new content under a temporary name and swaps it in with one rename. The
 * constructor creates the temporary, write() gathers bytes in memory, and commit() empties the
 * buffer, syncs, closes and renames, in that order. If any step throws, the destructor removes the
 * temporary and the target keeps its old content.
 */
#include "runtime/system/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;

[[noreturn]] void fail(std::string_view what, const fs::path& path) {
  throw OSError(fmt::format("Cannot {} {}: {}", what, path.string(), std::strerror(errno)));
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target) : target_(std::move(target)) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temporary_ = target_;
    // For target a.json, process 42 and random value 0x1f this gives a.json.42-0000001f.tmp, in
    // the target's own folder because rename cannot cross file systems.
    temporary_ += fmt::format(".{}-{:08x}.tmp", ::getpid(), entropy());
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is worth another random value; other errors would just repeat.
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) fail("create", temporary_);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

void AtomicFileWriter::write(std::string_view bytes) {
  offset_ += bytes.size();
  // Earlier bytes must go out first, or a large block written directly below would overtake them.
  // With 600 KiB buffered, 500 KiB more passes 1 MiB and flushes.
  if (buffer_.size() + bytes.size() > kWriteBuffer) flush();
  if (bytes.size() >= kWriteBuffer) {
    write_all(bytes);
  } else {
    if (buffer_.capacity() < kWriteBuffer) buffer_.reserve(kWriteBuffer);
    buffer_ += bytes;
  }
}

void AtomicFileWriter::commit() {
  flush();
  if (::fsync(fd_) != 0) fail("flush", target_);
  // The member becomes -1 before the result is checked, so the destructor cannot close the same
  // number twice.
  if (::close(std::exchange(fd_, -1)) != 0) fail("write", target_);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("replace", target_);
  committed_ = true;
}

void AtomicFileWriter::flush() {
  write_all(buffer_);
  buffer_.clear();
}

void AtomicFileWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", target_);
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_file_atomically(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  AtomicFileWriter file(path);
  file.write(text);
  file.commit();
}

}  // namespace quiltra::runtime
