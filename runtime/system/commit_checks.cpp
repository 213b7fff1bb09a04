// What a recovery checks of a journal before its first step: that its entries are of the kinds it
// names and that what it would overwrite is its own.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/commit_paths.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

}  // namespace quiltra::runtime
