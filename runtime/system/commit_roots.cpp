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

// Out-of-reach folders named in the one line that logs them.
constexpr std::size_t AWAY_NAMED = 5;

fs::path records_folder(const fs::path& base) {
  return base / LOGS_INFO_AND_SETTINGS_FOLDER_NAME / COMMIT_ROOTS_FOLDER_NAME;
}

bool below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// The root a record names: an absolute path, read with a bound.
std::optional<fs::path> read_root(int fd) {
  std::string text(PATH_MAX + 1, '\0');
  std::size_t size = 0;
  for (ssize_t got; size < text.size(); size += static_cast<std::size_t>(got)) {
    got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) got = 0;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
  }
  text.resize(size);
  if (size > PATH_MAX || text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  fs::path root(text);
  if (!root.is_absolute()) return std::nullopt;
  return root;
}

}  // namespace

std::optional<CommitRootRecord> CommitRootRecord::of(const fs::path& root, std::string_view id,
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
  const std::string text = root.string();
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
  std::size_t away = 0;
  std::vector<std::string> away_named;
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
    // A root many records name is read once (the pass knows it).
    if (!recover_staged_files(*root, refusals)) {
      if (++away <= AWAY_NAMED) away_named.push_back(root->string());
      continue;
    }
    bool journal_left = true;  // when the root went meanwhile: looked at again next time
    try {
      journal_left = ConfinedFolder(*root).exists(fmt::format("{}{}", JOURNAL_FILE_PREFIX, name));
    } catch (const std::exception&) {
    }
    if (!journal_left) folder->unlink(name);
  }
  if (away > 0) {
    commit_roots_logger.warning("{} interrupted commit{} kept until {} folder is back: {}{}", away,
                                away == 1 ? " is" : "s are", away == 1 ? "its" : "their",
                                fmt::join(away_named, "; "),
                                away > away_named.size() ? "; and more" : "");
  }
}

}  // namespace quiltra::runtime
