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
#include <fstream>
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

// A folder a journal names is looked for below the root, among at most this many entries (one
// reading for all the journals of the root).
constexpr std::size_t PLACE_SEARCH_ENTRIES = 100000;

void fail_if(int error, std::string_view what, const ConfinedFolder& root, const fs::path& path) {
  if (error != 0) root.fail(what, path, error);
}

bool same_entry(const ConfinedFolder& root, const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return root.presence(a, &first) == Presence::PRESENT &&
         root.presence(b, &second) == Presence::PRESENT && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Whether `path` is there; an OSError when that cannot be told (the step it decides is not taken).
bool present(const ConfinedFolder& root, const fs::path& path, struct stat* status = nullptr) {
  const Presence found = root.presence(path, status);
  if (found == Presence::UNKNOWN) root.fail("look at", path, errno);
  return found == Presence::PRESENT;
}

// Whether the regular files `a` and `b` hold the same bytes (read whole when their sizes agree).
bool same_bytes(const ConfinedFolder& root, const fs::path& a, const fs::path& b) {
  const UniqueFd first = root.open(a, O_RDONLY);
  const UniqueFd second = root.open(b, O_RDONLY);
  struct stat first_status {};
  struct stat second_status {};
  if (!first.is_open() || !second.is_open() || ::fstat(first.get(), &first_status) != 0 ||
      ::fstat(second.get(), &second_status) != 0 || !S_ISREG(first_status.st_mode) ||
      !S_ISREG(second_status.st_mode) || first_status.st_size != second_status.st_size) {
    return false;
  }
  std::vector<char> one(1 << 16);
  std::vector<char> other(one.size());
  for (off_t at = 0; at < first_status.st_size;) {
    const ssize_t got = ::pread(first.get(), one.data(), one.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t more = ::pread(second.get(), other.data() + done, got - done, at + done);
      if (more < 0 && errno == EINTR) continue;
      if (more <= 0) return false;
      done += more;
    }
    if (std::memcmp(one.data(), other.data(), static_cast<std::size_t>(got)) != 0) return false;
    at += got;
  }
  return true;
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

// A copy of the regular file `name` in the folder `target_folder` (the target `target`) as
// `backup`, whole or not at all: a hard link where the file system has them, else a copy flushed
// under a temporary name.
void keep_backup(const ConfinedFolder& root, int target_folder, const char* name,
                 const fs::path& target, const fs::path& backup) {
  const UniqueFd backup_folder = root.folder_holding(backup);
  if (!backup_folder.is_open()) root.fail("keep a backup of", target, errno);
  const int linked =
      ::linkat(target_folder, name, backup_folder.get(), backup.filename().c_str(), 0) == 0 ? 0
                                                                                            : errno;
  if (linked == 0) return;
  if (linked != EPERM && linked != ENOTSUP && linked != EOPNOTSUPP && linked != EMLINK &&
      linked != EXDEV && linked != ENOSYS) {
    root.fail("keep a backup of", target, linked);
  }
  fs::path part = backup;
  part += ".part";
  root.unlink(part);
  const UniqueFd from(
      ::openat(target_folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!from.is_open() || ::fstat(from.get(), &status) != 0) {
    root.fail("keep a backup of", target, errno);
  }
  struct statvfs space {};
  if (::fstatvfs(root.fd(), &space) == 0 &&
      static_cast<unsigned long long>(space.f_bavail) * space.f_frsize <
          static_cast<unsigned long long>(status.st_blocks) * 512) {
    root.fail("keep a backup of", target, ENOSPC);
  }
  const UniqueFd to = root.open(part, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!to.is_open()) root.fail("keep a backup of", target, errno);
  copy_keeping_holes(from.get(), to.get(), status.st_size);
  if (::fsync(to.get()) != 0) root.fail("flush the backup of", target, errno);
  fail_if(root.rename(part, backup), "keep a backup of", root, target);
}

// A file whose staged copy is gone was put in place before, unless the target still is what it
// replaces (or is missing).
bool already_in_place(const ConfinedFolder& root, const CommitJournal::File& file) {
  if (!present(root, file.target)) return false;
  if (!file.replaces) return true;
  return present(root, file.backup) && !same_entry(root, file.target, file.backup);
}

// Whether `path` is `folder` or lies below it (both relative to the root).
bool within(const fs::path& path, const fs::path& folder) {
  auto part = path.begin();
  for (const auto& wanted : folder) {
    if (part == path.end() || *part != wanted) return false;
    ++part;
  }
  return true;
}

// The journal's paths, each with the folders (places) below the root that were moved since the
// journal was written replaced by where they are now: the deepest moved place a path lies in
// decides (its new path includes its moved parents).
void move_paths(std::vector<fs::path*> paths, const std::map<fs::path, fs::path>& moved) {
  std::size_t deepest = 0;
  for (const auto& [was, now] : moved) {
    deepest = std::max<std::size_t>(deepest, std::distance(was.begin(), was.end()));
  }
  for (fs::path* path : paths) {
    fs::path prefix;
    std::size_t depth = 0;
    const fs::path* replacement = nullptr;
    auto rest = path->begin();
    for (auto part = path->begin(); part != path->end() && depth < deepest; ++part, ++depth) {
      prefix /= *part;
      if (const auto found = moved.find(prefix); found != moved.end()) {
        replacement = &found->second;
        rest = std::next(part);
      }
    }
    if (!replacement) continue;
    fs::path now = *replacement;
    for (; rest != path->end(); ++rest) now /= *rest;
    *path = std::move(now);
  }
}

// Throws when a folder on the way to `path` is a link; a missing one ends the way quietly (the
// step there fails). One descriptor step per folder.
void check_way(const ConfinedFolder& root, const fs::path& path) {
  UniqueFd folder(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  fs::path walked;
  for (const auto& part : path.parent_path()) {
    walked /= part;
    struct stat status {};
    if (::fstatat(folder.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(status.st_mode)) {
      throw ValueError(fmt::format("names {} through the link {}", path.string(), walked.string()));
    }
    folder = UniqueFd(::openat(folder.get(), part.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.is_open()) return;
  }
}

// The deepest folder on the way to `path` that exists (empty: the root), in one walk.
fs::path deepest_existing_folder(const ConfinedFolder& root, const fs::path& path) {
  UniqueFd folder(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  fs::path walked;
  for (const auto& part : path.parent_path()) {
    folder = UniqueFd(::openat(folder.get(), part.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.is_open()) break;
    walked /= part;
  }
  return walked;
}

// Refuses a journal whose paths lead through a link, whose staged or backup entries are not
// regular files, whose folder entries are not folders or not folders its files go into: none of
// its steps is taken.
void check_entries_of(const ConfinedFolder& root, const CommitJournal& journal) {
  // One that cannot be looked at is refused too, and looked at again at the next start.
  const auto entry = [&](const fs::path& path, struct stat& status) {
    const Presence found = root.presence(path, &status);
    if (found == Presence::UNKNOWN) {
      throw ValueError(
          fmt::format("{} cannot be looked at: {}", path.string(), std::strerror(errno)));
    }
    return found == Presence::PRESENT;
  };
  const auto regular_or_missing = [&](const fs::path& path) {
    check_way(root, path);
    struct stat status {};
    if (entry(path, status) && !S_ISREG(status.st_mode)) {
      throw ValueError(fmt::format("{} is not a regular file", path.string()));
    }
  };
  for (const auto& file : journal.files) {
    regular_or_missing(file.staged);
    regular_or_missing(file.backup);
    check_way(root, file.target);
  }
  // A commit makes only the folders its files go into.
  std::vector<std::string> targets;
  for (const auto& file : journal.files) targets.push_back(file.target.string());
  std::ranges::sort(targets);
  for (const auto& folder : journal.folders) {
    const std::string inside = folder.string() + "/";
    const auto first = std::ranges::lower_bound(targets, inside);
    if (first == targets.end() || !first->starts_with(inside)) {
      throw ValueError(fmt::format("{} is not a folder of its files", folder.string()));
    }
  }
  for (const auto& folder : journal.folders) {
    check_way(root, folder);
    struct stat status {};
    if (entry(folder, status) && !S_ISDIR(status.st_mode)) {
      throw ValueError(fmt::format("{} is not a folder", folder.string()));
    }
  }
}

// The folder holding `path`'s last part, reached by descriptor from the root. With `places` (the
// root is the journal's own), every folder on the way that the journal recorded must still be that
// folder: a step then acts in it whatever is renamed meanwhile, and never in another folder that
// has taken its name (closed, errno ESTALE).
UniqueFd place_holding(const ConfinedFolder& root, const fs::path& path,
                       const std::vector<CommitJournal::Place>* places) {
  if (!places) return root.folder_holding(path);
  UniqueFd folder(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  fs::path walked;
  for (const auto& part : path.parent_path()) {
    folder = UniqueFd(::openat(folder.get(), part.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.is_open()) return folder;
    walked /= part;
    const auto place = std::ranges::find(*places, walked, &CommitJournal::Place::path);
    if (place != places->end() && identity_at(folder.get(), "") != place->identity) {
      errno = ESTALE;
      return UniqueFd();
    }
  }
  return folder;
}

// The errno of renaming `from` (below the root) over `to` in the folder `to_folder`.
int rename_into(const ConfinedFolder& root, const fs::path& from, int to_folder,
                const fs::path& to) {
  const UniqueFd from_folder = root.folder_holding(from);
  if (!from_folder.is_open()) return errno;
  return ::renameat(from_folder.get(), from.filename().c_str(), to_folder, to.filename().c_str()) ==
                 0
             ? 0
             : errno;
}

// Throws the OSError of a step on `path` that failed with `error`; a folder that is no longer the
// one the journal recorded is said so.
[[noreturn]] void fail_step(const ConfinedFolder& root, std::string_view what, const fs::path& path,
                            int error) {
  if (error == ESTALE) {
    throw OSError(fmt::format("Cannot {} {}: its folder was moved or replaced during the commit",
                              what, (root.path() / path).string()));
  }
  root.fail(what, path, error);
}

// None when `path` is missing; an OSError when that cannot be told.
std::optional<FileIdentity> file_identity(const ConfinedFolder& root, const fs::path& path) {
  const UniqueFd holder = root.folder_holding(path);
  auto identity =
      holder.is_open() ? file_identity_at(holder.get(), path.filename().c_str()) : std::nullopt;
  if (!identity && presence_at(holder.get(), path.filename().c_str()) == Presence::UNKNOWN) {
    root.fail("look at", path, errno);
  }
  return identity;
}

// Whether the folders `a` and `b` are one (`b` -1: none is).
bool same_folder(int a, int b) {
  struct stat first {};
  struct stat second {};
  return b >= 0 && ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether the folder was removed since (its files moved to another disk with it, perhaps): nothing
// can be taken back in it. A previous version `backup` (empty: none) then stays, said so.
bool removed_folder(int folder, const fs::path& target, const fs::path& backup) {
  struct stat status {};
  if (::fstat(folder, &status) != 0 || status.st_nlink != 0) return false;
  if (!backup.empty()) {
    commit_journal_logger.error(
        "Could not put back {}: its folder was removed, or moved to another disk, meanwhile (its "
        "previous version stays in {})",
        target.string(), backup.string());
  }
  return true;
}

// Before the first placement, every folder a roll-back of the commit acts in, so that it takes
// every file back without a new descriptor (when the process has none left, say).
void hold_for_roll_back(const ConfinedFolder& root, const CommitJournal& journal,
                        const std::vector<CommitJournal::Place>* known, HeldFolders& held) {
  const auto hold = [&](const fs::path& path, UniqueFd fd, const fs::path& target) {
    if (held.get(path.parent_path()) >= 0) return;
    if (!fd.is_open()) fail_step(root, "put in place", target, errno);
    held.keep(path.parent_path(), std::move(fd));
  };
  for (const auto& file : journal.files) {
    hold(file.staged, root.folder_holding(file.staged), file.target);
    hold(file.target, place_holding(root, file.target, known), file.target);
    if (!file.replaces || held.get(file.backup.parent_path()) >= 0) continue;
    UniqueFd backups = root.folder_holding(file.backup);
    if (backups.is_open() || errno != ENOENT) hold(file.backup, std::move(backups), file.target);
  }
}

// The roll-back of the commit's own process: each file it placed goes back in the folder it holds
// for it, each folder it made goes when empty; no step needs a new descriptor.
bool take_back_placed(const ConfinedFolder& root, const CommitJournal& journal, CommitSteps& steps,
                      const HeldFolders& held) {
  bool restored = true;
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    if (!held.was_placed(it->target)) continue;  // its target is as it was
    const fs::path target = root.path() / it->target;
    const int folder = held.get(it->target.parent_path());
    // A new file went with its removed folder; a previous version stays for the user.
    if (removed_folder(folder, target, it->replaces ? root.path() / it->backup : fs::path())) {
      restored = restored && !it->replaces;
      continue;
    }
    steps.next();
    if (it->replaces) {
      if (::renameat(held.get(it->backup.parent_path()), it->backup.filename().c_str(), folder,
                     it->target.filename().c_str()) != 0) {
        commit_journal_logger.error("Could not put back {} (its previous version stays in {}): {}",
                                    target.string(), (root.path() / it->backup).string(),
                                    std::strerror(errno));
        restored = false;
      }
    } else if (::unlinkat(folder, it->target.filename().c_str(), 0) != 0 && errno != ENOENT) {
      commit_journal_logger.error("Could not remove the new file {}: {}", target.string(),
                                  std::strerror(errno));
      restored = false;
    }
  }
  for (auto it = journal.folders.rbegin(); it != journal.folders.rend(); ++it) {
    if (!held.was_made(*it)) continue;
    steps.next();
    // When empty: what the user put there meanwhile stays.
    ::unlinkat(held.get(it->parent_path()), it->filename().c_str(), AT_REMOVEDIR);
  }
  return restored;
}

// The folder of the journal a deciding one decides, when it is the one the journal names (by
// identity, where the journal records it); none when it is out of reach.
std::optional<ConfinedFolder> decided_folder(const CommitJournal::Decided& decided) {
  try {
    ConfinedFolder folder(decided.root);
    if (decided.folder && identity_at(folder.fd(), "") != *decided.folder) return std::nullopt;
    return folder;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the journal a deciding one decides is still there, or cannot be looked for (its folder
// out of reach): its recovery still needs the decision.
bool decided_journal_left(const CommitJournal::Decided& decided) {
  const auto folder = decided_folder(decided);
  return !folder || folder->presence(decided.journal) != Presence::MISSING;
}

}  // namespace

std::optional<fs::path> FolderSearch::find(const ConfinedFolder& root,
                                           const FolderIdentity& wanted) {
  if (!read_) {  // breadth first, once
    read_ = true;
    std::size_t entries = 0;
    std::deque<fs::path> folders{fs::path()};
    while (!folders.empty() && complete_) {
      const fs::path folder = std::move(folders.front());
      folders.pop_front();
      const UniqueFd fd =
          folder.empty()
              ? UniqueFd(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC))
              : root.open(folder, O_RDONLY | O_DIRECTORY);
      DIR* dir = fd.is_open() ? ::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
      if (!dir) {
        // Gone meanwhile, or not a folder: nothing below it. Any other failure cannot tell.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) stop(errno);
        continue;
      }
      while (const dirent* entry = ::readdir(dir)) {
        if (entries == PLACE_SEARCH_ENTRIES || budget_ == 0) {
          stop(0);
          break;
        }
        ++entries;
        --budget_;
        if (entry->d_name[0] == '.' || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
          continue;
        }
        const auto identity = identity_at(fd.get(), entry->d_name);
        if (!identity) {
          if (errno != ENOENT) stop(errno);
          continue;
        }
        found_.emplace(std::pair(identity->device, identity->inode),
                       std::pair(*identity, folder / entry->d_name));
        folders.push_back(folder / entry->d_name);
      }
      ::closedir(dir);
    }
  }
  const auto [first, last] = found_.equal_range({wanted.device, wanted.inode});
  for (auto it = first; it != last; ++it) {
    if (it->second.first == wanted) return it->second.second;
  }
  return std::nullopt;
}

void FolderSearch::stop(int error) {
  complete_ = false;
  if (error_ == 0) error_ = error;
}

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

bool FileIdentity::same_version(const FileIdentity& other, bool copied) const {
  const bool same_content = size == other.size && modified.tv_sec == other.modified.tv_sec &&
                            modified.tv_nsec == other.modified.tv_nsec;
  return same_content && (copied || entry == other.entry);
}

std::optional<FileIdentity> file_identity_at(int at, const char* name) {
  struct statx status {};
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH,
              STATX_INO | STATX_BTIME | STATX_SIZE | STATX_MTIME, &status) != 0) {
    return std::nullopt;
  }
  FileIdentity identity;
  identity.entry.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
  identity.entry.inode = status.stx_ino;
  if (status.stx_mask & STATX_BTIME) {
    identity.entry.birth = {status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
  }
  identity.size = static_cast<off_t>(status.stx_size);
  identity.modified = {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec};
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
  if (const char* value = std::getenv("QUILTRA_TEST_COMMIT_STEP_GATE")) gate_ = value;
}

void CommitSteps::next() {
  if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  if (++done_ == kill_at_) ::raise(SIGKILL);
  if (gate_.empty()) return;
  std::error_code error;
  const fs::path hold = gate_ / fmt::format("step-{}.hold", done_);
  if (!fs::exists(hold, error)) return;
  std::ofstream(gate_ / fmt::format("step-{}.reached", done_)).flush();
  while (fs::exists(hold, error)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void HeldFolders::keep(const fs::path& path, UniqueFd fd) {
  if (fd.is_open()) fds_.try_emplace(path, std::move(fd));
}

int HeldFolders::get(const fs::path& path) const {
  const auto found = fds_.find(path);
  return found == fds_.end() ? -1 : found->second.get();
}

void HeldFolders::clear() {
  fds_.clear();
  placed_.clear();
  made_.clear();
}

void CommitJournal::note_places(const ConfinedFolder& root_folder) {
  root = identity_at(root_folder.fd(), "");
  std::map<fs::path, FolderIdentity> found;  // parents sort first
  for (const auto& file : files) {
    fs::path folder;
    for (const auto& part : file.target.parent_path()) {
      folder /= part;
      if (found.contains(folder)) continue;
      struct stat status {};
      if (!present(root_folder, folder, &status) || !S_ISDIR(status.st_mode)) break;  // to make
      const UniqueFd holder = root_folder.folder_holding(folder);
      const auto identity = identity_at(holder.get(), folder.filename().c_str());
      if (!identity) root_folder.fail("look at", folder, errno);
      found.emplace(folder, *identity);
    }
  }
  places.clear();
  for (const auto& [folder, identity] : found) places.push_back({folder, identity});
  for (auto& file : files) {
    file.new_version = file_identity(root_folder, file.staged);
    file.old_version = file.replaces ? file_identity(root_folder, file.target) : std::nullopt;
  }
}

void CommitJournal::locate(const ConfinedFolder& root_folder, FolderSearch& search) {
  lost.clear();
  // A copy, or a move to another file system, has new identities throughout: found by paths.
  if (copied_from(root_folder)) return;
  std::map<fs::path, fs::path> moved;
  std::vector<fs::path> gone;
  for (const auto& place : places) {
    // What is at its path now; a look that cannot tell is retried at the next start.
    std::optional<FolderIdentity> now;
    const Presence there = root_folder.presence(place.path);
    if (there == Presence::PRESENT) {
      const UniqueFd holder = root_folder.folder_holding(place.path);
      if (holder.is_open()) now = identity_at(holder.get(), place.path.filename().c_str());
    }
    if (there == Presence::UNKNOWN || (there == Presence::PRESENT && !now)) {
      throw ValueError(fmt::format("the folder {} it names cannot be looked at: {} (kept to retry)",
                                   place.path.string(), std::strerror(errno)));
    }
    if (now == place.identity) continue;
    const auto found = search.find(root_folder, place.identity);
    if (!found && !search.complete()) {
      throw ValueError(fmt::format(
          "the folder {} it names was not found among the entries read below {}{} (kept to "
          "retry)",
          place.path.string(), root_folder.path().string(),
          search.error()
              ? fmt::format(", some of which cannot be read: {}", std::strerror(search.error()))
              : ""));
    }
    if (found) {
      moved.emplace(place.path, *found);
      continue;
    }
    const bool in_lost = std::ranges::any_of(
        lost, [&](const fs::path& folder) { return within(place.path, folder); });
    // A folder the commit made, nowhere below the root (its roll-back removed it, or the user
    // did): by its path, as before it was made.
    if (!in_lost && !now && std::ranges::find(folders, place.path) != folders.end()) {
      gone.push_back(place.path);
      continue;
    }
    // Removed, or moved where no search below the root finds it (another disk, say): its files
    // can be neither put in place nor taken back, which the recovery says.
    lost.push_back(place.path);
  }
  std::erase_if(places, [&](const Place& place) {
    return std::ranges::find(gone, place.path) != gone.end();
  });
  if (moved.empty()) return;
  // One line, however many folders moved.
  const auto& [was, now] = *moved.begin();
  commit_journal_logger.warning(
      "{} was moved to {} after a crash{}: its commit is completed there",
      (root_folder.path() / was).string(), (root_folder.path() / now).string(),
      moved.size() > 1 ? fmt::format(" (with {} other folders)", moved.size() - 1) : "");
  std::vector<fs::path*> paths;
  for (auto& place : places) paths.push_back(&place.path);
  for (auto& folder : folders) paths.push_back(&folder);
  for (auto& file : files) paths.push_back(&file.target);
  move_paths(std::move(paths), moved);
}

bool CommitJournal::is_lost(const File& file) const {
  return std::ranges::any_of(
      lost, [&](const fs::path& folder) { return within(file.target.parent_path(), folder); });
}

void CommitJournal::drop_lost() {
  const auto below_lost = [&](const fs::path& path) {
    return std::ranges::any_of(lost, [&](const fs::path& folder) { return within(path, folder); });
  };
  std::erase_if(files, [&](const File& file) { return below_lost(file.target.parent_path()); });
  std::erase_if(folders, below_lost);
  std::erase_if(places, [&](const Place& place) { return below_lost(place.path); });
  lost.clear();
}

bool CommitJournal::copied_from(const ConfinedFolder& root_folder) const {
  return !root || identity_at(root_folder.fd(), "") != root;
}

void CommitJournal::check_entries(const ConfinedFolder& root_folder) const {
  check_entries_of(root_folder, *this);
}

void CommitJournal::check_versions(const ConfinedFolder& root_folder) const {
  const bool copied = copied_from(root_folder);
  for (const auto& file : files) {
    const auto target = file_identity(root_folder, file.target);
    if (!target) continue;  // nothing there to overwrite
    const bool is_new = file.new_version && target->same_version(*file.new_version, copied);
    const bool is_old = (file.old_version && target->same_version(*file.old_version, copied)) ||
                        (file.replaces && same_entry(root_folder, file.target, file.backup));
    if (is_new || is_old) continue;
    // Going forward, a file whose staged version is gone was placed, and is left as it is.
    const bool staged = present(root_folder, file.staged);
    if (direction == Direction::FORWARD && !staged) continue;
    // A copy that kept no times, or a journal that knows no versions: the bytes of the staged or
    // the backup version prove the file one of them.
    if ((staged && same_bytes(root_folder, file.target, file.staged)) ||
        (file.replaces && same_bytes(root_folder, file.target, file.backup))) {
      continue;
    }
    throw ValueError(fmt::format("{} is neither the file it placed nor the one it replaces",
                                 file.target.string()));
  }
}

std::vector<fs::path> CommitJournal::locked_folders(const ConfinedFolder& root_folder) const {
  std::set<fs::path> locked;
  for (const auto& file : files) locked.insert(deepest_existing_folder(root_folder, file.target));
  return {locked.begin(), locked.end()};
}

void CommitJournal::roll_forward(const ConfinedFolder& root_folder, CommitSteps& steps,
                                 HeldFolders* held, const std::function<void()>& made_folders) {
  const bool copied = copied_from(root_folder);
  const auto* known = copied ? nullptr : &places;
  bool recorded = false;
  for (const auto& folder : folders) {
    if (root_folder.is_folder(folder)) continue;
    steps.next();
    UniqueFd parent = place_holding(root_folder, folder, known);
    if (!parent.is_open()) fail_step(root_folder, "create", folder, errno);
    const bool made = ::mkdirat(parent.get(), folder.filename().c_str(), 0777) == 0;
    if (!made && errno != EEXIST) fail_step(root_folder, "create", folder, errno);
    if (made && held) held->made(folder);
    // By identity from now on: a recovery follows it wherever it is renamed or moved, and acts in
    // no other folder that takes its name.
    if (!copied && std::ranges::find(places, folder, &Place::path) == places.end()) {
      const auto identity = identity_at(parent.get(), folder.filename().c_str());
      if (!identity) fail_step(root_folder, "look at", folder, errno);
      places.push_back({folder, *identity});
      recorded = true;
    }
    if (held) held->keep(folder.parent_path(), std::move(parent));
  }
  if (recorded) {
    std::ranges::sort(places, {}, &Place::path);  // parents first
    if (made_folders) made_folders();
  }
  // Every backup first, flushed with its name, then the renames: a lost link or staged name
  // would otherwise leave a mixed set once the rename over its target is on disk.
  std::set<fs::path> backup_folders;
  for (const auto& file : files) {
    if (!present(root_folder, file.staged)) {
      if (already_in_place(root_folder, file)) continue;
      throw OSError(fmt::format("The staged version of {} is gone",
                                (root_folder.path() / file.target).string()));
    }
    struct stat target {};
    if (!file.replaces || !present(root_folder, file.target, &target) ||
        present(root_folder, file.backup)) {
      continue;
    }
    if (!S_ISREG(target.st_mode)) {
      throw OSError(
          fmt::format("{} is not a regular file", (root_folder.path() / file.target).string()));
    }
    if (!root_folder.is_folder(file.backup.parent_path())) {
      steps.next();
      fail_if(root_folder.make_folders(file.backup.parent_path()), "create", root_folder,
              file.backup.parent_path());
    }
    steps.next();
    const UniqueFd target_folder = place_holding(root_folder, file.target, known);
    if (!target_folder.is_open()) fail_step(root_folder, "keep a backup of", file.target, errno);
    keep_backup(root_folder, target_folder.get(), file.target.filename().c_str(), file.target,
                file.backup);
    for (fs::path folder = file.backup.parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      backup_folders.insert(folder);
    }
  }
  for (const auto& folder : backup_folders) root_folder.sync_folder(folder);
  if (!backup_folders.empty()) root_folder.sync_folder({});
  if (held) hold_for_roll_back(root_folder, *this, known, *held);
  for (const auto& file : files) {
    const UniqueFd staged_holder = held ? UniqueFd() : root_folder.folder_holding(file.staged);
    const int staged_folder = held ? held->get(file.staged.parent_path()) : staged_holder.get();
    const Presence staged = presence_at(staged_folder, file.staged.filename().c_str());
    if (staged == Presence::UNKNOWN) fail_step(root_folder, "put in place", file.target, errno);
    if (staged == Presence::MISSING) continue;  // in place
    steps.next();
    const UniqueFd folder = place_holding(root_folder, file.target, known);
    if (!folder.is_open()) fail_step(root_folder, "put in place", file.target, errno);
    // The folder a roll-back would take it back from.
    if (held && !same_folder(folder.get(), held->get(file.target.parent_path()))) {
      fail_step(root_folder, "put in place", file.target, ESTALE);
    }
    if (::renameat(staged_folder, file.staged.filename().c_str(), folder.get(),
                   file.target.filename().c_str()) != 0) {
      fail_step(root_folder, "put in place", file.target, errno);
    }
    if (held) held->placed(file.target);
  }
}

bool CommitJournal::roll_back(const ConfinedFolder& root_folder, CommitSteps& steps,
                              const HeldFolders* held) const noexcept {
  if (held) return take_back_placed(root_folder, *this, steps, *held);
  const auto* known = copied_from(root_folder) ? nullptr : &places;
  bool restored = true;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path target = root_folder.path() / it->target;
    const fs::path name = it->target.filename();
    // Still staged: never placed, so its target is as it was (a backup is a spare link).
    const Presence staged = root_folder.presence(it->staged);
    if (staged == Presence::PRESENT) continue;
    const Presence backup = staged == Presence::MISSING ? root_folder.presence(it->backup) : staged;
    if (backup == Presence::UNKNOWN) {
      commit_journal_logger.error("Could not tell whether {} was taken back: {}", target.string(),
                                  std::strerror(errno));
      restored = false;
      continue;
    }
    const bool backed_up = backup == Presence::PRESENT;
    if (it->replaces && !backed_up) continue;  // put back already
    const UniqueFd folder = place_holding(root_folder, it->target, known);
    if (!folder.is_open()) {
      // Its folder gone from the root: what the commit made there went with it.
      if (!backed_up && errno == ENOENT) continue;
      commit_journal_logger.error("Could not reach the folder of {} to take it back: {}",
                                  target.string(), std::strerror(errno));
      restored = false;
      continue;
    }
    if (removed_folder(folder.get(), target,
                       backed_up ? root_folder.path() / it->backup : fs::path())) {
      restored = restored && !backed_up;
      continue;
    }
    if (backed_up) {
      steps.next();
      if (const int error = rename_into(root_folder, it->backup, folder.get(), it->target)) {
        commit_journal_logger.error("Could not put back {} (its previous version stays in {}): {}",
                                    target.string(), (root_folder.path() / it->backup).string(),
                                    std::strerror(error));
        restored = false;
      }
      continue;
    }
    const Presence placed = presence_at(folder.get(), name.c_str());
    if (placed == Presence::UNKNOWN) {
      commit_journal_logger.error("Could not tell whether {} was taken back: {}", target.string(),
                                  std::strerror(errno));
      restored = false;
    } else if (placed == Presence::PRESENT) {
      steps.next();
      if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        commit_journal_logger.error("Could not remove the new file {}: {}", target.string(),
                                    std::strerror(errno));
        restored = false;
      }
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const UniqueFd parent = place_holding(root_folder, *it, known);
    struct stat status {};
    if (presence_at(parent.get(), it->filename().c_str(), &status) != Presence::PRESENT ||
        !S_ISDIR(status.st_mode)) {
      continue;
    }
    steps.next();
    // When empty, and only the one the commit made: the user's files stay.
    ::unlinkat(parent.get(), it->filename().c_str(), AT_REMOVEDIR);
  }
  return restored;
}

std::optional<fs::path> CommitJournal::decided_out_of_reach() const {
  if (!decides || decided_folder(*decides)) return std::nullopt;
  return decides->root;
}

void CommitJournal::remove(const ConfinedFolder& root_folder, std::string_view name,
                           CommitSteps& steps, bool owned) const noexcept {
  std::set<fs::path> changed;
  for (const auto& file : files) changed.insert(file.target.parent_path());
  for (const auto& folder : changed) root_folder.sync_folder(folder);
  if (decides && decided_journal_left(*decides)) {
    CommitJournal decision;  // its files are settled: the direction is all it still holds
    decision.direction = direction;
    decision.root = root;
    decision.decides = decides;
    try {
      decision.write(root_folder, name, steps);
    } catch (const std::exception& error) {  // the full journal stays, and is settled again
      commit_journal_logger.error("Could not empty the settled journal {}: {}",
                                  (root_folder.path() / name).string(), error.what());
      return;
    }
  } else {
    steps.next();
    root_folder.unlink(fs::path(name));
    root_folder.sync_folder({});
  }
  for (const auto& folder : backups) {
    if (root_folder.presence(folder) == Presence::MISSING) continue;
    steps.next();
    root_folder.remove_all(folder);
  }
  for (const auto& folder : staging) {
    if (root_folder.presence(folder) == Presence::MISSING) continue;
    // A staging folder another process still holds (a journal may name any) is its own.
    const UniqueFd lock = owned ? UniqueFd() : root_folder.open(folder, O_RDONLY | O_DIRECTORY);
    if (!owned && (!lock.is_open() || !lock_exclusive(lock.get(), false) ||
                   !root_folder.is_entry(lock.get(), folder))) {
      continue;
    }
    steps.next();
    root_folder.remove_all(folder);
  }
}

FolderLocks::FolderLocks(const ConfinedFolder& root_folder, std::vector<fs::path> folders,
                         bool wait) {
  // Each folder exclusive, and the folders above it up to the root shared: a commit that makes
  // folders (holding the one it makes them in) and one that renames into what it made take turns.
  // One order for every process, whatever root it commits in: by path, parents first.
  std::map<fs::path, bool> exclusive;
  for (const auto& folder : folders) {
    fs::path path = root_folder.path();
    for (const auto& part : folder) {
      if (part == ".") continue;
      exclusive.try_emplace(path, false);
      path /= part;
    }
    exclusive[path] = true;
  }
  for (const auto& [path, alone] : exclusive) {
    const fs::path folder = path.lexically_relative(root_folder.path());
    UniqueFd fd = folder == "."
                      ? UniqueFd(::openat(root_folder.fd(), ".",
                                          O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC))
                      : root_folder.open(folder, O_RDONLY | O_DIRECTORY);
    if (!fd.is_open()) continue;
    if (!(alone ? lock_exclusive(fd.get(), wait) : lock_shared(fd.get(), wait))) {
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
    if (!fd.is_open() && errno == ENOENT) continue;  // a recovery took it for a leftover
    if (!fd.is_open()) {
      throw OSError(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
    }
    lock_exclusive(fd.get(), true);
    // A recovery may have taken it for a leftover before the lock: made again.
    if (is_file_at(fd.get(), path)) return fd;
  }
}

}  // namespace quiltra::runtime
