#pragma once
// The count of a commit's file-system steps, by which crash tests stop a commit between any two.

#include <filesystem>

namespace quiltra::runtime {

// Counts the file-system steps of one commit and its roll-back or finish. For crash tests, the
// environment variable QUILTRA_TEST_KILL_AT_COMMIT_STEP=N makes the process kill itself (SIGKILL)
// just before its Nth step, QUILTRA_TEST_COMMIT_STEP_DELAY_MS=M makes each step wait M ms first
// (to interleave commits), and QUILTRA_TEST_COMMIT_STEP_GATE=<folder> holds the Nth step while
// "<folder>/step-N.hold" is there, once it has written "<folder>/step-N.reached" (to act between
// two steps).
class CommitSteps {
 public:
  // `killable`: false for a recovery, which a restarted process runs with the same environment.
  explicit CommitSteps(bool killable = true);
  void next();

 private:
  long kill_at_ = 0;
  long delay_ms_ = 0;
  std::filesystem::path gate_;
  long done_ = 0;
};

}  // namespace quiltra::runtime
