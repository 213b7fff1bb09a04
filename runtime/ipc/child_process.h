#pragma once
// A child program started with posix_spawn (safe in a multithreaded process, unlike fork), with
// optional pipes to its standard input and from its standard output; it inherits no other
// descriptor. A ChildProcess that is destroyed while its program still runs kills and reaps it, so
// no child outlives its owner object.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

struct SpawnOptions {
  // "NAME=value" entries added to this environment, in place of inherited ones of the same name.
  std::vector<std::string> extra_environment{};
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  std::vector<int> blocked_signals{};  // held pending in the child until it unblocks them
  // A process group of the child's own (with the programs it starts): a signal a terminal sends
  // to its foreground group (Ctrl+C) reaches this process alone.
  bool own_process_group = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Exit status once ended: the exit code, or minus the signal number. Empty while running.
  std::optional<int> poll();
  // Waits at most `timeout_s` seconds (forever when empty) and returns poll().
  std::optional<int> wait(std::optional<double> timeout_s = std::nullopt);
  bool is_alive() { return started() && !poll().has_value(); }
  void send_signal(int signal) const;

  void write_stdin(std::string_view data);
  void close_stdin();
  // One line of the child's output without its line break; empty at end of output or timeout.
  std::optional<std::string> read_stdout_line(double timeout_s);

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd stdin_fd_;
  UniqueFd stdout_fd_;
  std::string stdout_buffer_;
};

// The running program's own file (for re-executing it in another role).
std::filesystem::path current_executable();

}  // namespace quiltra::runtime
