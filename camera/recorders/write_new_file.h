#pragma once
// Writing a recording file that must not exist yet: a take never overwrites another take's files.

#include <filesystem>
#include <string_view>

namespace quiltra::camera {

// Creates the file exclusively and writes text (bytes as given). FileExistsError when the file
// exists; OSError when it cannot be written.
void write_new_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quiltra::camera
