#pragma once
// Whether one path lies in a folder, compared part by part (so "/a/bc" is not inside "/a/b").

#include <filesystem>

namespace quiltra::runtime {

// Whether `path` equals or lies below `folder`; both already resolved as the caller needs.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quiltra::runtime
