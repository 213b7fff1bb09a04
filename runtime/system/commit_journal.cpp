#include "runtime/system/commit_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& commit_journal_logger = get_logger("runtime.system.commit_journal");

constexpr std::string_view COMMIT_JOURNAL_HEADER = "quiltra-commit-journal 3";
// Read too: the same without folder identities, found by their paths.
constexpr std::string_view PATHS_ONLY_JOURNAL_HEADER = "quiltra-commit-journal 2";
// A journal lists a commit's files: far below this, which bounds what a damaged one costs.
constexpr std::size_t MAX_JOURNAL_BYTES = 16 << 20;
// A folder a journal names is looked for this deep below the root (a take in the recordings
// folder of a base folder), among at most this many entries.
constexpr int PLACE_SEARCH_DEPTH = 2;
constexpr std::size_t PLACE_SEARCH_ENTRIES = 100000;
// Refusals named in the one line that logs them.
constexpr std::size_t REFUSALS_NAMED = 5;

[[noreturn]] void fail_at(std::string_view what, const ConfinedFolder& root, const fs::path& path,
                          int error) {
  throw OSError(
      fmt::format("Cannot {} {}: {}", what, (root.path() / path).string(), std::strerror(error)));
}

void fail_if(int error, std::string_view what, const ConfinedFolder& root, const fs::path& path) {
  if (error != 0) fail_at(what, root, path, error);
}

bool same_entry(const ConfinedFolder& root, const fs::path& a, const fs::path& b) {
  const auto first = root.status(a);
  const auto second = root.status(b);
  return first && second && first->st_dev == second->st_dev && first->st_ino == second->st_ino;
}

