// What the start-up recovery costs, in seconds, when many records and journals meet: a folder
// outside the base folder holding 1,000 journals it refuses, read once; the same with 1,000
// records naming that folder (goal: in line with reading it once, and 1,000 refusals counted,
// not 1,000,000); and 1,000 journals whose take moved, beside 100,000 files (goal: bounded in
// total, not per journal).

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_clock.h"
#include "runtime/system/commit_recovery.h"
#include "runtime/system/commit_roots.h"

using namespace quiltra;
namespace fs = std::filesystem;

namespace {

constexpr int JOURNALS = 1000;
constexpr int RECORDS = 1000;
constexpr int FILES = 100000;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Journals that name their folder (device and inode of `folder`) and a take in it that is gone:
// each looks for it below the folder.
void write_moved_take_journals(const fs::path& folder) {
  struct stat status {};
  ::stat(folder.c_str(), &status);
  for (int i = 0; i < JOURNALS; ++i) {
    write(folder / fmt::format(".quiltra-journal-{}-bench", i),
          fmt::format("quiltra-commit-journal 5\nforward\nroot\t{0}\t{1}\t0.0\n"
                      "place\t{0}\t{2}\t0.0\tgone{3}\nend\n",
                      status.st_dev, status.st_ino, 1000000000 + i, i));
  }
}

// Times one start-up recovery of the base folder `base`.
void time_startup(std::string_view name, const fs::path& base) {
  ::setenv("QUILTRA_BASE_FOLDER", base.c_str(), 1);
  const auto start = bench::Clock::now();
  runtime::RecoveryRefusals refusals;
  runtime::recover_recorded_commit_roots(refusals);
  runtime::recover_staged_files_below(base, refusals);
  fmt::print("{:<44} {:7.2f} s  ({} refused)\n", name, bench::seconds_since(start),
             refusals.count());
}

}  // namespace

int main() {
  const fs::path scratch =
      fs::temp_directory_path() / fmt::format("quiltra_bench_startup_{}", ::getpid());
  fs::remove_all(scratch);
  const fs::path elsewhere = scratch / "elsewhere";
  for (int i = 0; i < JOURNALS; ++i) {
    write(elsewhere / fmt::format(".quiltra-journal-{}-bench", i), "not a journal\n");
  }

  // The journals, found by the walk of the base folder they lie in.
  time_startup("1,000 journals read once", elsewhere);

  // The same journals outside the base folder, named by 1,000 records.
  const fs::path base = scratch / "base";
  for (int i = 0; i < RECORDS; ++i) {
    write(base / "logs_info_and_settings" / runtime::COMMIT_ROOTS_FOLDER_NAME /
              fmt::format("{}-bench", i),
          elsewhere.string());
  }
  time_startup("1,000 records over the same 1,000 journals", base);

  // Journals whose take moved, each looking for it beside 100,000 files.
  const fs::path crowded = scratch / "crowded";
  fs::create_directories(crowded / "files");
  for (int i = 0; i < FILES; ++i) std::ofstream(crowded / "files" / std::to_string(i));
  write_moved_take_journals(crowded);
  time_startup("1,000 moved-take journals, 100,000 files", crowded);

  fs::remove_all(scratch);
}
