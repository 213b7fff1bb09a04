#pragma once
// Finishing what commits of processes that are gone left behind (see commit_journal.h): their
// journals are completed or rolled back, their staging and backup folders removed; what a live
// process holds is skipped, and what cannot be proven the journal's own is refused and kept.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::runtime {

// What one recovery refused and left as it is: logged as one line, with the count and the first
// few names.
class RecoveryRefusals {
 public:
  void add(const std::filesystem::path& path, std::string_view why);
  std::size_t count() const { return count_; }
  // Logs the line when anything was refused.
  void log() const;

 private:
  std::size_t count_ = 0;
  std::vector<std::string> first_;
};

// Finishes what processes that are gone left in `folder`: their journals are completed (or
// rolled back), their staging and backup folders removed. What a live process holds is skipped.
void recover_staged_files(const std::filesystem::path& folder, RecoveryRefusals& refusals);
// The same in `root` and every folder below it, hidden folders and links not entered.
void recover_staged_files_below(const std::filesystem::path& root, RecoveryRefusals& refusals);
// Either of them alone, its refusals logged.
void recover_staged_files(const std::filesystem::path& folder);
void recover_staged_files_below(const std::filesystem::path& root);

}  // namespace quiltra::runtime
