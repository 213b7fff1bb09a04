/*
 * Checks that a child started by spawn_tied_to_thread is killed once its starting thread ends,
 * that run_program hands back the exit code and both output streams, and that a missing program
 * surfaces as an exception in the caller. Waiting goes through a polling helper with a deadline,
 * so a surviving child fails the test rather than hanging it.
 */
#include "runtime/system/tied_spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/subprocess.h"

namespace quiltra::runtime {
namespace {

// The child's end as waitpid reports it, waiting at most `limit`; empty when it still runs.
std::optional<int> wait_for_end(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. A match also reaps the child, so its
    // pid must not be signalled or waited for afterwards.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(TiedSpawn, TheChildIsKilledWhenTheThreadThatStartedItEnds) {
  pid_t child = -1;
  std::thread([&] {
    const std::vector<std::string> argv = {"sleep", "600"};
    child = spawn_tied_to_thread(argv, {-1, -1, -1});
  }).join();
  ASSERT_GT(child, 0);
  // Well below the 600 seconds of the sleep, so the child cannot have ended by itself.
  const auto status = wait_for_end(child, std::chrono::seconds(60));
  // The failing assertion below leaves the test, so a surviving child is killed and reaped first.
  if (!status) ::kill(child, SIGKILL), ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(status) << "the child outlived its thread";
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(TiedSpawn, RunsWithTheGivenStreamsAndReportsAMissingProgram) {
  // Output and error reach the caller; a signal this process ignores is not ignored there.
  const std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "grep -q SigIgn:.0000000000000000 /proc/self/status && echo clean; echo e >&2"};
  // An ignored signal stays ignored across exec: unless it is reset for the child, SIGPIPE sets a
  // bit in SigIgn, grep fails and "clean" is missing.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const ProgramOutput output = run_program(argv);
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.stdout_text, "clean\n");
  EXPECT_EQ(output.stderr_text, "e\n");

  const std::vector<std::string> missing = {"quiltra-no-such-program"};
  EXPECT_THROW(spawn_tied_to_thread(missing, {-1, -1, -1}), FileNotFoundError);
  const std::vector<std::string> missing_path = {"/nonexistent/program"};
  EXPECT_THROW(spawn_tied_to_thread(missing_path, {-1, -1, -1}), FileNotFoundError);
}

}  // namespace
}  // namespace quiltra::runtime
