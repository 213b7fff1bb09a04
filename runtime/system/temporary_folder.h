#pragma once
// A folder with a unique name made by mkdtemp, removed with everything in it when its owner goes.

#include <filesystem>
#include <string_view>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

class TemporaryFolder {
 public:
  // A new folder "<parent>/<prefix>XXXXXX" (the system's temporary folder by default); an OSError
  // naming the parent when it cannot be made.
  explicit TemporaryFolder(std::string_view prefix,
                           const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TemporaryFolder() { remove(); }
  TemporaryFolder(TemporaryFolder&& other) noexcept;
  TemporaryFolder& operator=(TemporaryFolder&& other) noexcept;
  // The same, locked (flock on the folder) for the object's life: another process knows it is in
  // use, and takes it for a leftover only when the lock is free (remove_abandoned).
  static TemporaryFolder locked(
      std::string_view prefix,
      const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now, ignoring failures; later calls do nothing.
  void remove() noexcept;

 private:
  std::filesystem::path path_;  // empty once removed or moved from
  UniqueFd lock_;               // held while the folder exists, for a locked one
};

}  // namespace quiltra::runtime
