#include "runtime/system/commit_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/confined_folder.h"
#include "runtime/system/default_paths.h"
#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& commit_roots_logger = get_logger("runtime.system.commit_roots");

fs::path records_folder(const fs::path& base) {
  return base / LOGS_INFO_AND_SETTINGS_FOLDER_NAME / COMMIT_ROOTS_FOLDER_NAME;
}

bool below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Room for an identity after a record's path.
constexpr std::size_t IDENTITY_BYTES = 128;

struct RecordedRoot {
  fs::path path;
  std::optional<FolderIdentity> identity;  // none in records of an older version
};

// The root a record names: an absolute path, then a NUL and the folder's identity, read with a
// bound.
std::optional<RecordedRoot> read_root(int fd) {
  std::string text(PATH_MAX + IDENTITY_BYTES + 1, '\0');
  std::size_t size = 0;
  for (ssize_t got; size < text.size(); size += static_cast<std::size_t>(got)) {
    got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) got = 0;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
  }
  text.resize(size);
  RecordedRoot root;
  const auto end = text.find('\0');
  if (end != std::string::npos) {
    try {
      root.identity = identity_from_text(std::string_view(text).substr(end + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    text.resize(end);
  }
  if (text.size() > PATH_MAX || text.empty()) return std::nullopt;
  root.path = text;
  if (!root.path.is_absolute()) return std::nullopt;
  return root;
}

}  // namespace

std::optional<CommitRootRecord> CommitRootRecord::of(const fs::path& root, std::string_view id,
                                                     const FolderIdentity& identity,
                                                     const fs::path& given_base) {
  std::error_code error;
  const fs::path base = given_base.empty()
                            ? fs::weakly_canonical(get_default_quiltra_base_folder_path(), error)
                            : given_base;
  const fs::path recordings = fs::weakly_canonical(base / RECORDINGS_FOLDER_NAME, error);
  const fs::path real_root = fs::weakly_canonical(root, error);
  // The start-up walk reaches the base folder itself and everything in its recordings folder; a
  // root anywhere else (in another folder of the base folder too) is recorded.
  if (real_root == base || below(real_root, recordings)) return std::nullopt;
  const fs::path folder = records_folder(base);
  fs::create_directories(folder, error);
  const fs::path path = folder / id;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_open()) {
    throw OSError(fmt::format("Cannot record the commit folder {} in {}: {}", root.string(),
                              path.string(), std::strerror(errno)));
  }
  lock_exclusive(fd.get(), true);  // made by this call: no one else holds it
  std::string text = root.string();
  text += '\0';
  text += identity_text(identity);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd.get()) != 0) {
    const int failure = errno;
    ::unlink(path.c_str());
    throw OSError(fmt::format("Cannot record the commit folder {} in {}: {}", root.string(),
                              path.string(), std::strerror(failure)));
  }
  ConfinedFolder(folder).sync_folder({});
  return CommitRootRecord(path, std::move(fd));
}

void CommitRootRecord::remove() const { ::unlink(path_.c_str()); }

void recover_recorded_commit_roots(RecoveryRefusals& refusals) {
  std::optional<ConfinedFolder> folder;
  try {
    folder.emplace(records_folder(get_default_quiltra_base_folder_path()));
  } catch (const std::exception&) {
    return;  // nothing ever recorded
  }
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const auto& name : names) {
    const UniqueFd fd = folder->open(name, O_RDONLY);
    struct stat status {};
    if (!fd.is_open() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      refusals.add(folder->path() / name, "it is not a regular file");
      continue;
    }
    // Held by its writer: a commit in flight.
    if (!lock_exclusive(fd.get(), false) || !folder->is_entry(fd.get(), name)) continue;
    const auto root = read_root(fd.get());
    if (!root) {
      refusals.add(folder->path() / name, "it names no folder");
      continue;
    }
    // Only the folder recorded: another at its path (the empty mount point of a disk that is
    // away, a link in its place) is out of reach.
    std::optional<ConfinedFolder> root_folder;
    try {
      root_folder.emplace(root->path);
    } catch (const std::exception&) {
    }
    if (!root_folder || (root->identity && identity_at(root_folder->fd(), "") != *root->identity)) {
      refusals.away(root->path);
      continue;
    }
    // A root many records name is read once (the pass knows it).
    recover_staged_files(*root_folder, refusals);
    if (root_folder->presence(fmt::format("{}{}", JOURNAL_FILE_PREFIX, name)) ==
        Presence::MISSING) {
      folder->unlink(name);
    }
  }
}

}  // namespace quiltra::runtime
