/*
 * Starts programs with posix_spawn and collects their standard output and standard error through
 * two pipes. spawn gives the read ends to a ChildProcess, which empties them with poll, either
 * into its own strings (drain_until through pump) or into a caller's buffer (read_stdout_exact). A
 * descriptor of -1 marks a finished stream, and a set exit_status_ means that the pid must not be
 * signalled or waited for again. run_program spawns, drains and then waits, because waiting first
 * could hang on a child stuck writing to a full pipe.
 */
#include "sync/core/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/errors.h"

extern char** environ;

namespace quiltra::sync {
namespace {

// Long enough to keep the loop cheap, short enough to notice a stop request quickly.
constexpr int kPollSliceMs = 50;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec so children started by other threads never hold our write ends.
  if (pipe2(fds, O_CLOEXEC) != 0) throw OSError(fmt::format("pipe failed: {}", std::strerror(errno)));
  return {fds[0], fds[1]};
}

// Resets the caller's descriptor to -1, so a repeated call does nothing and cannot close a number
// the system has since reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Folds a waitpid status into one int: an exit with code 3 gives 3, death by SIGKILL gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<std::filesystem::path> find_program_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(name)) return name;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view rest = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    // The last entry needs no special case, since substr cuts a count of npos at the end. "/a::/b"
    // yields "/a", "" and "/b", and the empty entry means the current folder.
    std::string dir(rest.substr(0, colon));
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    // Folders often carry the execute bit too, so access alone would accept them. The error_code
    // overload keeps a missing candidate from throwing.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(pid_t pid, int stdout_fd, int stderr_fd)
    : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

// The source is left with -1 for its pid and descriptors, so its destructor neither kills the
// child nor closes the pipes that now belong here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { end(); }

// The kill has to come before the wait, which would otherwise last as long as the child cares to
// run.
void ChildProcess::end() noexcept {
  if (pid_ > 0 && !exit_status_) {
    kill();
    wait();
  }
  close_pipes();
}

ChildProcess ChildProcess::spawn(std::span<const std::string> argv) {
  if (argv.empty()) throw ValueError("No program given");
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the child keeps descriptors 1 and 2 while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);

  // The child starts with default signal handling and nothing blocked, whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its own write ends, or the reads would never see end of file after the
  // child exits.
  close_fd(out.write_end);
  close_fd(err.write_end);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    close_fd(out.read_end);
    close_fd(err.read_end);
    throw OSError(fmt::format("Cannot start {}: {}", argv[0], std::strerror(rc)));
  }
  return ChildProcess(pid, out.read_end, err.read_end);
}

void ChildProcess::close_pipes() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// Does at most one read per stream, so callers loop. Without keep_stdout the bytes are still read,
// then dropped, which keeps the pipe from filling.
void ChildProcess::pump(int timeout_ms, bool keep_stdout) {
  pollfd fds[2];
  int n = 0;
  if (stdout_fd_ >= 0) fds[n++] = {stdout_fd_, POLLIN, 0};
  if (stderr_fd_ >= 0) fds[n++] = {stderr_fd_, POLLIN, 0};
  if (n == 0) return;
  int ready = ::poll(fds, n, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return;
    throw OSError(fmt::format("poll failed: {}", std::strerror(errno)));
  }
  char chunk[65536];
  for (int i = 0; i < n; ++i) {
    // A hang-up can arrive with data still in the pipe, so it leads to a read as well; only a read
    // that returns 0 or fails closes the stream.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    bool is_stdout = fds[i].fd == stdout_fd_;
    ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close_fd(is_stdout ? stdout_fd_ : stderr_fd_);
    } else if (!is_stdout) {
      stderr_.append(chunk, static_cast<std::size_t>(got));
    } else if (keep_stdout) {
      stdout_.append(chunk, static_cast<std::size_t>(got));
    }
  }
}

// Has no deadline of its own; only a stop request cuts it short. When the output ends early, the
// bytes read so far stay in the buffer and the result is false.
bool ChildProcess::read_stdout_exact(std::span<std::byte> buffer, std::stop_token stop) {
  std::size_t filled = 0;
  // Whatever a previous pump left in stdout_ comes first.
  std::size_t take = std::min(buffer.size(), stdout_.size());
  std::memcpy(buffer.data(), stdout_.data(), take);
  stdout_.erase(0, take);
  filled = take;
  while (filled < buffer.size()) {
    if (stop.stop_requested()) {
      kill();
      return false;
    }
    if (stdout_fd_ < 0) return false;
    pollfd fds[2];
    int n = 0;
    fds[n++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) fds[n++] = {stderr_fd_, POLLIN, 0};
    int ready = ::poll(fds, n, kPollSliceMs);
    if (ready < 0 && errno != EINTR) throw OSError(fmt::format("poll failed: {}", std::strerror(errno)));
    if (ready <= 0) continue;
    // Standard error is emptied here too, since a child blocked on it would never write the
    // awaited output. fds[1] is filled only when n is 2.
    if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char chunk[4096];
      ssize_t got = ::read(stderr_fd_, chunk, sizeof chunk);
      if (got > 0) stderr_.append(chunk, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) close_fd(stderr_fd_);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Asks for just the missing bytes, so the next block's data stays in the pipe.
      ssize_t got = ::read(stdout_fd_, buffer.data() + filled, buffer.size() - filled);
      if (got > 0) filled += static_cast<std::size_t>(got);
      else if (got == 0 || errno != EINTR) close_fd(stdout_fd_);
    }
  }
  return true;
}

// Finishes when both pipes close, not when the child exits, and does not reap it: wait must
// follow.
bool ChildProcess::drain_until(std::chrono::steady_clock::time_point deadline,
                               std::stop_token stop) {
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      kill();
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With 700 ms left this polls for 50 ms, with 12 ms left for 12, so neither a stop nor the
    // deadline is noticed late.
    pump(static_cast<int>(std::clamp<long long>(left.count(), 0, kPollSliceMs)), true);
  }
  return true;
}

// Blocks without a limit. The status is stored because waitpid can deliver it only once.
int ChildProcess::wait() {
  if (exit_status_) return *exit_status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      exit_status_ = -1;
      return -1;
    }
  }
  exit_status_ = decode_status(status);
  return *exit_status_;
}

void ChildProcess::kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !exit_status_) ::kill(pid_, SIGKILL);
}

ProgramOutput run_program(std::span<const std::string> argv,
                          std::chrono::duration<double> time_limit, std::stop_token stop) {
  // Taken before the spawn, so start-up time counts against the limit.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(time_limit);
  ChildProcess child = ChildProcess::spawn(argv);
  bool ended = child.drain_until(deadline, stop);
  int code = child.wait();
  ProgramOutput out;
  out.stdout_text = child.stdout_text();
  out.stderr_text = child.stderr_text();
  if (ended) {
    out.exit_code = code;
  } else {
    // A stop wins over the time limit: if both apply, only stopped is set.
    out.stopped = stop.stop_requested();
    out.timed_out = !out.stopped;
  }
  return out;
}

}  // namespace quiltra::sync
