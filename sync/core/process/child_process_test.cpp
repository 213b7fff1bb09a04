/*
 * Runs real programs through run_program and ChildProcess to check capture, argument passing,
 * killing and end of output. The limits are far longer than the programs need, except where the
 * limit itself is tested, so a slow machine does not cause false failures.
 */
#include "sync/core/process/child_process.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/errors.h"

namespace quiltra::sync {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, CapturesBothOutputsWithoutBlockingOnFullPipes) {
  // Two megabytes on each stream: far more than a pipe holds, so both must be read concurrently.
  std::vector<std::string> argv{
      "/usr/bin/python3", "-c",
      "import sys; sys.stdout.write('o' * 2000000); sys.stderr.write('e' * 2000000); sys.exit(3)"};
  ProgramOutput out = run_program(argv, 120s);
  ASSERT_TRUE(out.exit_code.has_value());
  EXPECT_EQ(*out.exit_code, 3);
  EXPECT_EQ(out.stdout_text.size(), 2000000u);
  EXPECT_EQ(out.stderr_text.size(), 2000000u);
  EXPECT_FALSE(out.timed_out);
}

TEST(RunProgram, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // printf reuses its format for each remaining argument, so the bars show where one argument ends
  // and the next begins.
  std::vector<std::string> argv{"printf", "%s|", "a b", "$(echo no)", ";", "'q'"};
  ProgramOutput out = run_program(argv, 60s);
  EXPECT_EQ(out.stdout_text, "a b|$(echo no)|;|'q'|");
}

TEST(RunProgram, TimeLimitKillsTheChild) {
  // exec puts sleep in the shell's place under the same pid, so the kill hits sleep itself and
  // leaves no orphan behind.
  std::vector<std::string> argv{"sh", "-c", "echo started >&2; exec sleep 60"};
  auto begin = std::chrono::steady_clock::now();
  ProgramOutput out = run_program(argv, 0.5s);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.exit_code.has_value());
  // Output that arrived before the kill is still returned.
  EXPECT_EQ(out.stderr_text, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 50s);  // killed, not waited out
}

TEST(RunProgram, StopRequestKillsTheChild) {
  std::stop_source source;
  // Declared after source, so the thread is joined before source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  ProgramOutput out = run_program(std::vector<std::string>{"sleep", "60"}, 120s, source.get_token());
  EXPECT_TRUE(out.stopped);
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.exit_code.has_value());
}

TEST(RunProgram, MissingProgramIsAnOSError) {
  EXPECT_THROW(run_program(std::vector<std::string>{"quiltra-no-such-program"}, 10s), OSError);
  EXPECT_FALSE(find_program_on_path("quiltra-no-such-program").has_value());
  EXPECT_EQ(find_program_on_path("sh")->filename(), "sh");
}

TEST(ChildProcess, StreamsExactBlocksAndReportsTheEnd) {
  ChildProcess child = ChildProcess::spawn(
      std::vector<std::string>{"/usr/bin/python3", "-c", "import sys; sys.stdout.write('x' * 25)"});
  std::array<std::byte, 10> block{};
  EXPECT_TRUE(child.read_stdout_exact(block));
  EXPECT_TRUE(child.read_stdout_exact(block));
  EXPECT_FALSE(child.read_stdout_exact(block));  // only 5 left
  // The earlier false came from end of output, not from a kill, so the exit code is still 0.
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace quiltra::sync
