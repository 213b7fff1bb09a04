#pragma once
// Files shipped beside the code (the repository's data/ and blender_addon/ folders, or installed
// copies of them).

#include <filesystem>
#include <string_view>

namespace quiltra::runtime {

// The shipped file at `relative_path` inside the data folder. The data folder is looked for next
// to the running program (<exe dir>/data, <exe dir>/../data, <exe dir>/../share/quiltra/data), then
// in the source tree the program was built from; the first one holding the file wins. When none
// holds it, the source tree's path is returned, so the caller's "not found" names a real location.
std::filesystem::path data_file_path(std::string_view relative_path);

// The same search for any shipped folder of the repository's root ("data", "blender_addon").
std::filesystem::path shipped_file_path(std::string_view folder_name,
                                        std::string_view relative_path);

// The server's icon: shared/quiltra-logo/quiltra-favicon.ico in the data folder.
std::filesystem::path quiltra_favicon_ico_path();

}  // namespace quiltra::runtime
