#include "runtime/system/commit_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <system_error>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/owner_lock.h"
#include "runtime/system/path_inside.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& commit_journal_logger = get_logger("runtime.system.commit_journal");

constexpr std::string_view COMMIT_JOURNAL_HEADER = "quiltra-commit-journal 2";
// A journal lists a commit's files: far below this, which bounds what a damaged one costs.
constexpr std::size_t MAX_JOURNAL_BYTES = 16 << 20;

[[noreturn]] void commit_journal_fail(std::string_view what, const fs::path& path) {
  throw OSError(fmt::format("Cannot {} {}: {}", what, path.string(), std::strerror(errno)));
}

bool commit_journal_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Whether `fd` is still the file at `path` (not replaced or removed meanwhile).
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Flushes a folder's entries (renames, removals, new names) to disk; failures only cost
// durability.
void sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.is_open()) ::fsync(fd.get());
}

// `folder` and every folder below it.
void sync_folder_tree(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;
  sync_folder(folder);
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) sync_folder(it->path());
  }
}

// Paths are kept byte for byte: one field per line, tab separated, with '\\', '\t' and '\n'
// escaped.
std::string escape_field(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A path a journal names: relative, without "." or "..", and not leading out of `root` through
// a link in its folders (the last part itself is renamed or removed, never followed).
fs::path inside(const fs::path& root, const fs::path& resolved_root, const std::string& text) {
  const fs::path path(text);
  bool plain = !text.empty() && path.is_relative();
  for (const auto& part : path) {
    plain = plain && !part.empty() && part != "." && part != "..";
  }
  std::error_code error;
  if (plain) {
    const fs::path folder = fs::weakly_canonical(root / path.parent_path(), error);
    plain = !error && is_inside(folder, resolved_root);
  }
  if (!plain) throw ValueError(fmt::format("names a path outside its folder: {}", text));
  return path;
}

std::string read_bounded(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ValueError(fmt::format("unreadable: {}", std::strerror(errno)));
    if (got == 0) return text;
    if (text.size() + static_cast<std::size_t>(got) > MAX_JOURNAL_BYTES) {
      throw ValueError("larger than any journal");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// A copy of `target` as `backup`, whole or not at all: a hard link where the file system has
// them, else a copy flushed under a temporary name.
void keep_backup(const fs::path& target, const fs::path& backup) {
  if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), 0) == 0) return;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK &&
      errno != EXDEV && errno != ENOSYS) {
    commit_journal_fail("keep a backup of", target);
  }
  fs::path part = backup;
  part += ".part";
  std::error_code error;
  fs::remove(part, error);
  if (fs::is_symlink(fs::symlink_status(target, error))) {
    fs::copy_symlink(target, part);
  } else {
    fs::copy_file(target, part);
    const UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open() || ::fsync(fd.get()) != 0) commit_journal_fail("flush the backup of", target);
  }
  if (::rename(part.c_str(), backup.c_str()) != 0) commit_journal_fail("keep a backup of", target);
}

void rename_or_fail(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw OSError(
        fmt::format("Cannot move {} to {}: {}", from.string(), to.string(), std::strerror(errno)));
  }
}

// A file whose staged copy is gone was put in place before, unless the target still is what it
// replaces (or is missing).
bool already_in_place(const fs::path& root, const CommitJournal::File& file) {
  const fs::path target = root / file.target;
  if (!commit_journal_exists(target)) return false;
  if (!file.replaces) return true;
  const fs::path backup = root / file.backup;
  return commit_journal_exists(backup) && !same_file(target, backup);
}

