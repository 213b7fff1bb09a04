// A settled commit's last steps: its journal goes (or, deciding another commit's, is kept emptied
// until that one is settled too), then its backups and staging.

#include <fcntl.h>

#include <cstring>
#include <set>
#include <string>

#include "runtime/logs/logger.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

auto& commit_cleanup_logger = get_logger("runtime.system.commit_journal");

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

bool CommitJournal::decision_pending() const { return decides && decided_journal_left(*decides); }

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
      commit_cleanup_logger.error("Could not empty the settled journal {}: {}",
                                  (root_folder.path() / name).string(), error.what());
      return;
    }
  } else {
    steps.next();
    root_folder.unlink(fs::path(name));
    root_folder.sync_folder({});
  }
  // What cannot be removed now (no descriptor left, say) is said; the next start removes it.
  const auto remove_leftover = [&](const std::string& folder) {
    steps.next();
    if (const int error = root_folder.remove_all(folder)) {
      commit_cleanup_logger.error("Could not remove {} now, the next start does: {}",
                                  (root_folder.path() / folder).string(), std::strerror(error));
    }
  };
  for (const auto& folder : backups) {
    if (root_folder.presence(folder) == Presence::MISSING) continue;
    remove_leftover(folder);
  }
  for (const auto& folder : staging) {
    if (root_folder.presence(folder) == Presence::MISSING) continue;
    // A staging folder another process still holds (a journal may name any) is its own.
    const UniqueFd lock = owned ? UniqueFd() : root_folder.open(folder, O_RDONLY | O_DIRECTORY);
    if (!owned && (!lock.is_open() || !lock_exclusive(lock.get(), false) ||
                   !root_folder.is_entry(lock.get(), folder))) {
      continue;
    }
    remove_leftover(folder);
  }
}

}  // namespace quiltra::runtime
