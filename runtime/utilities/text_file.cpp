/*
 * Reads files in fixed-size pieces and checks the bounds as bytes arrive, without asking for the
 * file's size. One reader collects the whole text, the other passes lines to a callback; both open
 * files through the same helper. A line handed to the callback is a view into a reused buffer,
 * valid only during that call.
 */
#include "runtime/utilities/text_file.h"

#include <fmt/format.h>

#include <fstream>
#include <vector>

namespace quiltra::runtime {

namespace {

constexpr std::size_t PIECE_BYTES = 64 * 1024;

std::ifstream open_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TextFileError(fmt::format("Cannot open {}", path.string()));
  return file;
}

}  // namespace

std::string read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream file = open_file(path);
  std::string text;
  std::vector<char> piece(PIECE_BYTES);
  // With <=, a file of exactly max_bytes gets one more read, which shows whether it ends there.
  // gcount is tested because the last short read sets the fail state yet still delivers bytes.
  while (text.size() <= max_bytes &&
         file.read(piece.data(), static_cast<std::streamsize>(piece.size())).gcount() > 0) {
    text.append(piece.data(), static_cast<std::size_t>(file.gcount()));
  }
  // Reaching the end also sets failbit, so only badbit marks a read error.
  if (file.bad()) throw TextFileError(fmt::format("Cannot read {}", path.string()));
  if (text.size() > max_bytes) {
    throw TextFileError(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  }
  return text;
}

void for_each_line(const std::filesystem::path& path, std::size_t max_line_bytes,
                   const std::function<bool(std::string_view)>& on_line) {
  std::ifstream file = open_file(path);
  const auto too_long = [&] {
    return TextFileError(fmt::format("{} has a line longer than {} bytes: the file is damaged",
                                     path.string(), max_line_bytes));
  };
  std::vector<char> piece(PIECE_BYTES);
  std::string partial;  // a line that runs on into the next piece; never above the bound
  while (file) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    std::string_view data(piece.data(), static_cast<std::size_t>(file.gcount()));
    for (auto end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
      // The length includes the part kept from earlier pieces: with a bound of 4, "12" kept and
      // "345" before the newline make 5 and throw.
      if (partial.size() + end > max_line_bytes) throw too_long();
      std::string_view line = data.substr(0, end);
      if (!partial.empty()) line = partial.append(line);
      const bool more = on_line(line);
      // Cleared only after the callback, since line may point into partial.
      partial.clear();
      if (!more) return;
      data.remove_prefix(end + 1);
    }
    // Checked before appending, so a file without line ends cannot make the buffer outgrow the
    // bound.
    if (partial.size() + data.size() > max_line_bytes) throw too_long();
    partial.append(data);
  }
  if (file.bad()) throw TextFileError(fmt::format("Cannot read {}", path.string()));
  // A last line without a newline is still passed on; a file that ends in a newline leaves nothing
  // here, so no extra empty line appears.
  if (!partial.empty()) on_line(partial);
}

}  // namespace quiltra::runtime
