#include "runtime/system/staged_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <system_error>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/atomic_file.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& staged_files_logger = get_logger("runtime.system.staged_files");

fs::path nearest_existing_ancestor(fs::path folder) {
  folder = fs::absolute(folder).lexically_normal();
  std::error_code error;
  while (!fs::is_directory(folder, error) && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  return folder;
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

// Flushes a staged file's content before the journal makes it part of the commit.
void sync_staged_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool staged_files_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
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
  recover_staged_files(parent);
  if (id_.empty()) {
    std::random_device entropy;
    id_ = fmt::format("{}-{:08x}{:08x}", ::getpid(), entropy(), entropy());
    journal_path_ = parent / fmt::format("{}{}", JOURNAL_FILE_PREFIX, id_);
  }
  TemporaryFolder staging(fmt::format("{}{}-", STAGING_FOLDER_PREFIX, ::getpid()), parent);
  write_file_atomically(staging.path() / FOLDER_JOURNAL_NAME, journal_path_.string());
  fs::create_directory(staging.path() / FOLDER_FILES_NAME);
  return folders_.emplace_back(Folder{target, parent, std::move(staging)});
}

fs::path StagedFiles::stage(const fs::path& target) {
  return folder_for(target.parent_path()).staging.path() / FOLDER_FILES_NAME / target.filename();
}

fs::path StagedFiles::stage_folder(const fs::path& folder) {
  return folder_for(folder).staging.path() / FOLDER_FILES_NAME;
}

CommitJournal StagedFiles::plan() const {
  CommitJournal journal;
  std::set<fs::path> missing;
  for (const auto& folder : folders_) {
    journal.locks.push_back(folder.parent);
    journal.staging.push_back(folder.staging.path());
    const fs::path files = folder.staging.path() / FOLDER_FILES_NAME;
    const fs::path backup = folder.target / fmt::format("{}{}", BACKUP_FOLDER_PREFIX, id_);
    bool backs_up = false;
    for (const fs::path& staged : files_below(files)) {
      const fs::path relative = staged.lexically_relative(files);
      CommitJournal::File file{staged, folder.target / relative,
                               backup / FOLDER_FILES_NAME / relative};
      file.replaces = staged_files_exists(file.target);
      backs_up |= file.replaces;
      std::error_code error;
      for (fs::path ancestor = file.target.parent_path(); !fs::is_directory(ancestor, error);
           ancestor = ancestor.parent_path()) {
        if (!missing.insert(ancestor).second) break;
      }
      journal.files.push_back(std::move(file));
    }
    if (backs_up) journal.backups.push_back(backup);
  }
  // Parents before their children: a parent's path sorts first.
  journal.folders.assign(missing.begin(), missing.end());
  return journal;
}

void StagedFiles::commit() {
  if (committed_) return;
  committed_ = true;
  const FolderLocks locks([&] {
    std::vector<fs::path> parents;
    for (const auto& folder : folders_) parents.push_back(folder.parent);
    return parents;
  }());
  journal_ = plan();
  if (journal_.files.empty()) {
    settled_ = true;
    for (auto& folder : folders_) folder.staging.remove();
    return;
  }
  for (const auto& file : journal_.files) sync_staged_file(file.staged);
  try {
    journal_.write(journal_path_, steps_);
  } catch (...) {
    settled_ = true;
    for (auto& folder : folders_) folder.staging.remove();
    throw;
  }
  try {
    for (const auto& backup : journal_.backups) {
      if (staged_files_exists(backup)) continue;
      steps_.next();
      fs::create_directories(backup / FOLDER_FILES_NAME);
      write_file_atomically(backup / FOLDER_JOURNAL_NAME, journal_path_.string());
    }
    journal_.roll_forward(steps_);
  } catch (...) {
    settled_ = true;
    journal_.direction = CommitJournal::Direction::BACK;
    try {
      journal_.write(journal_path_, steps_);
    } catch (const std::exception& error) {
      staged_files_logger.error("The roll-back of a failed commit is not recorded: {}",
                                error.what());
    }
    if (journal_.roll_back(steps_)) journal_.remove(journal_path_, steps_);
    throw;
  }
}

void StagedFiles::roll_back() noexcept {
  if (!committed_ || settled_) return finish();
  settled_ = true;
  const FolderLocks locks(journal_.locks);
  journal_.direction = CommitJournal::Direction::BACK;
  try {
    journal_.write(journal_path_, steps_);
  } catch (const std::exception& error) {
    staged_files_logger.error("The roll-back is not recorded: {}", error.what());
  }
  if (!journal_.roll_back(steps_)) {
    staged_files_logger.error("Roll-back incomplete; the previous files kept are listed in {}",
                              journal_path_.string());
    return;
  }
  journal_.remove(journal_path_, steps_);
}

void StagedFiles::finish() noexcept {
  if (committed_ && !settled_) {
    settled_ = true;
    journal_.remove(journal_path_, steps_);
  }
  for (auto& folder : folders_) folder.staging.remove();
}

}  // namespace quiltra::runtime
