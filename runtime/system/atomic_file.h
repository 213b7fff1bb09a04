#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quiltra::runtime {

// A new file beside `target` that replaces it only on commit(): until then no reader sees a
// partly written file, and one never committed is removed. Writes are buffered.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path target);
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  void write(std::string_view bytes);
  // Bytes written so far.
  std::int64_t offset() const { return static_cast<std::int64_t>(offset_); }
  // The new file, for a writer that needs it by path (a muxer that seeks back); what it writes
  // there is committed as written through write().
  const std::filesystem::path& temporary_path() const { return temporary_; }
  // Flushes to disk and renames over the target; failures are OSError and leave the target as it was.
  void commit();

 private:
  void flush();
  void write_all(std::string_view bytes);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool committed_ = false;
};

// Writes `text` as the whole new content of `path` (creating its folder) through AtomicFileWriter.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace quiltra::runtime