void recover_journal(const fs::path& folder, const std::string& name) {
  const fs::path path = folder / name;
  UniqueFd lock(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Held by its writer (a live commit) or by another recovery: theirs.
  if (!lock.is_open() || !lock_exclusive(lock.get(), false) || !is_file_at(lock.get(), path)) {
    return;
  }
  CommitJournal journal;
  try {
    journal = CommitJournal::read(lock.get(), folder);
  } catch (const std::exception& error) {
    commit_journal_logger.error("Refusing the commit journal {} (left as it is): {}", path.string(),
                                error.what());
    return;
  }
  const auto locks = FolderLocks::try_lock(journal.locked_folders(folder));
  if (!locks.held()) return;  // a commit into the same folders runs: retried another time
  CommitSteps steps(false);
  try {
    if (journal.direction == CommitJournal::Direction::FORWARD) {
      commit_journal_logger.warning("Finishing a commit interrupted by a crash: {}", path.string());
      try {
        journal.roll_forward(folder, steps);
      } catch (const std::exception& error) {
        commit_journal_logger.error(
            "The interrupted commit {} cannot be finished, the previous files are put back: {}",
            path.string(), error.what());
        journal.direction = CommitJournal::Direction::BACK;
        const UniqueFd rewritten = journal.write(folder, name, steps);
        if (!journal.roll_back(folder, steps)) return;
      }
    } else {
      commit_journal_logger.warning("Finishing a roll-back interrupted by a crash: {}",
                                    path.string());
      if (!journal.roll_back(folder, steps)) return;
    }
    journal.remove(folder, name, steps);
  } catch (const std::exception& error) {
    commit_journal_logger.error("Could not finish the interrupted commit {} (kept to retry): {}",
                                path.string(), error.what());
  }
}

}  // namespace

CommitSteps::CommitSteps(bool killable) {
  if (const char* value = std::getenv("QUILTRA_TEST_KILL_AT_COMMIT_STEP"); value && killable) {
    kill_at_ = std::strtol(value, nullptr, 10);
  }
}

void CommitSteps::next() {
  if (++done_ == kill_at_) ::raise(SIGKILL);
}

UniqueFd CommitJournal::write(const fs::path& root, std::string_view name,
                              CommitSteps& steps) const {
  std::string text = fmt::format("{}\n{}\n", COMMIT_JOURNAL_HEADER,
                                 direction == Direction::FORWARD ? "forward" : "back");
  const auto add = [&](std::string_view kind, const std::string& value) {
    text += fmt::format("{}\t{}\n", kind, escape_field(value));
  };
  for (const auto& folder : folders) add("folder", folder.string());
  for (const auto& file : files) {
    text += fmt::format("file\t{}\t{}\t{}\t{}\n", file.replaces ? 1 : 0,
                        escape_field(file.staged.string()), escape_field(file.target.string()),
                        escape_field(file.backup.string()));
  }
  for (const auto& folder : staging) add("staging", folder);
  for (const auto& folder : backups) add("backup", folder);
  text += "end\n";

  const fs::path path = root / name;
  const fs::path temporary = root / fmt::format("{}.tmp", name);
  UniqueFd fd;
  for (;;) {  // locked before anyone could take it for a leftover
    ::unlink(temporary.c_str());
    fd = UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.is_open()) commit_journal_fail("write the commit journal", temporary);
    lock_exclusive(fd.get(), true);
    if (is_file_at(fd.get(), temporary)) break;
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) commit_journal_fail("write the commit journal", temporary);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd.get()) != 0) commit_journal_fail("flush the commit journal", temporary);
  steps.next();
  rename_or_fail(temporary, path);
  sync_folder(root);
  return fd;
}

