#include "runtime/system/staged_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdio.h>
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
    StagedFiles staged(scratch.path());
    stage_new_outputs(staged);
    EXPECT_FALSE(fs::exists(scratch.path() / "calibrations"));
    std::ifstream old(take() / "result.toml");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old result");
  }
  EXPECT_EQ(snapshot(scratch.path()), before);
}

TEST_F(StagedFilesTest, CommitPutsEveryFileInPlaceAndKeepsTheOthers) {
  {
    StagedFiles staged(scratch.path());
    stage_new_outputs(staged);
    staged.commit();
  }
  EXPECT_EQ(snapshot(scratch.path()), after());
}

TEST_F(StagedFilesTest, RollBackAfterCommitRestoresThePreviousFilesExactly) {
  StagedFiles staged(scratch.path());
  stage_new_outputs(staged);
  staged.commit();
  ASSERT_TRUE(fs::exists(scratch.path() / "calibrations" / "last.toml"));
  staged.roll_back();
  EXPECT_EQ(snapshot(scratch.path()), before);
}

// A commit writes only into the folders it began with: a take exchanged with another under the
// commit's lock (once its folders are recorded), or replaced before the commit, receives nothing
// and the other folder is left as it was. A root moved before its staging is dropped keeps none.
TEST_F(StagedFilesTest, AFolderExchangedReplacedOrMovedMidwayReceivesNothingAndKeepsNoStaging) {
  const fs::path other = scratch.path() / "other";
  const fs::path moved = scratch.path() / "moved";
  write_file_atomically(other / "result.toml", "other result");
  before = snapshot(scratch.path());
  const auto exchange = [&] {
    ASSERT_EQ(::renameat2(AT_FDCWD, take().c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
  };
  const auto error_of = [](StagedFiles& staged) -> std::string {
    try {
      staged.commit();
    } catch (const OSError& error) {
      return error.what();
    }
    return "committed";
  };
  {
    StagedFiles staged(scratch.path());
    stage_new_outputs(staged);
    staged.set_commit_check(exchange);
    EXPECT_NE(error_of(staged).find("its folder was moved or replaced during the commit"),
              std::string::npos);
  }
  exchange();
  EXPECT_EQ(snapshot(scratch.path()), before);

  {
    StagedFiles staged(scratch.path());
    staged.expect_folder(take(), *identity_at(AT_FDCWD, take().c_str()));
    stage_new_outputs(staged);
    fs::rename(take(), moved);
    fs::create_directory(take());
    EXPECT_EQ(error_of(staged), take().string() + " was moved, removed or replaced: nothing was placed");
    EXPECT_TRUE(fs::is_empty(take()));
  }
  fs::remove(take());
  fs::rename(moved, take());
  EXPECT_EQ(snapshot(scratch.path()), before);

  {
    StagedFiles staged(take());
    write_file_atomically(staged.stage_folder(take() / ".annotated_videos") / "cam1.mp4", "partial");
    fs::rename(take(), moved);
  }
  fs::rename(moved, take());
  EXPECT_EQ(snapshot(scratch.path()), before);
}

TEST_F(StagedFilesTest, StagingRemovesWhatAKilledWriterLeftAndNothingElse) {
  // A leftover is stale when its owner's lock is free, whatever process id its name carries (a
  // process in another PID namespace may have any): this process's own, or that of the first
  // process. One whose lock is held stays.
  const fs::path own_id =
      scratch.path() / (".quiltra-staging-" + std::to_string(::getpid()) + "-a");
  const fs::path first_id = scratch.path() / ".quiltra-staging-1-b";
  const fs::path live = scratch.path() / ".quiltra-staging-99999999-c";
  write_file_atomically(own_id / "files" / "result.toml", "half written");
  write_file_atomically(first_id / "files" / "result.toml", "half written");
  const UniqueFd held = make_locked_folder(live);
  write_file_atomically(live / "files" / "result.toml", "being written");
  StagedFiles staged(scratch.path());
  write_file_atomically(staged.stage(take() / "result.toml"), "new result");
  EXPECT_FALSE(fs::exists(own_id));
  EXPECT_FALSE(fs::exists(first_id));
  EXPECT_TRUE(fs::exists(live / "files" / "result.toml"));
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
        StagedFiles staged(scratch.path());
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
    StagedFiles staged(scratch.path());
    stage_new_outputs(staged);
    staged.commit();
    // A folder where the file was cannot be renamed over.
    fs::remove(take() / "result.toml");
    fs::create_directories(take() / "result.toml" / "in the way");
    staged.roll_back();
  }
  const auto left = snapshot(scratch.path());
  EXPECT_TRUE(std::ranges::any_of(left, [](const auto& entry) {
    return entry.first.starts_with(".quiltra-backup-") && entry.second == "old result";
  }));
  fs::remove_all(take() / "result.toml");
  recover_staged_files_below(scratch.path());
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
          StagedFiles staged(scratch.path());
          write_file_atomically(staged.stage(shared), name);
          staged.commit();
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "a commit failed: %s\n", error.what());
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
  const auto left = snapshot(scratch.path());
  EXPECT_FALSE(std::ranges::any_of(left, [](const auto& entry) {
    return entry.first.find(".quiltra-") != std::string::npos;  // nothing hidden stays behind
  }));
  EXPECT_TRUE(left.at("calibrations/last.toml") == "a" || left.at("calibrations/last.toml") == "b");
}

}  // namespace
}  // namespace quiltra::runtime