// Whether `fd` is still the entry `name` in the root (not replaced or removed meanwhile).
bool is_entry(int fd, const ConfinedFolder& root, const fs::path& name) {
  struct stat opened {};
  const auto named = root.status(name);
  return ::fstat(fd, &opened) == 0 && named && opened.st_dev == named->st_dev &&
         opened.st_ino == named->st_ino;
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

// A path a journal names: relative and without "." or ".." (links are met, and refused, at each
// step).
fs::path plain_path(const std::string& text) {
  const fs::path path(text);
  bool plain = !text.empty() && path.is_relative();
  for (const auto& part : path) plain = plain && !part.empty() && part != "." && part != "..";
  if (!plain) throw ValueError(fmt::format("names a path outside its folder: {}", text));
  return path;
}

std::string identity_fields(const FolderIdentity& identity) {
  return fmt::format("{}\t{}\t{}.{}", identity.device, identity.inode, identity.birth.tv_sec,
                     identity.birth.tv_nsec);
}

FolderIdentity parse_identity(const std::string& device, const std::string& inode,
                              const std::string& birth) {
  try {
    FolderIdentity identity;
    std::size_t used = 0;
    identity.device = std::stoull(device, &used);
    if (used != device.size()) throw ValueError("");
    identity.inode = std::stoull(inode, &used);
    if (used != inode.size()) throw ValueError("");
    const auto dot = birth.find('.');
    if (dot == std::string::npos) throw ValueError("");
    identity.birth.tv_sec = std::stoll(birth.substr(0, dot));
    identity.birth.tv_nsec = std::stol(birth.substr(dot + 1));
    return identity;
  } catch (const std::exception&) {
    throw ValueError("an unreadable folder identity");
  }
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

// Copies `from` into `to`, its holes left holes.
void copy_keeping_holes(int from, int to, off_t size) {
  std::vector<char> buffer(1 << 16);
  for (off_t data = 0; data < size;) {
    data = ::lseek(from, data, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    const off_t hole = ::lseek(from, data, SEEK_HOLE);
    for (off_t at = data; at < hole;) {
      const ssize_t got =
          ::pread(from, buffer.data(), std::min<off_t>(buffer.size(), hole - at), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw OSError(fmt::format("read failed: {}", std::strerror(errno)));
      for (ssize_t done = 0; done < got;) {
        const ssize_t wrote = ::pwrite(to, buffer.data() + done, got - done, at + done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) throw OSError(fmt::format("write failed: {}", std::strerror(errno)));
        done += wrote;
      }
      at += got;
    }
    data = hole;
  }
  if (::ftruncate(to, size) != 0) throw OSError(fmt::format("{}", std::strerror(errno)));
}

// A copy of the regular file `target` as `backup`, whole or not at all: a hard link where the
// file system has them, else a copy flushed under a temporary name.
void keep_backup(const ConfinedFolder& root, const fs::path& target, const fs::path& backup) {
  const int linked = root.link(target, backup);
  if (linked == 0) return;
  if (linked != EPERM && linked != ENOTSUP && linked != EOPNOTSUPP && linked != EMLINK &&
      linked != EXDEV && linked != ENOSYS) {
    fail_at("keep a backup of", root, target, linked);
  }
  fs::path part = backup;
  part += ".part";
  root.unlink(part);
  const UniqueFd from = root.open(target, O_RDONLY);
  struct stat status {};
  if (!from.is_open() || ::fstat(from.get(), &status) != 0) {
    fail_at("keep a backup of", root, target, errno);
  }
  struct statvfs space {};
  if (::fstatvfs(root.fd(), &space) == 0 &&
      static_cast<unsigned long long>(space.f_bavail) * space.f_frsize <
          static_cast<unsigned long long>(status.st_blocks) * 512) {
    fail_at("keep a backup of", root, target, ENOSPC);
  }
  const UniqueFd to = root.open(part, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!to.is_open()) fail_at("keep a backup of", root, target, errno);
  copy_keeping_holes(from.get(), to.get(), status.st_size);
  if (::fsync(to.get()) != 0) fail_at("flush the backup of", root, target, errno);
  fail_if(root.rename(part, backup), "keep a backup of", root, target);
}

// A file whose staged copy is gone was put in place before, unless the target still is what it
// replaces (or is missing).
bool already_in_place(const ConfinedFolder& root, const CommitJournal::File& file) {
  if (!root.exists(file.target)) return false;
  if (!file.replaces) return true;
  return root.exists(file.backup) && !same_entry(root, file.target, file.backup);
}

// `path` with its leading `from` replaced by `to`, when it starts with it.
bool move_prefix(fs::path& path, const fs::path& from, const fs::path& to) {
  auto part = path.begin();
  for (const auto& prefix_part : from) {
    if (part == path.end() || *part != prefix_part) return false;
    ++part;
  }
  fs::path moved = to;
  for (; part != path.end(); ++part) moved /= *part;
  path = std::move(moved);
  return true;
}

// Where below the root (not in hidden folders, links not entered) the folder `wanted` now is.
std::optional<fs::path> find_folder(const ConfinedFolder& root, const FolderIdentity& wanted) {
  std::deque<std::pair<fs::path, int>> folders{{fs::path(), 0}};  // breadth first
  std::size_t entries = 0;
  while (!folders.empty()) {
    auto [folder, depth] = std::move(folders.front());
    folders.pop_front();
    const UniqueFd fd =
        folder.empty()
            ? UniqueFd(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC))
            : root.open(folder, O_RDONLY | O_DIRECTORY);
    DIR* dir = fd.is_open() ? ::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir)) {
      if (++entries > PLACE_SEARCH_ENTRIES) break;
      if (entry->d_name[0] == '.' || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
        continue;
      }
      const auto identity = identity_at(fd.get(), entry->d_name);
      if (!identity) continue;
      if (*identity == wanted) {
        ::closedir(dir);
        return folder / entry->d_name;
      }
      if (depth + 1 < PLACE_SEARCH_DEPTH) folders.emplace_back(folder / entry->d_name, depth + 1);
    }
    ::closedir(dir);
  }
  return std::nullopt;
}

// Refuses a journal whose paths lead through a link, whose staged or backup entries are not
// regular files or whose folder entries are not folders: none of its steps is taken.
void check_entries_of(const ConfinedFolder& root, const CommitJournal& journal) {
  const auto plain_way = [&](const fs::path& path) {
    fs::path folder;
    for (const auto& part : path.parent_path()) {
      folder /= part;
      const auto status = root.status(folder);
      if (!status) return;  // missing from here on
      if (S_ISLNK(status->st_mode)) {
        throw ValueError(fmt::format("names {} through the link {}", path.string(), folder.string()));
      }
    }
  };
  const auto regular_or_missing = [&](const fs::path& path) {
    plain_way(path);
    const auto status = root.status(path);
    if (status && !S_ISREG(status->st_mode)) {
      throw ValueError(fmt::format("{} is not a regular file", path.string()));
    }
  };
  for (const auto& folder : journal.folders) {
    plain_way(folder);
    const auto status = root.status(folder);
    if (status && !S_ISDIR(status->st_mode)) {
      throw ValueError(fmt::format("{} is not a folder", folder.string()));
    }
  }
  for (const auto& file : journal.files) {
    regular_or_missing(file.staged);
    regular_or_missing(file.backup);
    plain_way(file.target);
  }
}

void recover_journal(const ConfinedFolder& folder, const std::string& name,
                     RecoveryRefusals& refusals) {
  const fs::path path = folder.path() / name;
  UniqueFd lock = folder.open(name, O_RDONLY);
  struct stat status {};
  if (!lock.is_open() || ::fstat(lock.get(), &status) != 0) {
    if (errno != ENOENT) {
      refusals.add(path, errno == ELOOP ? "it is a link" : std::strerror(errno));
    }
    return;
  }
  if (!S_ISREG(status.st_mode)) return refusals.add(path, "it is not a regular file");
  // Held by its writer (a live commit) or by another recovery: theirs.
  if (!lock_exclusive(lock.get(), false) || !is_entry(lock.get(), folder, name)) return;
  CommitJournal journal;
  std::optional<FolderLocks> locks;
  try {
    journal = CommitJournal::read(lock.get());
    journal.locate(folder);
    locks.emplace(folder, journal.locked_folders(folder), false);
    if (!locks->held()) return;  // a commit into the same folders runs: retried another time
    journal.check_entries(folder);
  } catch (const std::exception& error) {
    return refusals.add(path, error.what());
  }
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

// Removes the abandoned entry `name` of `folder` (see remove_abandoned); what is not of the kind
// expected is refused.
bool remove_abandoned_in(const ConfinedFolder& folder, const fs::path& name, bool is_folder,
                         RecoveryRefusals* refusals) {
  const UniqueFd fd = folder.open(name, O_RDONLY | (is_folder ? O_DIRECTORY : 0));
  struct stat status {};
  if (!fd.is_open() || ::fstat(fd.get(), &status) != 0) {
    if (errno != ENOENT && refusals) {
      refusals->add(folder.path() / name, errno == ELOOP ? "it is a link" : std::strerror(errno));
    }
    return false;
  }
  if (!is_folder && !S_ISREG(status.st_mode)) {
    if (refusals) refusals->add(folder.path() / name, "it is not a regular file");
    return false;
  }
  if (!lock_exclusive(fd.get(), false) || !is_entry(fd.get(), folder, name)) return false;
  // A removal that finds it gone was its owner's last step.
  if (const int error = folder.remove_all(name)) {
    commit_journal_logger.warning("Could not remove {}: {}", (folder.path() / name).string(),
                                  std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace

bool FolderIdentity::operator==(const FolderIdentity& other) const {
  const bool births_known = (birth.tv_sec != 0 || birth.tv_nsec != 0) &&
                            (other.birth.tv_sec != 0 || other.birth.tv_nsec != 0);
  return device == other.device && inode == other.inode &&
         (!births_known ||
          (birth.tv_sec == other.birth.tv_sec && birth.tv_nsec == other.birth.tv_nsec));
}

std::optional<FolderIdentity> identity_at(int at, const char* name) {
  struct statx status {};
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) !=
      0) {
    return std::nullopt;
  }
  FolderIdentity identity;
  identity.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
  identity.inode = status.stx_ino;
  if (status.stx_mask & STATX_BTIME) {
    identity.birth.tv_sec = status.stx_btime.tv_sec;
    identity.birth.tv_nsec = status.stx_btime.tv_nsec;
  }
  return identity;
}

CommitSteps::CommitSteps(bool killable) {
  if (!killable) return;
  if (const char* value = std::getenv("QUILTRA_TEST_KILL_AT_COMMIT_STEP")) {
    kill_at_ = std::strtol(value, nullptr, 10);
  }
  if (const char* value = std::getenv("QUILTRA_TEST_COMMIT_STEP_DELAY_MS")) {
    delay_ms_ = std::strtol(value, nullptr, 10);
  }
}

void CommitSteps::next() {
  if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  if (++done_ == kill_at_) ::raise(SIGKILL);
}

void CommitJournal::note_places(const ConfinedFolder& root_folder) {
  root = identity_at(root_folder.fd(), "");
  std::map<fs::path, FolderIdentity> found;  // parents sort first
  for (const auto& file : files) {
    fs::path folder;
    for (const auto& part : file.target.parent_path()) {
      folder /= part;
      if (found.contains(folder)) continue;
      if (!root_folder.is_folder(folder)) break;  // made by the commit
      const UniqueFd holder = root_folder.folder_holding(folder);
      const auto identity = identity_at(holder.get(), folder.filename().c_str());
      if (!identity) break;
      found.emplace(folder, *identity);
    }
  }
  places.clear();
  for (const auto& [folder, identity] : found) places.push_back({folder, identity});
}

UniqueFd CommitJournal::write(const ConfinedFolder& root_folder, std::string_view name,
                              CommitSteps& steps) const {
  std::string text = fmt::format("{}\n{}\n", COMMIT_JOURNAL_HEADER,
                                 direction == Direction::FORWARD ? "forward" : "back");
  const auto add = [&](std::string_view kind, const std::string& value) {
    text += fmt::format("{}\t{}\n", kind, escape_field(value));
  };
  if (root) text += fmt::format("root\t{}\n", identity_fields(*root));
  for (const auto& place : places) {
    text += fmt::format("place\t{}\t{}\n", identity_fields(place.identity),
                        escape_field(place.path.string()));
  }
  for (const auto& folder : folders) add("folder", folder.string());
  for (const auto& file : files) {
    text += fmt::format("file\t{}\t{}\t{}\t{}\n", file.replaces ? 1 : 0,
                        escape_field(file.staged.string()), escape_field(file.target.string()),
                        escape_field(file.backup.string()));
  }
  for (const auto& folder : staging) add("staging", folder);
  for (const auto& folder : backups) add("backup", folder);
  text += "end\n";

  const fs::path path(name);
  const fs::path temporary(fmt::format("{}.tmp", name));
  UniqueFd fd;
  for (;;) {  // locked before anyone could take it for a leftover
    root_folder.unlink(temporary);
    fd = root_folder.open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd.is_open()) fail_at("write the commit journal", root_folder, temporary, errno);
    lock_exclusive(fd.get(), true);
    if (is_entry(fd.get(), root_folder, temporary)) break;
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) fail_at("write the commit journal", root_folder, temporary, errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd.get()) != 0) fail_at("flush the commit journal", root_folder, temporary, errno);
  steps.next();
  fail_if(root_folder.rename(temporary, path), "write the commit journal", root_folder, path);
  root_folder.sync_folder({});
  return fd;
}

CommitJournal CommitJournal::read(int fd) {
  const std::string text = read_bounded(fd);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2 ||
      (lines[0] != COMMIT_JOURNAL_HEADER && lines[0] != PATHS_ONLY_JOURNAL_HEADER)) {
    throw ValueError("not a commit journal of this version");
  }
  const bool identities = lines[0] == COMMIT_JOURNAL_HEADER;
  CommitJournal journal;
  if (lines[1] != "forward" && lines[1] != "back") throw ValueError("no direction");
  journal.direction = lines[1] == "back" ? Direction::BACK : Direction::FORWARD;
  const auto one_name = [](const std::string& name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.find('/') != std::string::npos) {
      throw ValueError(fmt::format("names a folder that is not one of its own: {}", name));
    }
    return name;
  };
  // Staged files and backups lie in the commit's own folders.
  const auto within = [](const std::string& text, std::string_view prefix) {
    fs::path path = plain_path(text);
    if (!path.begin()->string().starts_with(prefix) ||
        std::distance(path.begin(), path.end()) < 2) {
      throw ValueError(fmt::format("names a file outside its folders: {}", text));
    }
    return path;
  };
  bool ended = false;
  for (std::size_t i = 2; i < lines.size() && !ended; ++i) {
    const auto fields = split_fields(lines[i]);
    const std::string& kind = fields[0];
    if (kind == "end" && fields.size() == 1) {
      ended = true;
    } else if (kind == "file" && fields.size() == 5 && (fields[1] == "0" || fields[1] == "1")) {
      journal.files.push_back({within(fields[2], STAGING_FOLDER_PREFIX), plain_path(fields[3]),
                               within(fields[4], BACKUP_FOLDER_PREFIX), fields[1] == "1"});
    } else if (fields.size() == 2 && kind == "folder") {
      journal.folders.push_back(plain_path(fields[1]));
    } else if (fields.size() == 2 && kind == "staging") {
      journal.staging.push_back(one_name(fields[1], STAGING_FOLDER_PREFIX));
    } else if (fields.size() == 2 && kind == "backup") {
      journal.backups.push_back(one_name(fields[1], BACKUP_FOLDER_PREFIX));
    } else if (identities && fields.size() == 4 && kind == "root" && !journal.root) {
      journal.root = parse_identity(fields[1], fields[2], fields[3]);
    } else if (identities && fields.size() == 5 && kind == "place") {
      journal.places.push_back(
          {plain_path(fields[4]), parse_identity(fields[1], fields[2], fields[3])});
    } else {
      throw ValueError("an unreadable line");
    }
  }
  if (!ended) throw ValueError("incomplete");
  if (identities && !journal.root) throw ValueError("no identity of its folder");
  std::ranges::sort(journal.places, {}, &Place::path);  // parents first
  return journal;
}

