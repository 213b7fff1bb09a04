#pragma once

#include <filesystem>

namespace quiltra::runtime {

// Opens the file with the user's default application: runs "xdg-open" ("open" on macOS) with the
// file as its only argument, waits for that launcher to return and ignores its exit status. A
// missing launcher is a FileNotFoundError.
void open_file(const std::filesystem::path& filename);

}  // namespace quiltra::runtime
