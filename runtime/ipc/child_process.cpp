/*
 * Starts programs with posix_spawn and manages each through a move-only handle holding the pid,
 * the cached exit status and the parent's pipe ends. Descriptors, environment and signal mask are
 * all prepared before the child exists. While the handle is in use, poll() is what collects the
 * exit status, and wait() repeats it. A cached status means the pid has been reaped, so signalling
 * and cleanup check it first.
 */
#include "runtime/ipc/child_process.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "runtime/errors.h"
#include "runtime/system/process_basics.h"

extern char** environ;

namespace quiltra::runtime {
namespace {

// Whether one of the "NAME=value" entries names the variable of `entry`.
bool sets_variable_of(const std::vector<std::string>& entries, std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const std::string& e : entries) {
    // The '=' must follow the name directly, which keeps longer names apart: for the name PATH,
    // "PATHS=x" has 'S' at index 4 and does not match. The size check keeps that index inside the
    // entry.
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return true;
  }
  return false;
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const SpawnOptions& options) {
  if (argv.empty()) throw ValueError("No program to start");
  Pipe in, out;
  if (options.pipe_stdin) in = make_pipe();
  if (options.pipe_stdout) out = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  }
  // The child gets its standard streams alone: a descriptor some other code opened without
  // close-on-exec (a server's listening socket, a client's connection) must not live on in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  const std::vector<char*> args = argv_pointers(argv);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited entry of a name set here would otherwise be the one the child's getenv finds.
    if (!sets_variable_of(options.extra_environment, *e)) env.push_back(*e);
  }
  // These pointers borrow from `options`, which outlives the posix_spawn call below; the cast is
  // there because the interface takes char* pointers.
  for (const auto& e : options.extra_environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with exactly this mask instead of the spawning thread's, so with no
  // blocked_signals it starts with none blocked.
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : options.blocked_signals) sigaddset(&mask, signal);
  posix_spawnattr_setsigmask(&attributes, &mask);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH, so
  // argv[0] must be a path.
  int error = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    throw OSError(fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), argv[0]));
  }
  ChildProcess child;
  child.pid_ = pid;
  // The parent's ends move into the handle. A write end of the output pipe left open in this
  // process would keep read_stdout_line from seeing end of output.
  child.stdin_fd_ = std::move(in.write);
  child.stdout_fd_ = std::move(out.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      stdin_fd_(std::move(other.stdin_fd_)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stdout_buffer_(std::move(other.stdout_buffer_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped if still running, before its pid is overwritten.
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
    stdout_buffer_ = std::move(other.stdout_buffer_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  stdin_fd_.reset();
  stdout_fd_.reset();
  // After reaping, the system may give the pid to an unrelated process, so a child with a known
  // status must not be killed.
  if (pid_ > 0 && !status_) kill_and_reap(pid_);
  pid_ = -1;
}

std::optional<int> ChildProcess::poll() {
  // An exit status can be collected from the kernel once; later calls answer from the cache.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = decode_wait_status(status);
  return status_;
}

std::optional<int> ChildProcess::wait(std::optional<double> timeout_s) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s.value_or(0.0));
  // Polls before looking at the clock, so a timeout of 0 still notices a child that has already
  // ended.
  while (!poll()) {
    if (timeout_s && Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

void ChildProcess::send_signal(int signal) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

void ChildProcess::write_stdin(std::string_view data) {
  // A pipe may accept part of the data: if 65536 of 100000 bytes are taken, the next pass writes
  // the remaining 34464.
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildProcess::close_stdin() { stdin_fd_.reset(); }

std::optional<std::string> ChildProcess::read_stdout_line(double timeout_s) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    // One read can bring several lines: after "a\nb\n" this call returns "a" and the next returns
    // "b" from the buffer without touching the descriptor or the deadline.
    auto newline = stdout_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, newline);
      stdout_buffer_.erase(0, newline + 1);
      return line;
    }
    if (!stdout_fd_.is_open()) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left counts as expired.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(stdout_fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Closing records the end of output: the next pass, and later calls once the buffered lines
      // are used up, return empty at once.
      stdout_fd_.reset();
      continue;
    }
    stdout_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::filesystem::path current_executable() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace quiltra::runtime