void CommitJournal::locate(const ConfinedFolder& root_folder) {
  // A copy, or a move to another file system, has new identities throughout: found by paths.
  if (!root || identity_at(root_folder.fd(), "") != root) return;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const fs::path was = places[i].path;
    const UniqueFd holder = root_folder.folder_holding(was);
    const auto now =
        holder.is_open() ? identity_at(holder.get(), was.filename().c_str()) : std::nullopt;
    if (now == places[i].identity && root_folder.is_folder(was)) continue;
    const auto found = find_folder(root_folder, places[i].identity);
    if (!found) {
      throw ValueError(fmt::format("the folder {} it names was removed or moved out of {}",
                                   was.string(), root_folder.path().string()));
    }
    commit_journal_logger.warning("{} was moved to {} after a crash: its commit is completed there",
                                  (root_folder.path() / was).string(),
                                  (root_folder.path() / *found).string());
    for (auto& place : places) move_prefix(place.path, was, *found);
    for (auto& folder : folders) move_prefix(folder, was, *found);
    for (auto& file : files) move_prefix(file.target, was, *found);
  }
}

void CommitJournal::check_entries(const ConfinedFolder& root_folder) const {
  check_entries_of(root_folder, *this);
}

std::vector<fs::path> CommitJournal::locked_folders(const ConfinedFolder& root_folder) const {
  std::set<fs::path> locked;
  for (const auto& file : files) {
    fs::path folder = file.target.parent_path();
    while (!folder.empty() && !root_folder.is_folder(folder)) folder = folder.parent_path();
    locked.insert(folder);
  }
  return {locked.begin(), locked.end()};
}