CommitJournal CommitJournal::read(int fd, const fs::path& root) {
  std::error_code error;
  const fs::path resolved_root = fs::canonical(root, error);
  if (error) throw ValueError(fmt::format("its folder cannot be resolved: {}", error.message()));
  const std::string text = read_bounded(fd);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2 || lines[0] != COMMIT_JOURNAL_HEADER) {
    throw ValueError("not a commit journal of this version");
  }
  CommitJournal journal;
  if (lines[1] != "forward" && lines[1] != "back") throw ValueError("no direction");
  journal.direction = lines[1] == "back" ? Direction::BACK : Direction::FORWARD;
  const auto one_name = [](const std::string& name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.find('/') != std::string::npos) {
      throw ValueError(fmt::format("names a folder that is not one of its own: {}", name));
    }
    return name;
  };
  bool ended = false;
  std::vector<std::vector<std::string>> file_lines;
  for (std::size_t i = 2; i < lines.size() && !ended; ++i) {
    const auto fields = split_fields(lines[i]);
    const std::string& kind = fields[0];
    if (kind == "end" && fields.size() == 1) {
      ended = true;
    } else if (kind == "file" && fields.size() == 5 && (fields[1] == "0" || fields[1] == "1")) {
      file_lines.push_back(fields);
    } else if (fields.size() == 2 && kind == "folder") {
      journal.folders.push_back(inside(root, resolved_root, fields[1]));
    } else if (fields.size() == 2 && kind == "staging") {
      journal.staging.push_back(one_name(fields[1], STAGING_FOLDER_PREFIX));
    } else if (fields.size() == 2 && kind == "backup") {
      journal.backups.push_back(one_name(fields[1], BACKUP_FOLDER_PREFIX));
    } else {
      throw ValueError("an unreadable line");
    }
  }
  if (!ended) throw ValueError("incomplete");
  // Staged files and backups lie in the commit's own folders.
  const auto within = [](const fs::path& path, std::string_view prefix) {
    if (!path.begin()->string().starts_with(prefix) ||
        std::distance(path.begin(), path.end()) < 2) {
      throw ValueError(fmt::format("names a file outside its folders: {}", path.string()));
    }
  };
  for (const auto& fields : file_lines) {
    File file{inside(root, resolved_root, fields[2]), inside(root, resolved_root, fields[3]),
              inside(root, resolved_root, fields[4]), fields[1] == "1"};
    within(file.staged, STAGING_FOLDER_PREFIX);
    within(file.backup, BACKUP_FOLDER_PREFIX);
    journal.files.push_back(std::move(file));
  }
  return journal;
}

std::vector<fs::path> CommitJournal::locked_folders(const fs::path& root) const {
  std::set<fs::path> locked;
  std::error_code error;
  for (const auto& file : files) {
    fs::path folder = (root / file.target).parent_path();
    while (folder != root && !fs::is_directory(folder, error)) folder = folder.parent_path();
    locked.insert(folder);
  }
  return {locked.begin(), locked.end()};
}

void CommitJournal::roll_forward(const fs::path& root, CommitSteps& steps) const {
  std::error_code error;
  for (const auto& relative : folders) {
    const fs::path folder = root / relative;
    if (fs::is_directory(folder, error)) continue;
    steps.next();
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      commit_journal_fail("create", folder);
    }
  }
  // Every backup first, flushed with its name, then the renames: a lost link or staged name
  // would otherwise leave a mixed set once the rename over its target is on disk.
  std::set<fs::path> backup_folders;
  for (const auto& file : files) {
    const fs::path staged = root / file.staged;
    const fs::path target = root / file.target;
    const fs::path backup = root / file.backup;
    if (!commit_journal_exists(staged)) {
      if (already_in_place(root, file)) continue;
      throw OSError(fmt::format("The staged version of {} is gone", target.string()));
    }
    if (file.replaces && commit_journal_exists(target) && !commit_journal_exists(backup)) {
      if (!fs::is_directory(backup.parent_path(), error)) {
        steps.next();
        fs::create_directories(backup.parent_path());
      }
      steps.next();
      keep_backup(target, backup);
      backup_folders.insert(root / *file.backup.begin());
    }
  }
  for (const auto& folder : backup_folders) sync_folder_tree(folder);
  if (!backup_folders.empty()) sync_folder(root);
  for (const auto& file : files) {
    const fs::path staged = root / file.staged;
    if (!commit_journal_exists(staged)) continue;  // in place
    steps.next();
    rename_or_fail(staged, root / file.target);
  }
}

bool CommitJournal::roll_back(const fs::path& root, CommitSteps& steps) const noexcept {
  bool restored = true;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path target = root / it->target;
    const fs::path backup = root / it->backup;
    if (commit_journal_exists(backup)) {
      steps.next();
      if (::rename(backup.c_str(), target.c_str()) != 0) {
        commit_journal_logger.error("Could not put back {} (its previous version stays in {}): {}",
                                    target.string(), backup.string(), std::strerror(errno));
        restored = false;
      }
    } else if (!it->replaces && !commit_journal_exists(root / it->staged) &&
               commit_journal_exists(target)) {
      steps.next();
      std::error_code error;
      if (!fs::remove(target, error) && error) {
        commit_journal_logger.error("Could not remove the new file {}: {}", target.string(),
                                    error.message());
        restored = false;
      }
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const fs::path folder = root / *it;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error)) || !fs::is_empty(folder, error)) {
      continue;
    }
    steps.next();
    fs::remove(folder, error);
  }
  return restored;
}

