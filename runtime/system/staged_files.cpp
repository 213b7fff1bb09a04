#include "runtime/system/staged_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <system_error>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/commit_recovery.h"
#include "runtime/system/default_paths.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& staged_files_logger = get_logger("runtime.system.staged_files");

// The regular files below `folder`, in path order, relative to it: anything else put in the
// staging folder (a FIFO, a link) is not the task's and is left out.
std::vector<fs::path> files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files.push_back(entry.path().lexically_relative(folder));
    }
  }
  std::ranges::sort(files);
  return files;
}

// Flushes a staged file's content, or a folder's names, before the journal makes them part of
// the commit.
void sync_path(const fs::path& path, int flags) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags));
  if (fd.is_open()) ::fsync(fd.get());
}

// The mount a folder is reached in (its file system where that is all statx says).
std::optional<std::uint64_t> mount_of(const fs::path& folder) {
  struct statx status {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &status) != 0) return std::nullopt;
  if (status.stx_mask & STATX_MNT_ID) return status.stx_mnt_id;
  return (std::uint64_t{status.stx_dev_major} << 32) | status.stx_dev_minor;
}

}  // namespace

fs::path commit_root_for(const fs::path& outer, const fs::path& folder) {
  const fs::path relative = folder.lexically_relative(outer);
  fs::path root = outer;
  fs::path walked = outer;
  auto mount = mount_of(outer);
  for (const auto& part : relative) {
    if (part == "." || part == "..") break;
    walked /= part;
    const auto next = mount_of(walked);
    if (!next) break;  // made by the commit: on the file system above it
    if (next != mount) root = walked;
    mount = next;
  }
  return root;
}

StagedFiles::StagedFiles(fs::path root) : root_(fs::absolute(root).lexically_normal()) {
  if (!root_.has_filename()) root_ = root_.parent_path();  // no trailing separator
  std::random_device entropy;
  id_ = fmt::format("{}-{:08x}{:08x}", ::getpid(), entropy(), entropy());
}

StagedFiles::~StagedFiles() { finish(); }

fs::path StagedFiles::staged_path(const fs::path& target) {
  const fs::path relative = fs::absolute(target).lexically_normal().lexically_relative(root_);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    throw ValueError(fmt::format("{} is not a file below {}", target.string(), root_.string()));
  }
  if (committed_) throw RuntimeError("Files cannot be staged after their commit");
  const fs::path staging = root_ / fmt::format("{}{}", STAGING_FOLDER_PREFIX, id_);
  if (!staging_lock_.is_open()) {
    root_folder_.emplace(root_);
    if (record_base_ && !root_record_) {
      const auto identity = identity_at(root_folder_->fd(), "");
      if (!identity) root_folder_->fail("look at", {}, errno);
      root_record_ = CommitRootRecord::of(root_, id_, *identity, *record_base_);
    }
    recover_staged_files(root_);  // what a process that is gone left here
    staging_lock_ = make_locked_folder(staging);
    fs::create_directory(staging / FOLDER_FILES_NAME);
  }
  return staging / FOLDER_FILES_NAME / relative;
}

void StagedFiles::record_root() {
  std::error_code error;
  record_base_ = fs::weakly_canonical(get_default_quiltra_base_folder_path(), error);
}

std::string StagedFiles::journal_name() const {
  return fmt::format("{}{}", JOURNAL_FILE_PREFIX, id_);
}

void StagedFiles::write_journal() {
  CommitJournal back = journal_;
  back.direction = CommitJournal::Direction::BACK;
  back_record_ = back.write_aside(*root_folder_, journal_name() + std::string(BACK_RECORD_SUFFIX));
  journal_lock_ = journal_.write(*root_folder_, journal_name(), *steps_);
}

void StagedFiles::record_back() noexcept {
  if (back_recorded_) return;
  journal_.direction = CommitJournal::Direction::BACK;
  const std::string name = journal_name();
  const std::string aside = name + std::string(BACK_RECORD_SUFFIX);
  if (back_record_.is_open()) {
    steps_->next();
    if (::renameat(root_folder_->fd(), aside.c_str(), root_folder_->fd(), name.c_str()) == 0) {
      ::fsync(root_folder_->fd());
      journal_lock_ = std::move(back_record_);
      back_recorded_ = true;
      return;
    }
    staged_files_logger.error("The roll-back of a commit is not recorded in {}: {}",
                              (root_ / name).string(), std::strerror(errno));
  }
  try {
    journal_lock_ = journal_.write(*root_folder_, name, *steps_);
    back_recorded_ = true;
  } catch (const std::exception& error) {
    staged_files_logger.error("The roll-back of a commit is not recorded: {}", error.what());
  }
}