void CommitJournal::roll_forward(const ConfinedFolder& root_folder, CommitSteps& steps) const {
  for (const auto& folder : folders) {
    if (root_folder.is_folder(folder)) continue;
    steps.next();
    const int error = root_folder.make_folder(folder);
    if (error != EEXIST) fail_if(error, "create", root_folder, folder);
  }
  // Every backup first, flushed with its name, then the renames: a lost link or staged name
  // would otherwise leave a mixed set once the rename over its target is on disk.
  std::set<fs::path> backup_folders;
  for (const auto& file : files) {
    if (!root_folder.exists(file.staged)) {
      if (already_in_place(root_folder, file)) continue;
      throw OSError(fmt::format("The staged version of {} is gone",
                                (root_folder.path() / file.target).string()));
    }
    const auto target = root_folder.status(file.target);
    if (!file.replaces || !target || root_folder.exists(file.backup)) continue;
    if (!S_ISREG(target->st_mode)) {
      throw OSError(fmt::format("{} is not a regular file",
                                (root_folder.path() / file.target).string()));
    }
    if (!root_folder.is_folder(file.backup.parent_path())) {
      steps.next();
      fail_if(root_folder.make_folders(file.backup.parent_path()), "create", root_folder,
              file.backup.parent_path());
    }
    steps.next();
    keep_backup(root_folder, file.target, file.backup);
    for (fs::path folder = file.backup.parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      backup_folders.insert(folder);
    }
  }
  for (const auto& folder : backup_folders) root_folder.sync_folder(folder);
  if (!backup_folders.empty()) root_folder.sync_folder({});
  for (const auto& file : files) {
    if (!root_folder.exists(file.staged)) continue;  // in place
    steps.next();
    if (const int error = root_folder.rename(file.staged, file.target)) {
      throw OSError(fmt::format("Cannot move {} to {}: {}",
                                (root_folder.path() / file.staged).string(),
                                (root_folder.path() / file.target).string(), std::strerror(error)));
    }
  }
}

