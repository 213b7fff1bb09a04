#pragma once
// The record that makes a StagedFiles commit survive a crash. A commit works inside one folder,
// its root: the staging folder, the backup folder and the journal all sit in it, and every path
// the journal names is relative to it. Before its first rename a commit writes the whole list of
// its renames to a hidden journal file (flushed to disk); every step after that can be repeated,
// so whoever finds the journal of a process that is gone finishes the commit (or, when it cannot
// be finished, rolls it back), and only then removes the journal, the backups and the staging.
// A root moved or copied elsewhere is therefore recovered where it now is.
//
// What belongs to a live process is known by a lock it holds for its life (flock): on its staging
// folder while it stages, on its journal while it commits. A leftover is stale only when its lock
// can be taken; recovery never waits for one. A journal that names anything outside its folder
// (an absolute path, "..", a link leading out) is refused and left alone.
//
// Every step resolves its path beneath the root at the moment it acts, following no link
// (ConfinedFolder); links above the root are the user's own layout and are followed. Before the
// first step of a recovery, a journal whose staged or backup entries are not regular files, or
// whose folder entries are not folders, is refused whole. The journal records the identity of the
// folders its files go into, so a take renamed or moved within the root after a crash is recovered
// where it now is, and a folder that has since taken the old name is never acted on. It records
// the identity of each file's new and old version too: a recovery acts on a file only when it is
// one of them (or the same file as its backup), so a file that has since taken a name the journal
// knows is never overwritten, whatever the journal's version or wherever its root was copied.
//
// A file is replaced by renaming its new version over it, with a hard link (or a copy, where the
// file system has no links) of the old one kept as its backup: no reader ever finds it missing.
//
// Two commits in folders that may lie on two disks are made one (StagedFiles::commit_with): the
// journal of one of them decides both. The other's journal, written first, names it by its folder
// (path and identity) and name: whoever recovers that one gives it the deciding journal's
// direction, or rolls it back when the deciding journal is gone (it was never written), and keeps
// it while the deciding journal's folder is out of reach. The deciding journal is kept, emptied of
// its files, until the journal it decides is gone too: it names that journal's folder by path and
// identity, so a folder of another identity at that path (an empty mount point of a disk that is
// away, a link put in its place) is out of reach, not that folder.
//
// A commit that fails takes back each file it placed in the folder it placed it in, by the
// descriptor it reached that folder by, wherever the folder has gone since (HeldFolders).
//
// Where each part is: the journal on disk (commit_journal_format.cpp), the identities of folders
// and files (commit_identity.h), where the journal's folders are now (commit_places.cpp, searching
// with folder_search.h), the checks before a recovery's first step (commit_checks.cpp), the steps
// forward (commit_placing.cpp) and back (commit_taking_back.cpp), the last steps
// (commit_cleanup.cpp), what a commit holds while it runs (held_folders.h) and the count of its
// steps (commit_steps.h).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/system/commit_identity.h"
#include "runtime/system/commit_steps.h"
#include "runtime/system/confined_folder.h"
#include "runtime/system/folder_search.h"
#include "runtime/system/held_folders.h"
#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

// "<prefix><id>": the entries of one commit in its root share the id.
inline constexpr std::string_view STAGING_FOLDER_PREFIX = ".quiltra-staging-";
inline constexpr std::string_view BACKUP_FOLDER_PREFIX = ".quiltra-backup-";
inline constexpr std::string_view JOURNAL_FILE_PREFIX = ".quiltra-journal-";
// "<journal>.back.tmp": a journal's roll-back set aside while its commit runs, part of it until
// the journal goes.
inline constexpr std::string_view BACK_RECORD_SUFFIX = ".back.tmp";
// Inside a staging or backup folder: the files, by their path in the root.
inline constexpr std::string_view FOLDER_FILES_NAME = "files";
// Inside a leftover of an older version: the absolute path of its journal. Such leftovers are
// kept, never followed.
inline constexpr std::string_view FOLDER_JOURNAL_NAME = "journal";

struct CommitJournal {
  enum class Direction { FORWARD, BACK };
  struct File {  // paths relative to the root
    std::filesystem::path staged;
    std::filesystem::path target;
    std::filesystem::path backup;
    bool replaces = false;  // the target existed when the journal was written
    // Known in journals of this version: the staged (new) version and the replaced (old) one.
    std::optional<FileIdentity> new_version;
    std::optional<FileIdentity> old_version;
  };
  struct Place {  // a folder below the root that files go into, as it was when the journal was
                  // written
    std::filesystem::path path;
    FolderIdentity identity;
  };

  Direction direction = Direction::FORWARD;
  std::vector<std::filesystem::path> folders;  // made by the commit, parents first
  std::vector<File> files;                     // in commit order
  std::vector<std::string> staging;            // names of staging folders in the root
  std::vector<std::string> backups;            // names of backup folders in the root
  std::optional<FolderIdentity> root;          // none in journals of an older version
  std::vector<Place> places;                   // parents first
  // Set by locate(): the places gone for good, removed or moved where no search below the root
  // finds them (to another disk, say), by their paths as the journal names them.
  std::vector<std::filesystem::path> lost;
  // A commit made with another (see above). `decided_by`: the deciding journal, by its folder's
  // identity, its name and its folder (read only for the decision, never acted in). `decides`: the
  // journal this one decides, by its folder (read only to see whether that journal is still there,
  // never acted in) and its name.
  struct Decider {
    FolderIdentity folder;
    std::string journal;
    std::filesystem::path root;  // empty in older journals: the base folder
  };
  struct Decided {
    std::filesystem::path root;
    std::string journal;
    std::optional<FolderIdentity> folder;  // the identity of `root`; none in older journals
  };
  std::optional<Decider> decided_by;
  std::optional<Decided> decides;

