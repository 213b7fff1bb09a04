#pragma once
// Commits rooted outside the base folder's recordings (a take the user keeps elsewhere, an import
// into a folder of its own) are out of reach of the start-up recovery's walk, so each is recorded
// in the base folder while it is in flight: one file per commit in
// "<base>/logs_info_and_settings/commit_roots", named by the commit's id and holding its root's
// path and identity (device and inode) after a mark, locked by its writer for its life. The folder
// is reached from the base folder without following a link, and only a record that carries its
// folder's identity is acted on; anything else there is named and kept. A take never holds one. A
// record stays while anything of its commit is left in its folder: while its folder is out of
// reach (a disk not mounted, a parent folder renamed, another folder at its path such as the
// empty mount point of a disk that is away or a link put in its place), each start names it and
// keeps it, and acts in no folder for it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/system/commit_journal.h"
#include "runtime/system/commit_recovery.h"
#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

inline constexpr std::string_view COMMIT_ROOTS_FOLDER_NAME = "commit_roots";

class CommitRootRecord {
 public:
  // Records `root` (the folder `identity`) for the commit `id` when the start-up recovery's walk
  // does not reach it (it is neither the base folder nor in its recordings folder); none
  // otherwise. An OSError when it cannot be written: a commit that could not be recovered is not
  // begun. `base`: the base folder's real path as the task found it when it began (empty: as it
  // is now).
  static std::optional<CommitRootRecord> of(const std::filesystem::path& root, std::string_view id,
                                            const FolderIdentity& identity,
                                            const std::filesystem::path& base = {});
  // After the commit's last step, in its root `root`: the record goes unless something of the
  // commit is left there (a removal that failed), which the next start then finds and removes.
  void remove(const ConfinedFolder& root) const;

 private:
  CommitRootRecord(ConfinedFolder folder, std::string name, UniqueFd lock)
      : folder_(std::move(folder)), name_(std::move(name)), lock_(std::move(lock)) {}
  ConfinedFolder folder_;  // of the records
  std::string name_;
  UniqueFd lock_;
};

// Recovers the commits of every recorded root whose writer is gone, each confined to its root and
// each root once, however many records name it; a record is
// removed once nothing of its commit is left there. Records whose root is out of reach (missing,
// or of another identity) are kept and named with the pass's refusals, as is anything else in the
// records' folder.
void recover_recorded_commit_roots(RecoveryRefusals& refusals);

}  // namespace quiltra::runtime