bool CommitJournal::roll_back(const ConfinedFolder& root_folder, CommitSteps& steps) const noexcept {
  bool restored = true;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path target = root_folder.path() / it->target;
    if (root_folder.exists(it->backup)) {
      steps.next();
      if (const int error = root_folder.rename(it->backup, it->target)) {
        commit_journal_logger.error("Could not put back {} (its previous version stays in {}): {}",
                                    target.string(), (root_folder.path() / it->backup).string(),
                                    std::strerror(error));
        restored = false;
      }
    } else if (!it->replaces && !root_folder.exists(it->staged) &&
               root_folder.exists(it->target)) {
      steps.next();
      if (const int error = root_folder.unlink(it->target); error && error != ENOENT) {
        commit_journal_logger.error("Could not remove the new file {}: {}", target.string(),
                                    std::strerror(error));
        restored = false;
      }
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!root_folder.is_folder(*it)) continue;
    steps.next();
    root_folder.remove_folder(*it);  // when empty: the user's files stay
  }
  return restored;
}

void CommitJournal::remove(const ConfinedFolder& root_folder, std::string_view name,
                           CommitSteps& steps) const noexcept {
  std::set<fs::path> changed;
  for (const auto& file : files) changed.insert(file.target.parent_path());
  for (const auto& folder : changed) root_folder.sync_folder(folder);
  steps.next();
  root_folder.unlink(fs::path(name));
  root_folder.sync_folder({});
  for (const auto& names : {backups, staging}) {
    for (const auto& folder : names) {
      if (!root_folder.exists(folder)) continue;
      steps.next();
      root_folder.remove_all(folder);
    }
  }
}