  // Records the identity of the root, of every folder (below it) that the files go into and of
  // every file's staged and replaced version.
  void note_places(const ConfinedFolder& root_folder);
  // Writes the journal as `name` in the root in one rename, flushed with its folder; an OSError
  // on failure. Returns the lock on the written journal, which its writer holds while it acts on
  // it.
  UniqueFd write(const ConfinedFolder& root_folder, std::string_view name,
                 CommitSteps& steps) const;
  // The same, flushed and locked under `temporary_name` (a journal's temporary, "<name>.tmp"),
  // to be renamed over the journal later by a step that needs no new descriptor.
  UniqueFd write_aside(const ConfinedFolder& root_folder, std::string_view temporary_name) const;
  // The journal in `fd`; a ValueError when it is not one or names a path that is not a plain
  // relative one.
  static CommitJournal read(int fd);

  // Where the root is the one the journal was written in, the folders it names that were renamed
  // or moved within the root are followed to where they now are (the journal's paths change with
  // them); those found nowhere below the root are `lost`. A ValueError (kept to retry) when that
  // cannot be told: a folder or entry that cannot be looked at, a search stopped at its bound. A
  // root copied or moved to another file system keeps the paths.
  void locate(const ConfinedFolder& root_folder, FolderSearch& search);
  // Whether the file goes into a lost place.
  bool is_lost(const File& file) const;
  // Leaves out the files, folders and places in lost places: nothing is acted on for them.
  void drop_lost();
  // Whether the root is not the one the journal was written in (a copy, or a move to another
  // file system), or the journal does not say.
  bool copied_from(const ConfinedFolder& root_folder) const;
  // Before the first step of a recovery: a ValueError when a staged or backup entry is not a
  // regular file, a folder entry is not a folder, or a path leads through a link.
  void check_entries(const ConfinedFolder& root_folder) const;
  // Before the first step of a recovery (in the direction it takes): a ValueError when a target
  // it acts on is neither missing nor one of the two versions the journal knows (the new one it
  // placed, the old one or its backup), by identity, or where that cannot tell (a copy that kept
  // no times, a journal that knows no versions) by the bytes of its staged or backup version.
  void check_versions(const ConfinedFolder& root_folder) const;

  // The folders that receive renames (relative to the root; empty for the root itself), locked
  // from the journal's writing until its last step.
  std::vector<std::filesystem::path> locked_folders(const ConfinedFolder& root_folder) const;
  // Puts every file in place; a step that fails, or a staged file that is gone before it was
  // placed, throws (an OSError) and the commit can only be rolled back. Where the root is the one
  // the journal was written in, each step reaches its folder by descriptor and acts only while
  // every folder on the way that the journal recorded is still that folder: a file never lands
  // in a folder that has taken another's name meanwhile. The folders it makes are recorded by
  // identity (`made_folders` is called, to write the journal again, before anything goes into
  // them), so that they are followed as the others are. `held`: the commit's own process, which
  // holds before the first placement every folder a roll-back acts in.
  void roll_forward(const ConfinedFolder& root_folder, CommitSteps& steps,
                    HeldFolders* held = nullptr, const std::function<void()>& made_folders = {});
  // Puts the replaced files back and removes the new ones and the folders the commit made. With
  // `held`, only what that process placed and made, in the folders it holds (wherever they are
  // now); else each reached from the root as roll_forward's steps are. Returns false when a
  // placement could not be taken back, or whether it was cannot be told: its backup then stays, as
  // does the journal.
  bool roll_back(const ConfinedFolder& root_folder, CommitSteps& steps,
                 const HeldFolders* held = nullptr) const noexcept;
  // Whether the journal this one decides is still there, or cannot be looked for (its folder out
  // of reach): it has not followed the decision yet, which may still turn.
  bool decision_pending() const;
  // The folder of the journal this one decides, when that folder is out of reach: missing, or
  // another folder (by identity) at its path.
  std::optional<std::filesystem::path> decided_out_of_reach() const;
  // After either: removes the journal, then the backups and the staging folders. `owned`: the
  // caller holds the staging folders' locks (their writer); otherwise a staging folder is removed
  // only when its lock can be taken. A deciding journal whose decided journal is still there (or
  // out of reach) is kept instead, with its direction alone.
  void remove(const ConfinedFolder& root_folder, std::string_view name, CommitSteps& steps,
              bool owned = true) const noexcept;
};

// Removes the folder (or regular file) at `path`, left by a process, when the lock its owner
// holds on it for its life can be taken; true when it was removed.
bool remove_abandoned(const std::filesystem::path& path, bool folder = true);

}  // namespace quiltra::runtime
