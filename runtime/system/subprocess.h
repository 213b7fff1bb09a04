#pragma once
// Child programs run from an argument vector (never through a shell), so no character of an
// argument can change what runs. A child gets only its standard streams: no socket or file of this
// process (a listening server socket above all) outlives it in a program that may run for long. It
// starts with default signal handling and nothing blocked, whatever this process set.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

// The program's full path when `name` is found as an executable file, on PATH when it has no '/'
// (as a shell would find it).
std::optional<std::filesystem::path> find_program_on_path(const std::string& name);

// A running child program. Its standard input is `input` (/dev/null when empty); its standard
// output and error are pipes this process reads, so the child never blocks on a full pipe.
// Destroying a child that still runs kills and reaps it, and the kernel kills it when the thread
// that started it ends (tied_spawn.h), so it never outlives a worker that is killed.
class Subprocess {
 public:
  // Starts argv[0] (looked up on PATH when it has no '/'). A program that is not found is a
  // FileNotFoundError naming it; any other failure to start is an OSError.
  static Subprocess spawn(std::span<const std::string> argv, std::string input = {});

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  // Fills `buffer` from standard output (a decoder stream, for instance), collecting standard
  // error meanwhile. False when the output ended first or a stop was requested (the child is then
  // killed).
  bool read_stdout_exact(std::span<std::byte> buffer, std::stop_token stop = {});

  // Reads both outputs until they end, or the deadline passes or a stop is requested; kills the
  // child in the last two cases. Returns true when both outputs ended normally.
  bool drain_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  // From now on keeps only the first and the last `keep_bytes` bytes of each output (0: all), so
  // that a child that prints without end cannot grow this process; the bytes between are counted.
  void bound_output(std::size_t keep_bytes) { keep_output_bytes_ = keep_bytes; }
  // The captured output; with a bound and bytes left out, its head, a line saying how many bytes
  // were left out, and its tail.
  std::string captured_stdout() const;
  std::string captured_stderr() const;

  // Waits for the child to end: its exit code, or minus the signal that ended it.
  int wait();
  void kill();

  pid_t pid() const { return pid_; }
  const std::string& stdout_text() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }

 private:
  Subprocess() = default;
  static Subprocess start(std::span<const std::string> argv, std::string input, bool piped);
  friend int run_and_wait(std::span<const std::string> argv);
  friend pid_t start_detached(std::span<const std::string> argv);

  // One poll round of at most `timeout_ms`: writes pending input, collects standard error and
  // standard output (into `stdout_target` when it is not empty, else into stdout_), closes the
  // pipes that ended. Returns the bytes put into `stdout_target`.
  std::size_t pump(int timeout_ms, std::span<std::byte> stdout_target = {});
  void write_input();
  void end() noexcept;  // kills and reaps a running child, closes the pipes

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  UniqueFd stdin_fd_;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  std::string input_;
  std::size_t input_written_ = 0;
  std::string stdout_;
  std::string stderr_;
  std::size_t keep_output_bytes_ = 0;
  std::size_t stdout_dropped_ = 0;
  std::size_t stderr_dropped_ = 0;
};

struct RunOptions {
  std::string input{};  // fed to standard input; /dev/null when empty
  std::optional<std::chrono::duration<double>> time_limit{};  // none: waits for the end
  std::stop_token stop{};
  // Keep only the first and last this many bytes of each output (0: all); see bound_output.
  std::size_t keep_output_bytes = 0;
};

struct ProgramOutput {
  std::optional<int> exit_code;  // as Subprocess::wait; empty when killed for the limit or a stop
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool stopped = false;
};

// Runs a program to its end, capturing both outputs. A child still running when the time limit
// passes or a stop is requested is killed and reaped.
ProgramOutput run_program(std::span<const std::string> argv, RunOptions options = {});

// Runs the program on this process's own standard streams and waits for it to end; returns its
// exit status as Subprocess::wait. For launchers whose children may outlive them (nothing waits
// on their output).
int run_and_wait(std::span<const std::string> argv);

// Starts the program on this process's standard streams and returns its process id at once; a
// thread of its own waits for its end, so it never lingers as a zombie. For programs the user
// keeps open (a scene opened in Blender).
pid_t start_detached(std::span<const std::string> argv);

}  // namespace quiltra::runtime
