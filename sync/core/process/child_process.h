#pragma once
// Child programs started from an argument vector (never through a shell), with standard input
// from /dev/null and both output pipes read so the child never blocks on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quiltra::sync {

// The program's full path when `name` is found on PATH as an executable file (as a shell would).
std::optional<std::filesystem::path> find_program_on_path(const std::string& name);

// A running child whose standard output the caller reads (a decoder stream, for instance).
// Standard error is collected while reading. Destroying a child that still runs kills it.
class ChildProcess {
 public:
  // Starts argv[0] looked up on PATH. Throws OSError when the program cannot be started.
  static ChildProcess spawn(std::span<const std::string> argv);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Fills `buffer` from standard output. False when the output ended first or a stop was
  // requested (the child is then killed).
  bool read_stdout_exact(std::span<std::byte> buffer, std::stop_token stop = {});

  // Reads both outputs until they end or the deadline passes or a stop is requested; kills the
  // child in the last two cases. Returns true when both outputs ended normally.
  bool drain_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  // Waits for the child to end; the exit code, or minus the signal that ended it.
  int wait();
  void kill();

  pid_t pid() const { return pid_; }
  const std::string& stdout_text() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }

 private:
  ChildProcess(pid_t pid, int stdout_fd, int stderr_fd);
  // One poll round: appends what arrived (stdout only when `keep_stdout`), closes ended pipes.
  void pump(int timeout_ms, bool keep_stdout);
  void close_pipes();
  void end() noexcept;  // kills and reaps a running child, closes the pipes

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> exit_status_;
  std::string stdout_;
  std::string stderr_;
};

struct ProgramOutput {
  std::optional<int> exit_code;  // null when the child was killed for the limit or a stop
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool stopped = false;
};

// Runs a program to its end, capturing both outputs. A child still running when `time_limit`
// passes or `stop` is requested is killed and reaped.
ProgramOutput run_program(std::span<const std::string> argv,
                          std::chrono::duration<double> time_limit, std::stop_token stop = {});

}  // namespace quiltra::sync
