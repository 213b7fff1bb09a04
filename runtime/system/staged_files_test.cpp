#include "runtime/system/staged_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
    write_old_files();
    before = snapshot(scratch.path());
  }
  fs::path take() const { return scratch.path() / "take"; }

  void write_old_files() {
    fs::create_directories(scratch.path());
    for (const auto& entry : fs::directory_iterator(scratch.path())) fs::remove_all(entry.path());
    write_file_atomically(take() / "result.toml", "old result");
    write_file_atomically(take() / "output_data" / "a.npy", "old a");
    write_file_atomically(take() / "output_data" / "kept.csv", "not rewritten");
  }

  // The files once stage_new_outputs() is committed.
  std::map<std::string, std::string> after() const {
    auto expected = before;
    expected["take/result.toml"] = "new result";
    expected["take/output_data/a.npy"] = "new a";
    expected["take/output_data/sub"] = "(folder)";
    expected["take/output_data/sub/b.npy"] = "new b";
    expected["calibrations"] = "(folder)";
    expected["calibrations/last.toml"] = "new last";
    return expected;
  }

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
  EXPECT_EQ(snapshot(scratch.path()), after());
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
  // And one that has ended but was never reaped: a zombie is gone too.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  ::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);
  const fs::path stale = take() / (".quiltra-staging-" + std::to_string(ended) + "-abc123");
  const fs::path unreaped = take() / (".quiltra-staging-" + std::to_string(zombie) + "-ghi789");
  const fs::path live = take() / (".quiltra-staging-" + std::to_string(::getpid()) + "-def456");
  write_file_atomically(stale / "result.toml", "half written");
  write_file_atomically(unreaped / "result.toml", "half written");
  write_file_atomically(live / "result.toml", "being written");
  StagedFiles staged;
  write_file_atomically(staged.stage(take() / "result.toml"), "new result");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(unreaped));
  EXPECT_TRUE(fs::exists(live / "result.toml"));
  ::waitpid(zombie, nullptr, 0);
}

// Runs `work` in a child process that kills itself before its commit's step `step`; true when it
// was killed there, false when the work ended first.
bool killed_at_step(long step, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("QUILTRA_TEST_KILL_AT_COMMIT_STEP", std::to_string(step).c_str(), 1);
    try {
      work();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

TEST_F(StagedFilesTest, AProcessKilledAtAnyStepLeavesTheOldOrTheNewSetOnceRecovered) {
  // Each run's outcome after recovery, step by step: 'o' the old set, 'n' the new one.
  struct Run {
    std::string name;
    bool roll_back;
    std::string pattern;  // the outcomes in step order, as a regular expression
  };
  const Run runs[] = {
      {"commit, then finish", false, "o+n+"},
      {"commit, then roll back", true, "o+n+o+"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::string outcomes;
    for (long step = 1;; ++step) {
      ASSERT_LT(step, 200);
      write_old_files();
      const bool killed = killed_at_step(step, [&] {
        StagedFiles staged;
        stage_new_outputs(staged);
        staged.commit();
        if (run.roll_back) staged.roll_back();
      });
      recover_staged_files_below(scratch.path());
      const auto now = snapshot(scratch.path());
      ASSERT_TRUE(now == before || now == after()) << "step " << step;
      outcomes += now == before ? 'o' : 'n';
      if (!killed) break;
    }
    EXPECT_TRUE(std::regex_match(outcomes, std::regex(run.pattern))) << outcomes;
  }
}

TEST_F(StagedFilesTest, ARollBackThatCannotRestoreAFileKeepsItsBackupForTheNextRecovery) {
  {
    StagedFiles staged;
    stage_new_outputs(staged);
    staged.commit();
    // A folder where the file was cannot be renamed over.
    fs::remove(take() / "result.toml");
    fs::create_directories(take() / "result.toml" / "in the way");
    staged.roll_back();
  }
  const auto left = snapshot(take());
  EXPECT_TRUE(std::ranges::any_of(left, [](const auto& entry) {
    return entry.first.starts_with(".quiltra-backup-") && entry.second == "old result";
  }));
  fs::remove_all(take() / "result.toml");
  recover_staged_files_below(scratch.path(), /*at_start=*/true);
  EXPECT_EQ(snapshot(scratch.path()), before);
}

TEST_F(StagedFilesTest, ConcurrentCommitsIntoASharedFolderNeverFailAndReadersNeverMissTheFile) {
  const fs::path shared = scratch.path() / "calibrations" / "last.toml";
  write_file_atomically(shared, "first");
  std::vector<pid_t> writers;
  for (const std::string name : {"a", "b"}) {
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        for (int i = 0; i < 200; ++i) {
          StagedFiles staged;
          write_file_atomically(staged.stage(shared), name);
          staged.commit();
        }
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(child);
  }
  int missing = 0;
  for (std::size_t running = writers.size(); running > 0;) {
    if (!fs::exists(shared)) ++missing;
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a commit failed";
      --running;
    }
  }
  EXPECT_EQ(missing, 0);
  const auto left = snapshot(shared.parent_path());
  EXPECT_EQ(left.size(), 1u);  // nothing hidden stays behind
  EXPECT_TRUE(left.at("last.toml") == "a" || left.at("last.toml") == "b");
}

}  // namespace
}  // namespace quiltra::runtime
