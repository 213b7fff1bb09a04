// A commit's steps forward: the folders it makes, a backup of every file it replaces, then each
// file renamed into place.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/commit_paths.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

void fail_if(int error, std::string_view what, const ConfinedFolder& root, const fs::path& path) {
  if (error != 0) root.fail(what, path, error);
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

// Whether the folders `a` and `b` are one (`b` -1: none is).
bool same_folder(int a, int b) {
  struct stat first {};
  struct stat second {};
  return b >= 0 && ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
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

}  // namespace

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

}  // namespace quiltra::runtime
