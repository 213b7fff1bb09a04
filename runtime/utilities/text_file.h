#pragma once
// Bounded reading of text files from recording and data folders: a whole file only up to a size
// bound, a table line by line with a bound on each line. Memory stays within the bound whatever
// the file holds (a damaged or sparse file may be gigabytes without a line end).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/errors.h"

namespace quiltra::runtime {

// Longer than any line of a table the system writes (timestamps, detection caches, alignments);
// a longer line marks a damaged file.
inline constexpr std::size_t MAX_TEXT_LINE_BYTES = 1024 * 1024;

// A text file that cannot be read within its bound; the message names the file and the reason.
class TextFileError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The whole file, read in pieces up to one byte past `max_bytes` whatever kind of file the path
// names. TextFileError "Cannot open {path}", "Cannot read {path}" or "{path} is larger than
// {max_bytes} bytes".
std::string read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// Calls `on_line` with each line of the file as std::getline splits it (without the newline),
// through one reused buffer, until it returns false. TextFileError "Cannot open {path}", "Cannot
// read {path}" or "{path} has a line longer than {max_line_bytes} bytes: the file is damaged"
// (lines before it have been passed on).
void for_each_line(const std::filesystem::path& path, std::size_t max_line_bytes,
                   const std::function<bool(std::string_view)>& on_line);

}  // namespace quiltra::runtime
