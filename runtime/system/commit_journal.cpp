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
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/atomic_file.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& commit_journal_logger = get_logger("runtime.system.commit_journal");

constexpr std::string_view COMMIT_JOURNAL_HEADER = "quiltra-commit-journal 1";

[[noreturn]] void commit_journal_fail(std::string_view what, const fs::path& path) {
  throw OSError(fmt::format("Cannot {} {}: {}", what, path.string(), std::strerror(errno)));
}

bool commit_journal_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Flushes a folder's entries (renames, removals) to disk; failures only cost durability.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

std::vector<std::string> split_fields(const std::string& line) {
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
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      commit_journal_fail("flush the backup of", target);
    }
    ::close(fd);
  }
  if (::rename(part.c_str(), backup.c_str()) != 0) commit_journal_fail("keep a backup of", target);
}

void rename_or_fail(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw OSError(
        fmt::format("Cannot move {} to {}: {}", from.string(), to.string(), std::strerror(errno)));
  }
}

// "{prefix}{pid}-..." names a leftover of process `pid`; 0 when the name is not one.
pid_t leftover_owner(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  const char* digits = name.c_str() + prefix.size();
  char* end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  if (end == digits || *end != '-' || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

bool owner_is_gone(pid_t pid, bool at_start) {
  if (at_start && pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A killed process that nobody reaped (its parent died too, and the container's first process
  // reaps nothing) is a zombie: gone all the same.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat, text);
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() &&
         (text[name_end + 2] == 'Z' || text[name_end + 2] == 'X');
}

void recover_journal(const fs::path& path) {
  try {
    if (!commit_journal_exists(path)) return;
    const FolderLocks locks(CommitJournal::read(path).locks);
    if (!commit_journal_exists(path)) return;  // finished by another process meanwhile
    const CommitJournal journal = CommitJournal::read(path);
    CommitSteps steps(false);
    if (journal.direction == CommitJournal::Direction::FORWARD) {
      commit_journal_logger.warning("Finishing a commit interrupted by a crash: {}", path.string());
      journal.roll_forward(steps);
    } else {
      commit_journal_logger.warning("Finishing a roll-back interrupted by a crash: {}",
                                    path.string());
      if (!journal.roll_back(steps)) return;
    }
    journal.remove(path, steps);
  } catch (const std::exception& error) {
    commit_journal_logger.error("Could not finish the interrupted commit {} (kept to retry): {}",
                                path.string(), error.what());
  }
}

// The journal named inside a staging or backup folder, empty when there is none.
fs::path journal_named_in(const fs::path& folder) {
  std::ifstream file(folder / FOLDER_JOURNAL_NAME, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return fs::path(text.str());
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

void CommitJournal::write(const fs::path& path, CommitSteps& steps) const {
  std::string text = fmt::format("{}\n{}\n", COMMIT_JOURNAL_HEADER,
                                 direction == Direction::FORWARD ? "forward" : "back");
  const auto add = [&](std::string_view kind, const fs::path& value) {
    text += fmt::format("{}\t{}\n", kind, escape_field(value.string()));
  };
  for (const auto& lock : locks) add("lock", lock);
  for (const auto& folder : folders) add("folder", folder);
  for (const auto& file : files) {
    text += fmt::format("file\t{}\t{}\t{}\t{}\n", file.replaces ? 1 : 0,
                        escape_field(file.staged.string()), escape_field(file.target.string()),
                        escape_field(file.backup.string()));
  }
  for (const auto& folder : staging) add("staging", folder);
  for (const auto& folder : backups) add("backup", folder);
  text += "end\n";
  AtomicFileWriter file(path);
  file.write(text);
  steps.next();
  file.commit();
  sync_folder(path.parent_path());
}

CommitJournal CommitJournal::read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ValueError(fmt::format("Cannot read the commit journal {}", path.string()));
  CommitJournal journal;
  std::string line;
  std::getline(file, line);
  if (line != COMMIT_JOURNAL_HEADER) {
    throw ValueError(fmt::format("Not a commit journal: {}", path.string()));
  }
  std::getline(file, line);
  journal.direction = line == "back" ? Direction::BACK : Direction::FORWARD;
  bool ended = false;
  while (std::getline(file, line)) {
    const auto fields = split_fields(line);
    const std::string& kind = fields[0];
    if (kind == "end") {
      ended = true;
    } else if (kind == "file" && fields.size() == 5) {
      journal.files.push_back({fields[2], fields[3], fields[4], fields[1] == "1"});
    } else if (fields.size() == 2 && kind == "lock") {
      journal.locks.emplace_back(fields[1]);
    } else if (fields.size() == 2 && kind == "folder") {
      journal.folders.emplace_back(fields[1]);
    } else if (fields.size() == 2 && kind == "staging") {
      journal.staging.emplace_back(fields[1]);
    } else if (fields.size() == 2 && kind == "backup") {
      journal.backups.emplace_back(fields[1]);
    } else {
      throw ValueError(fmt::format("Unreadable line in the commit journal {}", path.string()));
    }
  }
  if (!ended) throw ValueError(fmt::format("Incomplete commit journal {}", path.string()));
  return journal;
}

void CommitJournal::roll_forward(CommitSteps& steps) const {
  std::error_code error;
  for (const auto& folder : folders) {
    if (fs::is_directory(folder, error)) continue;
    steps.next();
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      commit_journal_fail("create", folder);
  }
  for (const auto& file : files) {
    if (!commit_journal_exists(file.staged)) continue;  // already in place
    if (file.replaces && commit_journal_exists(file.target) &&
        !commit_journal_exists(file.backup)) {
      if (!fs::is_directory(file.backup.parent_path(), error)) {
        steps.next();
        fs::create_directories(file.backup.parent_path());
      }
      steps.next();
      keep_backup(file.target, file.backup);
    }
    steps.next();
    rename_or_fail(file.staged, file.target);
  }
}

bool CommitJournal::roll_back(CommitSteps& steps) const noexcept {
  bool restored = true;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (commit_journal_exists(it->backup)) {
      steps.next();
      if (::rename(it->backup.c_str(), it->target.c_str()) != 0) {
        commit_journal_logger.error("Could not put back {} (its previous version stays in {}): {}",
                                    it->target.string(), it->backup.string(), std::strerror(errno));
        restored = false;
      }
    } else if (!it->replaces && !commit_journal_exists(it->staged) &&
               commit_journal_exists(it->target)) {
      steps.next();
      std::error_code error;
      if (!fs::remove(it->target, error) && error) {
        commit_journal_logger.error("Could not remove the new file {}: {}", it->target.string(),
                                    error.message());
        restored = false;
      }
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::error_code error;
    if (!fs::is_directory(*it, error) || !fs::is_empty(*it, error)) continue;
    steps.next();
    fs::remove(*it, error);
  }
  return restored;
}

void CommitJournal::remove(const fs::path& path, CommitSteps& steps) const noexcept {
  std::set<fs::path> changed;
  for (const auto& file : files) changed.insert(file.target.parent_path());
  for (const auto& folder : changed) sync_folder(folder);
  steps.next();
  std::error_code error;
  fs::remove(path, error);
  sync_folder(path.parent_path());
  for (const auto& folders : {backups, staging}) {
    for (const auto& folder : folders) {
      if (!commit_journal_exists(folder)) continue;
      steps.next();
      fs::remove_all(folder, error);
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
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked == 0) fds_.push_back(std::move(fd));
  }
}

void recover_staged_files(const fs::path& folder, bool at_start) {
  std::vector<fs::path> journals;
  std::vector<fs::path> leftovers;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (const pid_t owner = leftover_owner(name, JOURNAL_FILE_PREFIX);
        owner && owner_is_gone(owner, at_start)) {
      // A journal's temporary file is a journal never written: nothing was renamed.
      (name.ends_with(".tmp") ? leftovers : journals).push_back(it->path());
    }
    for (const auto prefix : {STAGING_FOLDER_PREFIX, BACKUP_FOLDER_PREFIX}) {
      if (const pid_t owner = leftover_owner(name, prefix);
          owner && owner_is_gone(owner, at_start)) {
        leftovers.push_back(it->path());
      }
    }
  }
  for (const auto& journal : journals) recover_journal(journal);
  for (const auto& leftover : leftovers) {
    if (!commit_journal_exists(leftover)) continue;
    if (fs::is_directory(fs::symlink_status(leftover, error))) {
      const fs::path journal = journal_named_in(leftover);
      if (!journal.empty()) recover_journal(journal);
      if (commit_journal_exists(journal) && !journal.empty()) continue;  // kept to retry
    }
    fs::remove_all(leftover, error);
    if (error) {
      commit_journal_logger.warning("Could not remove {}: {}", leftover.string(), error.message());
    }
  }
}

void recover_staged_files_below(const fs::path& root, bool at_start) {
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
  for (const auto& folder : folders) recover_staged_files(folder, at_start);
}

}  // namespace quiltra::runtime
