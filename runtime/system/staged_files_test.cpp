#include "runtime/system/staged_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "runtime/system/atomic_file.h"
#include "testing/scratch_folder.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;

// Every entry below `folder` with the content of each file, hidden entries included.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string content = "(folder)";
    if (entry.is_regular_file()) {
      std::ostringstream text;
      text << std::ifstream(entry.path()).rdbuf();
      content = text.str();
    }
    entries[entry.path().lexically_relative(folder).string()] = content;
  }
  return entries;
}

class StagedFilesTest : public ::testing::Test {
 protected:
  StagedFilesTest() : scratch("staged_files") {
    write_file_atomically(take() / "result.toml", "old result");
    write_file_atomically(take() / "output_data" / "a.npy", "old a");
    write_file_atomically(take() / "output_data" / "kept.csv", "not rewritten");
    before = snapshot(scratch.path());
  }
  fs::path take() const { return scratch.path() / "take"; }

  // Stages new versions of the two files, a new file in output_data and one in a folder that
  // does not exist yet.
  void stage_new_outputs(StagedFiles& staged) {
    write_file_atomically(staged.stage(take() / "result.toml"), "new result");
    const fs::path output_data = staged.stage_folder(take() / "output_data");
    write_file_atomically(output_data / "a.npy", "new a");
    write_file_atomically(output_data / "sub" / "b.npy", "new b");
    write_file_atomically(staged.stage(scratch.path() / "calibrations" / "last.toml"), "new last");
  }

  test_helpers::ScratchFolder scratch;
  std::map<std::string, std::string> before;
};

TEST_F(StagedFilesTest, NothingChangesUntilCommitAndAnUncommittedStageLeavesNoTrace) {
  {
    StagedFiles staged;
    stage_new_outputs(staged);
    EXPECT_FALSE(fs::exists(scratch.path() / "calibrations"));
    std::ifstream old(take() / "result.toml");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old result");
  }
  EXPECT_EQ(snapshot(scratch.path()), before);
}

TEST_F(StagedFilesTest, CommitPutsEveryFileInPlaceAndKeepsTheOthers) {
  {
    StagedFiles staged;
    stage_new_outputs(staged);
    staged.commit();
  }
  auto expected = before;
  expected["take/result.toml"] = "new result";
  expected["take/output_data/a.npy"] = "new a";
  expected["take/output_data/sub"] = "(folder)";
  expected["take/output_data/sub/b.npy"] = "new b";
  expected["calibrations"] = "(folder)";
  expected["calibrations/last.toml"] = "new last";
  EXPECT_EQ(snapshot(scratch.path()), expected);
}

TEST_F(StagedFilesTest, RollBackAfterCommitRestoresThePreviousFilesExactly) {
  StagedFiles staged;
  stage_new_outputs(staged);
  staged.commit();
  ASSERT_TRUE(fs::exists(scratch.path() / "calibrations" / "last.toml"));
  staged.roll_back();
  EXPECT_EQ(snapshot(scratch.path()), before);
}

TEST_F(StagedFilesTest, StagingRemovesWhatAKilledWriterLeftAndNothingElse) {
  // A process that has ended (reaped) and one that runs: this test's own.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const fs::path stale = take() / (".quiltra-staging-" + std::to_string(ended) + "-abc123");
  const fs::path live = take() / (".quiltra-staging-" + std::to_string(::getpid()) + "-def456");
  write_file_atomically(stale / "result.toml", "half written");
  write_file_atomically(live / "result.toml", "being written");
  StagedFiles staged;
  write_file_atomically(staged.stage(take() / "result.toml"), "new result");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live / "result.toml"));
}

}  // namespace
}  // namespace quiltra::runtime
