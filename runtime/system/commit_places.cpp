// Where the folders a journal's files go into are: recorded by identity when it is written, and
// found again, wherever they were moved below the root, when it is recovered.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/commit_paths.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& commit_places_logger = get_logger("runtime.system.commit_journal");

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

}  // namespace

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
  commit_places_logger.warning(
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

}  // namespace quiltra::runtime