void CommitJournal::remove(const fs::path& root, std::string_view name,
                           CommitSteps& steps) const noexcept {
  std::set<fs::path> changed;
  for (const auto& file : files) changed.insert((root / file.target).parent_path());
  for (const auto& folder : changed) sync_folder(folder);
  steps.next();
  std::error_code error;
  fs::remove(root / name, error);
  sync_folder(root);
  for (const auto& names : {backups, staging}) {
    for (const auto& folder : names) {
      if (!commit_journal_exists(root / folder)) continue;
      steps.next();
      fs::remove_all(root / folder, error);
    }
  }
}

FolderLocks::FolderLocks(std::vector<fs::path> folders) {
  std::ranges::sort(folders);
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& folder : folders) {
    // A folder that cannot be locked (gone, unreadable, a file system without locks) is
    // committed into unguarded rather than not at all.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) continue;
    lock_exclusive(fd.get(), true);
    fds_.push_back(std::move(fd));
  }
}

FolderLocks FolderLocks::try_lock(std::vector<fs::path> folders) {
  FolderLocks locks;
  for (const auto& folder : folders) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) continue;
    if (!lock_exclusive(fd.get(), false)) {
      if (errno == EWOULDBLOCK) {
        locks.held_ = false;
        return locks;
      }
      continue;  // a file system without locks
    }
    locks.fds_.push_back(std::move(fd));
  }
  return locks;
}

UniqueFd make_locked_folder(const fs::path& path) {
  for (;;) {
    if (::mkdir(path.c_str(), 0777) != 0) commit_journal_fail("create", path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) commit_journal_fail("open", path);
    lock_exclusive(fd.get(), true);
    // A recovery may have taken it for a leftover before the lock: made again.
    if (is_file_at(fd.get(), path)) return fd;
  }
}

bool remove_abandoned(const fs::path& path, bool folder) {
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
  if (!fd.is_open() || !lock_exclusive(fd.get(), false) || !is_file_at(fd.get(), path)) {
    return false;
  }
  std::error_code error;
  fs::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {  // else its owner's last step
    commit_journal_logger.warning("Could not remove {}: {}", path.string(), error.message());
    return false;
  }
  return true;
}

void recover_staged_files(const fs::path& folder) {
  std::vector<std::string> journals;
  std::vector<std::string> unwritten;                          // journals' temporary files
  std::vector<std::pair<std::string, std::string>> leftovers;  // name, id
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(JOURNAL_FILE_PREFIX)) {
      (name.ends_with(".tmp") ? unwritten : journals).push_back(name);
    }
    for (const auto prefix : {STAGING_FOLDER_PREFIX, BACKUP_FOLDER_PREFIX}) {
      if (name.starts_with(prefix)) leftovers.emplace_back(name, name.substr(prefix.size()));
    }
  }
  for (const auto& journal : journals) recover_journal(folder, journal);
  for (const auto& name : unwritten) remove_abandoned(folder / name, false);
  for (const auto& [name, id] : leftovers) {
    // A journal kept to retry (or one that a live process writes) still needs its folders.
    if (commit_journal_exists(folder / fmt::format("{}{}", JOURNAL_FILE_PREFIX, id))) continue;
    // An older version's leftover may hold the previous files of a commit its (refused) journal
    // names: kept for the user, its pointer never followed.
    if (commit_journal_exists(folder / name / FOLDER_JOURNAL_NAME)) {
      commit_journal_logger.warning("Keeping {}, left by an older version",
                                    (folder / name).string());
      continue;
    }
    remove_abandoned(folder / name, true);
  }
}

void recover_staged_files_below(const fs::path& root) {
  std::vector<fs::path> folders{root};
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(root, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    const bool hidden = it->path().filename().string().starts_with('.');
    if (hidden || it->is_symlink(error)) {
      it.disable_recursion_pending();
    } else if (it->is_directory(error)) {
      folders.push_back(it->path());
    }
  }
  for (const auto& folder : folders) recover_staged_files(folder);
}

}  // namespace quiltra::runtime
