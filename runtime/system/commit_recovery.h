#pragma once
// Finishing what commits of processes that are gone left behind (see commit_journal.h): their
// journals are completed or rolled back, their staging and backup folders removed; what a live
// process holds is skipped, and what cannot be proven the journal's own is refused and kept.

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/system/confined_folder.h"

namespace quiltra::runtime {

// One recovery pass: what it refused and left as it is (logged as one line, with the count of
// entries refused and the first few names), and what bounds its cost: it reads each folder's
// journals once, whatever names the folder, and searches a bounded number of entries in all for
// folders that moved.
class RecoveryRefusals {
 public:
  RecoveryRefusals();
  void add(const std::filesystem::path& path, std::string_view why);
  std::size_t count() const { return count_; }
  // A folder holding a commit that is kept, untouched, until the folder is back.
  void away(const std::filesystem::path& folder);
  std::size_t away_count() const { return away_.size(); }
  // Logs the line when anything was refused, and one naming the folders away.
  void log() const;

  // False when the folder `fd` is was read before in this pass.
  bool first_visit(int fd);
  // The entries this pass may still read, in all, looking for moved folders.
  std::size_t& search_budget() { return search_budget_; }

 private:
  std::size_t count_ = 0;
  std::vector<std::string> first_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::set<std::filesystem::path> away_;
  std::size_t search_budget_;
};

// Finishes what processes that are gone left in `folder`: their journals are completed (or
// rolled back), their staging and backup folders removed. What a live process holds is skipped.
// Returns false when the folder cannot be opened (missing, or out of reach).
bool recover_staged_files(const std::filesystem::path& folder, RecoveryRefusals& refusals);
// The same in the folder opened as `folder`.
void recover_staged_files(const ConfinedFolder& folder, RecoveryRefusals& refusals);
// The same in `root` and every folder below it, hidden folders and links not entered.
void recover_staged_files_below(const std::filesystem::path& root, RecoveryRefusals& refusals);
// Either of them alone, its refusals logged.
void recover_staged_files(const std::filesystem::path& folder);
void recover_staged_files_below(const std::filesystem::path& root);

}  // namespace quiltra::runtime
