/*
 * Finds the full path of a shipped file by probing folders around the running executable in a
 * fixed order; the other two functions only supply arguments to shipped_file_path.
 */
#include "runtime/system/data_paths.h"

#include <array>
#include <system_error>
#include "source_dir.h"

namespace quiltra::runtime {

std::filesystem::path data_file_path(std::string_view relative_path) {
  return shipped_file_path("data", relative_path);
}

std::filesystem::path shipped_file_path(std::string_view folder_name,
                                        std::string_view relative_path) {
  namespace fs = std::filesystem;
  const fs::path source_data = fs::path(QUILTRA_SOURCE_DIR) / folder_name;
  std::error_code error;
  // Starting from the binary's own location keeps the search independent of the working directory;
  // if the link can't be read, the installed places are skipped.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", error).parent_path();
  if (!error) {
    const std::array<fs::path, 3> installed = {exe_dir / folder_name, exe_dir / ".." / folder_name,
                                               exe_dir / ".." / "share" / "quiltra" / folder_name};
    for (const fs::path& folder : installed) {
      const fs::path candidate = folder / relative_path;
      // This overload returns false on failure instead of throwing, so the search moves on. From
      // /opt/bin, the hit /opt/bin/../data/a is returned as /opt/data/a.
      if (fs::exists(candidate, error)) return candidate.lexically_normal();
    }
  }
  return source_data / relative_path;
}

std::filesystem::path quiltra_favicon_ico_path() {
  return data_file_path("shared/quiltra-logo/quiltra-favicon.ico");
}

}  // namespace quiltra::runtime
