/*
 * Creates a file that must not exist yet and writes the given text into it, turning C stdio
 * failures into exceptions.
 */
#include "camera/recorders/write_new_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/errors.h"

namespace quiltra::camera {

void write_new_file(const std::filesystem::path& path, std::string_view text) {
  // "x": fails when the file exists, atomically with its creation.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wbx"), &std::fclose);
  if (!file) {
    if (errno == EEXIST) {
      throw FileExistsError(
          fmt::format("File already exists: {} (refusing to overwrite a file of an earlier take)",
                      path.string()));
    }
    throw OSError(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
  }
  // The explicit flush pushes the buffered bytes out while failure can still be reported; the
  // closing fclose runs in the unique_ptr's deleter, where no result is looked at.
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fflush(file.get()) != 0) {
    throw OSError(fmt::format("Cannot write {}: {}", path.string(), std::strerror(errno)));
  }
}

}  // namespace quiltra::camera
