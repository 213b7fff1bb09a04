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

// First in every record this version writes: what is not a record of the server is never removed.
constexpr std::string_view RECORD_MARK = "quiltra-commit-root 1\n";

fs::path records_relative() {
  return fs::path(LOGS_INFO_AND_SETTINGS_FOLDER_NAME) / COMMIT_ROOTS_FOLDER_NAME;
}

// The folder of the records, a real one below the base folder: none of its parts a link.
ConfinedFolder records_folder(const fs::path& base, bool make) {
  std::error_code error;
  if (make) fs::create_directories(base, error);  // the server's own, made at its start too
  const ConfinedFolder base_folder(base);
  if (make) {
    if (const int error = base_folder.make_folders(records_relative())) {
      base_folder.fail("make the folder", records_relative(), error);
    }
  }
  return ConfinedFolder(base_folder, records_relative());
}

bool below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Room for the mark and an identity beside a record's path.
constexpr std::size_t RECORD_EXTRA_BYTES = 160;

struct RecordedRoot {
  fs::path path;
  FolderIdentity identity;
};

// The root a record names: the mark (absent in the records of the previous version), an absolute
// path, then a NUL and the folder's identity, read with a bound. Anything else is no record of
// the server's: `refusal` says what it is.
std::optional<RecordedRoot> read_root(int fd, std::string_view& refusal) {
  refusal = "it is not a record of commit folders";
  std::string text(PATH_MAX + RECORD_EXTRA_BYTES, '\0');
  std::size_t size = 0;
  for (ssize_t got; size < text.size(); size += static_cast<std::size_t>(got)) {
    got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) got = 0;
    if (got < 0) {
      refusal = "it cannot be read";
      return std::nullopt;
    }
    if (got == 0) break;
  }
  text.resize(size);
  std::string_view rest = text;
  if (rest.starts_with(RECORD_MARK)) rest.remove_prefix(RECORD_MARK.size());
  const auto end = rest.find('\0');
  const std::string_view path = rest.substr(0, end);
  if (path.empty() || path.size() > PATH_MAX || !fs::path(path).is_absolute()) {
    return std::nullopt;
  }
  if (end == std::string_view::npos) {
    refusal = "it names a folder without its identity";
    return std::nullopt;
  }
  try {
    return RecordedRoot{fs::path(path), identity_from_text(rest.substr(end + 1))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether anything of the commit `id` is left in `root` (or that cannot be told).
bool commit_left_in(const ConfinedFolder& root, std::string_view id) {
  const std::string journal = fmt::format("{}{}", JOURNAL_FILE_PREFIX, id);
  for (const std::string& name : {fmt::format("{}{}", STAGING_FOLDER_PREFIX, id),
                                  fmt::format("{}{}", BACKUP_FOLDER_PREFIX, id), journal,
                                  journal + ".tmp", journal + std::string(BACK_RECORD_SUFFIX)}) {
    if (root.presence(name) != Presence::MISSING) return true;
  }
  return false;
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
  const auto failed = [&](const std::string& why) {
    return OSError(fmt::format("Cannot record the commit folder {} in {}: {}", root.string(),
                               (base / records_relative() / id).string(), why));
  };
  std::optional<ConfinedFolder> folder;
  try {
    folder.emplace(records_folder(base, true));
  } catch (const std::exception& failure) {
    throw failed(failure.what());
  }
  const std::string name(id);
  UniqueFd fd = folder->open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.is_open()) throw failed(std::strerror(errno));
  lock_exclusive(fd.get(), true);  // made by this call: no one else holds it
  std::string text(RECORD_MARK);
  text += root.string();
  text += '\0';
  text += identity_text(identity);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd.get()) != 0) {
    const int failure = errno;
    folder->unlink(name);
    throw failed(std::strerror(failure));
  }
  folder->sync_folder({});
  return CommitRootRecord(std::move(*folder), name, std::move(fd));
}

void CommitRootRecord::remove(const ConfinedFolder& root) const {
  if (commit_left_in(root, name_)) {
    commit_roots_logger.warning(
        "What the commit {} left in {} is removed at the next start, which finds it by {}", name_,
        root.path().string(), (folder_.path() / name_).string());
    return;
  }
  folder_.unlink(name_);
}

void recover_recorded_commit_roots(RecoveryRefusals& refusals) {
  const fs::path base = get_default_quiltra_base_folder_path();
  std::optional<ConfinedFolder> folder;
  try {
    folder.emplace(records_folder(base, false));
  } catch (const std::exception& error) {
    // Nothing ever recorded, else it is said why nothing there is read: a link on the way (records
    // are read only in the base folder's own folder) or another failure.
    std::error_code ignored;
    fs::path path = base;
    for (const auto& part : records_relative()) {
      path /= part;
      if (fs::is_symlink(path, ignored)) {
        return refusals.add(path,
                            "a link: records of commit folders are read only in the base "
                            "folder's own folder");
      }
    }
    if (fs::exists(path, ignored)) refusals.add(path, error.what());
    return;
  }
  std::vector<std::string> names;
  if (const int error = entry_names(folder->fd(), names)) {
    return refusals.add(folder->path(), std::strerror(error));
  }
  for (const auto& name : names) {
    if (name.starts_with('.')) continue;
    const UniqueFd fd = folder->open(name, O_RDONLY);
    struct stat status {};
    if (!fd.is_open() || ::fstat(fd.get(), &status) != 0) {
      if (errno != ENOENT) {
        refusals.add(folder->path() / name, errno == ELOOP ? "it is a link" : std::strerror(errno));
      }
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      refusals.add(folder->path() / name, "it is not a regular file");
      continue;
    }
    // Held by its writer: a commit in flight.
    if (!lock_exclusive(fd.get(), false) || !folder->is_entry(fd.get(), name)) continue;
    std::string_view refusal;
    const auto root = read_root(fd.get(), refusal);
    if (!root) {
      refusals.add(folder->path() / name, refusal);
      continue;
    }
    // Only the folder recorded: another at its path (the empty mount point of a disk that is
    // away, a link in its place) is out of reach.
    std::optional<ConfinedFolder> root_folder;
    try {
      root_folder.emplace(root->path);
    } catch (const std::exception&) {
    }
    if (!root_folder || identity_at(root_folder->fd(), "") != root->identity) {
      refusals.away(root->path);
      continue;
    }
    // A root many records name is read once (the pass knows it).
    recover_staged_files(*root_folder, refusals);
    if (!commit_left_in(*root_folder, name)) folder->unlink(name);
  }
}

}  // namespace quiltra::runtime
