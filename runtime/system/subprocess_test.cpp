#include "runtime/system/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, FeedsInputReturnsOutputAndPassesNoOpenFiles) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(inherited, 0);
  std::string big_input(1 << 20, 'x');
  const std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "wc -c; ls /proc/self/fd | wc -l >&2; exit 7"};
  const ProgramOutput result = run_program(argv, {.input = big_input});
  ::close(inherited);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.stdout_text, "1048576\n");
  // 0, 1, 2 and the descriptor ls opens for the listing
  EXPECT_EQ(result.stderr_text, "4\n");
}

TEST(RunProgram, CapturesBothOutputsWithoutBlockingOnFullPipes) {
  // Two megabytes on each stream: far more than a pipe holds, so both must be read concurrently.
  std::vector<std::string> argv{
      "/usr/bin/python3", "-c",
      "import sys; sys.stdout.write('o' * 2000000); sys.stderr.write('e' * 2000000); sys.exit(3)"};
  ProgramOutput out = run_program(argv, {.time_limit = 120s});
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_text.size(), 2000000u);
  EXPECT_EQ(out.stderr_text.size(), 2000000u);
  EXPECT_FALSE(out.timed_out);
}

TEST(RunProgram, ABoundKeepsTheHeadAndTheTailAndCountsWhatItLeftOut) {
  // 20 MB on standard output between two markers, a short standard error, and a bound of 64 KiB:
  // the kept text holds both markers and says how much is missing; a short output is whole.
  std::vector<std::string> argv{
      "/usr/bin/python3", "-c",
      "import sys\n"
      "sys.stdout.write('HEAD' + 'x' * 20000000 + 'TAIL')\n"
      "sys.stderr.write('short')"};
  constexpr std::size_t keep = 64 * 1024;
  ProgramOutput out = run_program(argv, {.time_limit = 120s, .keep_output_bytes = keep});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stderr_text, "short");
  const std::string& text = out.stdout_text;
  EXPECT_EQ(text.substr(0, 4), "HEAD");
  EXPECT_EQ(text.substr(text.size() - 4), "TAIL");
  const std::size_t left_out = 20000008 - 2 * keep;
  EXPECT_NE(text.find("\n[... " + std::to_string(left_out) + " bytes of output left out ...]\n"), std::string::npos)
      << text.substr(keep, 100);
  EXPECT_LT(text.size(), 2 * keep + 100);
}

TEST(RunProgram, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  std::vector<std::string> argv{"printf", "%s|", "a b", "$(echo no)", ";", "'q'"};
  ProgramOutput out = run_program(argv);
  EXPECT_EQ(out.stdout_text, "a b|$(echo no)|;|'q'|");
}

TEST(RunProgram, TimeLimitKillsTheChild) {
  std::vector<std::string> argv{"sh", "-c", "echo started >&2; exec sleep 60"};
  auto begin = std::chrono::steady_clock::now();
  ProgramOutput out = run_program(argv, {.time_limit = 0.5s});
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.exit_code.has_value());
  EXPECT_EQ(out.stderr_text, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 50s);  // killed, not waited out
}

// A false positive of GCC 12 inside <stop_token>: the source's constructor passes the source, not
// yet built, as a tag to its state's constructor, which never reads it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(RunProgram, StopRequestKillsTheChild) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  ProgramOutput out = run_program(std::vector<std::string>{"sleep", "60"},
                                  {.time_limit = 120s, .stop = source.get_token()});
  EXPECT_TRUE(out.stopped);
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.exit_code.has_value());
}
#pragma GCC diagnostic pop

TEST(RunProgram, MissingProgramIsAFileNotFoundError) {
  EXPECT_THROW(run_program(std::vector<std::string>{"/no/such/program"}), FileNotFoundError);
  EXPECT_THROW(run_program(std::vector<std::string>{"quiltra-no-such-program"}), FileNotFoundError);
  EXPECT_FALSE(find_program_on_path("quiltra-no-such-program").has_value());
  EXPECT_EQ(find_program_on_path("sh")->filename(), "sh");
}

TEST(Subprocess, StreamsExactBlocksAndReportsTheEnd) {
  Subprocess child = Subprocess::spawn(
      std::vector<std::string>{"/usr/bin/python3", "-c", "import sys; sys.stdout.write('x' * 25)"});
  std::array<std::byte, 10> block{};
  EXPECT_TRUE(child.read_stdout_exact(block));
  EXPECT_TRUE(child.read_stdout_exact(block));
  EXPECT_FALSE(child.read_stdout_exact(block));  // only 5 left
  EXPECT_EQ(child.wait(), 0);
}

TEST(Subprocess, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    Subprocess child = Subprocess::spawn(std::vector<std::string>{"sleep", "60"});
    pid = child.pid();
  }
  // Reaped: the pid is no longer this process's child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Subprocess, ADetachedChildRunsOnAndIsReapedWhenItEnds) {
  const pid_t pid = start_detached(std::vector<std::string>{"sleep", "0.3"});
  EXPECT_EQ(::kill(pid, 0), 0);  // still running after the call returned
  // Once it ended, it is gone from the process table (no zombie).
  for (int i = 0; i < 100 && std::filesystem::exists("/proc/" + std::to_string(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace quiltra::runtime
