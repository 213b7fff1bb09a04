#pragma once
// How a journal's steps look at and reach the entries it names below its root; shared by the
// commit's steps only (commit_*.cpp).

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "runtime/system/commit_journal.h"

namespace quiltra::runtime {

// Whether `a` and `b` are both there and one entry.
bool same_entry(const ConfinedFolder& root, const std::filesystem::path& a,
                const std::filesystem::path& b);
// Whether `path` is there; an OSError when that cannot be told (the step it decides is not taken).
bool present(const ConfinedFolder& root, const std::filesystem::path& path,
             struct stat* status = nullptr);
// The folder holding `path`'s last part, reached by descriptor from the root. With `places` (the
// root is the journal's own), every folder on the way that the journal recorded must still be that
// folder: a step then acts in it whatever is renamed meanwhile, and never in another folder that
// has taken its name (closed, errno ESTALE).
UniqueFd place_holding(const ConfinedFolder& root, const std::filesystem::path& path,
                       const std::vector<CommitJournal::Place>* places);
// The identity of the file at `path`; none when it is missing, an OSError when that cannot be
// told.
std::optional<FileIdentity> file_identity(const ConfinedFolder& root,
                                          const std::filesystem::path& path);

}  // namespace quiltra::runtime