void StagedFiles::expect_folder(const fs::path& folder, const FolderIdentity& identity) {
  fs::path relative = fs::absolute(folder).lexically_normal().lexically_relative(root_);
  if (relative.empty() || *relative.begin() == "..") {
    throw ValueError(fmt::format("{} is not a folder below {}", folder.string(), root_.string()));
  }
  if (relative == ".") relative.clear();  // the root itself
  expected_folders_.push_back({relative, identity});
}

fs::path StagedFiles::stage(const fs::path& target) {
  fs::path path = staged_path(target);
  fs::create_directories(path.parent_path());
  return path;
}

fs::path StagedFiles::stage_folder(const fs::path& folder) {
  fs::path path = staged_path(folder);
  fs::create_directories(path);
  return path;
}

CommitJournal StagedFiles::plan(const ConfinedFolder& root,
                                const std::vector<fs::path>& targets) const {
  CommitJournal journal;
  const std::string staging = fmt::format("{}{}", STAGING_FOLDER_PREFIX, id_);
  const std::string backup = fmt::format("{}{}", BACKUP_FOLDER_PREFIX, id_);
  journal.staging.push_back(staging);
  std::set<fs::path> missing;
  bool backs_up = false;
  for (const fs::path& target : targets) {
    CommitJournal::File file;
    file.staged = fs::path(staging) / FOLDER_FILES_NAME / target;
    file.target = target;
    file.backup = fs::path(backup) / FOLDER_FILES_NAME / target;
    // Whatever cannot be looked at fails the commit before anything is placed.
    const auto there = [&](const fs::path& path, struct stat* status = nullptr) {
      const Presence found = root.presence(path, status);
      if (found == Presence::UNKNOWN) root.fail("look at", path, errno);
      return found == Presence::PRESENT;
    };
    file.replaces = there(target);
    backs_up |= file.replaces;
    for (fs::path ancestor = target.parent_path(); !ancestor.empty();
         ancestor = ancestor.parent_path()) {
      struct stat status {};
      if (there(ancestor, &status) && S_ISDIR(status.st_mode)) break;
      if (!missing.insert(ancestor).second) break;
    }
    journal.files.push_back(std::move(file));
  }
  if (backs_up) journal.backups.push_back(backup);
  // Parents before their children: a parent's path sorts first.
  journal.folders.assign(missing.begin(), missing.end());
  journal.note_places(root);
  return journal;
}

void StagedFiles::commit() {
  if (prepare({}, {})) place();
}

void StagedFiles::commit_with(StagedFiles& decider) {
  if (committed_) return;
  if (!staging_lock_.is_open() || !decider.staging_lock_.is_open()) {
    commit();  // one of them has nothing to place
    return decider.commit();
  }
  const ConfinedFolder decider_root(decider.root_);
  const auto decider_identity = identity_at(decider_root.fd(), "");
  if (!decider_identity) decider_root.fail("look at", {}, errno);
  const auto identity = identity_at(root_folder_->fd(), "");
  if (!identity) root_folder_->fail("look at", {}, errno);
  if (!prepare(CommitJournal::Decider{*decider_identity, decider.journal_name(), decider.root_},
               {})) {
    return decider.commit();
  }
  decider.steps_ = steps_;  // one count of steps for the one commit
  try {
    // Written: the point of no return of both.
    if (!decider.prepare({}, CommitJournal::Decided{root_, journal_name(), *identity})) {
      return place();
    }
  } catch (...) {
    undo_failed_commit();  // nothing placed yet
    throw;
  }
  try {
    journal_.roll_forward(*root_folder_, *steps_, &held_, [this] { write_journal(); });
    decider.journal_.roll_forward(*decider.root_folder_, *decider.steps_, &decider.held_,
                                  [&decider] { decider.write_journal(); });
  } catch (const std::exception& error) {
    // The decision first: this commit's journal then rolls back whenever it is recovered.
    decider.record_back();
    undo_failed_commit();
    decider.undo_failed_commit();
    if (!taken_back() || !decider.taken_back()) throw_not_taken_back(error);
    throw;
  }
}

void StagedFiles::throw_not_taken_back(const std::exception& error) const {
  throw OSError(
      fmt::format("{} (not every file placed could be taken back: the next start "
                  "tries again)",
                  error.what()));
}