FolderLocks::FolderLocks(const ConfinedFolder& root_folder, std::vector<fs::path> folders,
                         bool wait) {
  // One order for every process, whatever root it commits in.
  std::vector<fs::path> paths;
  for (const auto& folder : folders) paths.push_back(root_folder.path() / folder);
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (const auto& path : paths) {
    const fs::path folder = path.lexically_relative(root_folder.path());
    UniqueFd fd = folder == "."
                      ? UniqueFd(::openat(root_folder.fd(), ".",
                                          O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC))
                      : root_folder.open(folder, O_RDONLY | O_DIRECTORY);
    if (!fd.is_open()) continue;
    if (!lock_exclusive(fd.get(), wait)) {
      if (errno == EWOULDBLOCK) {
        held_ = false;
        fds_.clear();
        return;
      }
      continue;  // a file system without locks
    }
    fds_.push_back(std::move(fd));
  }
}

UniqueFd make_locked_folder(const fs::path& path) {
  for (;;) {
    if (::mkdir(path.c_str(), 0777) != 0) {
      throw OSError(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) {
      throw OSError(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
    }
    lock_exclusive(fd.get(), true);
    // A recovery may have taken it for a leftover before the lock: made again.
    if (is_file_at(fd.get(), path)) return fd;
  }
}

bool remove_abandoned(const fs::path& path, bool folder) {
  try {
    return remove_abandoned_in(ConfinedFolder(path.parent_path()), path.filename(), folder,
                               nullptr);
  } catch (const OSError&) {
    return false;  // its folder is gone
  }
}

void RecoveryRefusals::add(const fs::path& path, std::string_view why) {
  ++count_;
  if (first_.size() < REFUSALS_NAMED) first_.push_back(fmt::format("{} ({})", path.string(), why));
}

void RecoveryRefusals::log() const {
  if (count_ == 0) return;
  commit_journal_logger.error("Refused {} interrupted commit entr{} (left as they are): {}{}",
                              count_, count_ == 1 ? "y" : "ies", fmt::join(first_, "; "),
                              count_ > first_.size() ? "; and more" : "");
}

void recover_staged_files(const fs::path& folder, RecoveryRefusals& refusals) {
  std::optional<ConfinedFolder> root;
  try {
    root.emplace(folder);
  } catch (const OSError&) {
    return;  // no folder, nothing to recover
  }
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
  for (const auto& journal : journals) recover_journal(*root, journal, refusals);
  for (const auto& name : unwritten) remove_abandoned_in(*root, name, false, &refusals);
  for (const auto& [name, id] : leftovers) {
    // A journal kept to retry (or one that a live process writes) still needs its folders.
    if (root->exists(fmt::format("{}{}", JOURNAL_FILE_PREFIX, id))) continue;
    // An older version's leftover may hold the previous files of a commit its (refused) journal
    // names: kept for the user, its pointer never followed.
    if (root->exists(fs::path(name) / FOLDER_JOURNAL_NAME)) {
      refusals.add(folder / name, "left by an older version");
      continue;
    }
    remove_abandoned_in(*root, name, true, &refusals);
  }
}

void recover_staged_files_below(const fs::path& root, RecoveryRefusals& refusals) {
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
  for (const auto& folder : folders) recover_staged_files(folder, refusals);
}

void recover_staged_files(const fs::path& folder) {
  RecoveryRefusals refusals;
  recover_staged_files(folder, refusals);
  refusals.log();
}

void recover_staged_files_below(const fs::path& root) {
  RecoveryRefusals refusals;
  recover_staged_files_below(root, refusals);
  refusals.log();
}

}  // namespace quiltra::runtime
