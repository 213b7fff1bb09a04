/*
 * Text gathers in buffer_ and moves to the temporary file once FLUSH_BYTES is reached. The answer
 * so far is the file's first flushed_ bytes followed by buffer_, and rewinding and finishing rely
 * on that split. value and key both write through raw, so the client and size checks in flush
 * cover them too; an answer shorter than the buffer meets those checks only in finish.
 */
#include "server/api/http/streamed_json.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::server {

namespace {

constexpr std::size_t FLUSH_BYTES = 256 * 1024;

runtime::UniqueFd unnamed_temporary_file() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  runtime::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.is_open()) return fd;
  // File systems without unnamed files: a named one, unlinked at once.
  std::string name = (folder / "quiltra_answer_XXXXXX").string();
  // mkostemp fills in the X's inside name itself, so the unlink below removes this very file; its
  // data lasts until the descriptor closes.
  fd = runtime::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.is_open()) {
    throw OSError(fmt::format("Cannot create a temporary file in {}: {}", folder.string(),
                              std::strerror(errno)));
  }
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

StreamedJson::StreamedJson(const HttpRequest& request, std::string subject, std::uint64_t max_bytes)
    : request_(request),
      subject_(std::move(subject)),
      max_bytes_(max_bytes),
      fd_(unnamed_temporary_file()) {
  buffer_.reserve(FLUSH_BYTES);
}

void StreamedJson::raw(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= FLUSH_BYTES) flush();
}

void StreamedJson::value(const Json& value) {
  raw(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void StreamedJson::key(std::string_view key) {
  value(Json(key));
  raw(":");
}

void StreamedJson::rewind_to(std::uint64_t position) {
  // With 262144 bytes flushed and 100 buffered, position 262150 keeps 6 buffered bytes. A position
  // past the end would pad the buffer with NULs, so pass only values that position() gave.
  if (position >= flushed_) {
    buffer_.resize(static_cast<std::size_t>(position - flushed_));
    return;
  }
  buffer_.clear();
  if (::ftruncate(fd_.get(), static_cast<off_t>(position)) != 0) {
    throw OSError(fmt::format("Cannot shorten a temporary answer: {}", std::strerror(errno)));
  }
  flushed_ = position;
}

void StreamedJson::flush() {
  if (request_.abandoned()) throw ClientGone();
  if (flushed_ + buffer_.size() > max_bytes_) {
    throw HTTPException(507, fmt::format("The answer for '{}' would be larger than {} MiB; it is not sent",
                                         subject_, max_bytes_ >> 20));
  }
  std::string_view pending = buffer_;
  while (!pending.empty()) {
    // The explicit offset makes the descriptor's own file position irrelevant, also after
    // rewind_to shortens the file; a short write resumes at the advanced flushed_.
    const ssize_t n =
        ::pwrite(fd_.get(), pending.data(), pending.size(), static_cast<off_t>(flushed_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw OSError(fmt::format("Cannot write a temporary answer: {}", std::strerror(errno)));
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
    flushed_ += static_cast<std::uint64_t>(n);
  }
  buffer_.clear();
}

HttpResponse StreamedJson::finish(int status) && {
  flush();
  HttpResponse response;
  response.status = status;
  response.file = std::make_shared<FileBody>(FileBody{std::move(fd_), 0, flushed_});
  return response;
}

}  // namespace quiltra::server
