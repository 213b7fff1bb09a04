// What the start-up recovery costs for one journal at its size bound (just under 16 MB), by shape,
// in seconds: many file entries, many moved folders, deep paths, many folders to make. Goal: each
// within a few seconds (the server answers nothing before its recovery ends).

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/commit_recovery.h"

using namespace quiltra;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t BYTES = 15'900'000;
constexpr std::string_view STAGING = ".quiltra-staging-1-bench";
constexpr std::string_view BACKUP = ".quiltra-backup-1-bench";

// A journal of the current format whose lines after the header are `line(i)` until the bound.
std::string journal_text(const fs::path& root, const std::function<std::string(std::size_t)>& line) {
  struct stat status {};
  ::stat(root.c_str(), &status);
  std::string text = fmt::format("quiltra-commit-journal 4\nforward\nroot\t{}\t{}\t0.0\n",
                                 status.st_dev, status.st_ino);
  for (std::size_t i = 0; text.size() < BYTES - 200; ++i) text += line(i);
  text += fmt::format("staging\t{}\nend\n", STAGING);
  return text;
}

std::string identity_of(const fs::path& folder) {
  struct stat status {};
  ::stat(folder.c_str(), &status);
  return fmt::format("{}\t{}\t0.0", status.st_dev, status.st_ino);
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("quiltra_bench_recovery_{}", ::getpid());
  std::string deep = "take";
  for (int i = 0; i < 1500; ++i) deep += "/d";
  const std::vector<std::pair<std::string, std::function<std::string(std::size_t)>>> shapes = {
      {"file entries",
       [](std::size_t i) {
         return fmt::format("file\t1\t{0}/files/take/r{2}.toml\ttake/r{2}.toml\t{1}/files/take/"
                            "r{2}.toml\t-\t-\n",
                            STAGING, BACKUP, i);
       }},
      {"moved folders",
       [&](std::size_t i) { return fmt::format("place\t{}\tgone{}\n", identity_of(root / "take"), i); }},
      {"deep paths",
       [&](std::size_t i) {
         return fmt::format("file\t0\t{0}/files/x{2}\t{3}/x{2}\t{1}/files/x{2}\t-\t-\n", STAGING,
                            BACKUP, i, deep);
       }},
      {"folders to make", [](std::size_t i) { return fmt::format("folder\ttake/f{}\n", i); }},
  };
  for (const auto& [name, line] : shapes) {
    fs::remove_all(root);
    fs::create_directories(root / "take" / "d" / "d" / "d");
    fs::create_directories(root / STAGING / "files");
    const std::string text = journal_text(root, line);
    std::ofstream(root / ".quiltra-journal-1-bench", std::ios::binary) << text;
    const auto start = bench::Clock::now();
    runtime::RecoveryRefusals refusals;
    runtime::recover_staged_files(root, refusals);
    fmt::print("{:<16} {:6.2f} MB  {:6.2f} s  ({} refused)\n", name, text.size() / 1e6,
               bench::seconds_since(start), refusals.count());
  }
  fs::remove_all(root);
}