bool StagedFiles::prepare(std::optional<CommitJournal::Decider> decided_by,
                          std::optional<CommitJournal::Decided> decides) {
  if (committed_) return false;
  committed_ = true;
  if (!staging_lock_.is_open()) {  // nothing staged
    settled_ = true;
    return false;
  }
  const fs::path staging = root_ / fmt::format("{}{}", STAGING_FOLDER_PREFIX, id_);
  const fs::path files = staging / FOLDER_FILES_NAME;
  try {
    const std::vector<fs::path> targets = files_below(files);
    // Flushed before the locks, which a flush of large files would hold for seconds.
    for (const auto& target : targets) sync_path(files / target, 0);
    std::set<fs::path> staged_folders{files};
    for (const auto& target : targets) {
      for (fs::path folder = (files / target).parent_path(); folder != files;
           folder = folder.parent_path()) {
        staged_folders.insert(folder);
      }
    }
    for (const auto& folder : staged_folders) sync_path(folder, O_DIRECTORY);
    sync_path(staging, O_DIRECTORY);
    CommitJournal locked;  // the folders to lock, as the plan would name them
    for (const auto& target : targets) locked.files.emplace_back().target = target;
    commit_locks_ = FolderLocks(*root_folder_, locked.locked_folders(*root_folder_), true);
    // Under the locks: the folders the files go into are recorded, then checked, and every
    // placement is made only while each of them is still the folder recorded.
    journal_ = plan(*root_folder_, targets);
    if (commit_check_) commit_check_();
    for (const auto& expected : expected_folders_) {
      const auto place =
          std::ranges::find(journal_.places, expected.path, &CommitJournal::Place::path);
      const bool found =
          expected.path.empty()
              ? journal_.root && *journal_.root == expected.identity
              : place != journal_.places.end() && place->identity == expected.identity;
      if (!found) {
        throw OSError(fmt::format("{} was moved, removed or replaced: nothing was placed",
                                  (root_ / expected.path).string()));
      }
    }
    if (journal_.files.empty()) {
      settled_ = true;
      drop_staging();
      commit_locks_ = {};
      return false;
    }
    journal_.decided_by = std::move(decided_by);
    journal_.decides = std::move(decides);
    write_journal();
  } catch (...) {
    settled_ = true;
    drop_staging();
    commit_locks_ = {};
    throw;
  }
  return true;
}

void StagedFiles::place() {
  try {
    journal_.roll_forward(*root_folder_, *steps_, &held_, [this] { write_journal(); });
  } catch (const std::exception& error) {
    undo_failed_commit();
    if (!taken_back()) throw_not_taken_back(error);
    throw;
  }
}

void StagedFiles::undo_failed_commit() noexcept {
  settled_ = true;
  record_back();
  if (journal_.roll_back(*root_folder_, *steps_, &held_)) {
    journal_.remove(*root_folder_, journal_name(), *steps_);
  } else {
    journal_kept_ = true;
  }
  held_.clear();
  commit_locks_ = {};
}

void StagedFiles::roll_back() noexcept {
  if (!committed_ || settled_) return finish();
  settled_ = true;
  const std::string name = journal_name();
  record_back();
  if (!journal_.roll_back(*root_folder_, *steps_, &held_)) {
    staged_files_logger.error("Roll-back incomplete; the previous files kept are listed in {}",
                              (root_ / name).string());
    journal_kept_ = true;
  } else {
    journal_.remove(*root_folder_, name, *steps_);
  }
  held_.clear();
  commit_locks_ = {};
}

void StagedFiles::finish() noexcept {
  if (committed_ && !settled_) {
    settled_ = true;
    journal_.remove(*root_folder_, journal_name(), *steps_);
  }
  // A journal kept to retry keeps its staging: what is still staged there was never placed.
  if (journal_kept_) {
    staging_lock_.reset();
  } else {
    drop_staging();
  }
  if (back_record_.is_open()) {  // not needed: the commit is settled
    ::unlinkat(root_folder_->fd(), (journal_name() + std::string(BACK_RECORD_SUFFIX)).c_str(), 0);
    back_record_.reset();
  }
  held_.clear();
  commit_locks_ = {};
  // Whatever is left of the commit (a journal kept to retry, a removal that failed) keeps the
  // record, for the next start.
  if (root_record_) root_record_->remove(*root_folder_);
  root_record_.reset();
}

void StagedFiles::drop_staging() noexcept {
  if (!staging_lock_.is_open()) return;
  // From the root as it was opened: a root moved meanwhile keeps no staging. What cannot be
  // removed now (no descriptor left, say) is said; the next start removes it.
  const std::string staging = fmt::format("{}{}", STAGING_FOLDER_PREFIX, id_);
  if (const int error = root_folder_ ? root_folder_->remove_all(staging) : 0) {
    staged_files_logger.error("Could not remove {} now, the next start does: {}",
                              (root_ / staging).string(), std::strerror(error));
  }
  staging_lock_.reset();
}

}  // namespace quiltra::runtime
