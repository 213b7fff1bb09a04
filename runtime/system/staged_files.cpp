#include "runtime/system/staged_files.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "runtime/errors.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STAGING_PREFIX = ".quiltra-staging-";
constexpr std::string_view BACKUP_PREFIX = ".quiltra-backup-";

// The staging folders of a process name it: "{prefix}{pid}-XXXXXX".
std::string staging_prefix(pid_t pid) { return fmt::format("{}{}-", STAGING_PREFIX, pid); }

// Removes the staging folders in `folder` of processes that are gone (killed while they wrote).
void remove_stale_staging(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(STAGING_PREFIX)) continue;
    const auto pid = std::atoi(name.c_str() + STAGING_PREFIX.size());
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

fs::path nearest_existing_ancestor(fs::path folder) {
  folder = fs::absolute(folder).lexically_normal();
  std::error_code error;
  while (!fs::is_directory(folder, error) && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  return folder;
}

void rename_or_fail(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw OSError(
        fmt::format("Cannot move {} to {}: {}", from.string(), to.string(), std::strerror(errno)));
  }
}

// Regular files below `folder`, in path order.
std::vector<fs::path> files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

}  // namespace

StagedFiles::~StagedFiles() {
  if (committed_) finish();
}

StagedFiles::Folder& StagedFiles::folder_for(const fs::path& folder) {
  const fs::path target = fs::absolute(folder).lexically_normal();
  for (auto& known : folders_) {
    if (known.target == target) return known;
  }
  if (committed_) throw RuntimeError("Files cannot be staged after their commit");
  const fs::path parent = nearest_existing_ancestor(target);
  remove_stale_staging(parent);
  TemporaryFolder staging(staging_prefix(::getpid()), parent);
  return folders_.emplace_back(Folder{target, std::move(staging), std::nullopt});
}

fs::path StagedFiles::stage(const fs::path& target) {
  return folder_for(target.parent_path()).staging.path() / target.filename();
}

fs::path StagedFiles::stage_folder(const fs::path& folder) {
  return folder_for(folder).staging.path();
}

void StagedFiles::make_folders(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  make_folders(folder.parent_path());
  fs::create_directory(folder);
  created_folders_.push_back(folder);
}

void StagedFiles::place_folder(Folder& folder) {
  const auto files = files_below(folder.staging.path());
  if (files.empty()) return;
  make_folders(folder.target);
  for (const fs::path& staged : files) {
    const fs::path relative = staged.lexically_relative(folder.staging.path());
    const fs::path target = folder.target / relative;
    make_folders(target.parent_path());
    Placed placed{target, std::nullopt};
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
      if (!folder.backup) folder.backup.emplace(BACKUP_PREFIX, folder.target);
      const fs::path backup = folder.backup->path() / relative;
      fs::create_directories(backup.parent_path());
      rename_or_fail(target, backup);
      placed.backup = backup;
    }
    try {
      rename_or_fail(staged, target);
    } catch (...) {
      if (placed.backup) std::rename(placed.backup->c_str(), target.c_str());
      throw;
    }
    placed_.push_back(std::move(placed));
  }
}

void StagedFiles::commit() {
  if (committed_) return;
  committed_ = true;
  try {
    for (auto& folder : folders_) place_folder(folder);
  } catch (...) {
    roll_back();
    throw;
  }
  for (auto& folder : folders_) folder.staging.remove();
}

void StagedFiles::roll_back() noexcept {
  for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
    if (it->backup) {
      std::rename(it->backup->c_str(), it->target.c_str());
    } else {
      std::error_code ignored;
      fs::remove(it->target, ignored);
    }
  }
  placed_.clear();
  for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) {
    std::error_code ignored;
    fs::remove(*it, ignored);  // only while empty
  }
  created_folders_.clear();
  finish();
}

void StagedFiles::finish() noexcept {
  placed_.clear();
  created_folders_.clear();
  for (auto& folder : folders_) {
    folder.staging.remove();
    if (folder.backup) folder.backup->remove();
  }
}

}  // namespace quiltra::runtime
