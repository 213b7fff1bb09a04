/*
 * Starts child programs and collects what they print, either through pipes or on the caller's own
 * streams. Subprocess::start() launches both kinds; for a piped child, pump() is the one place
 * that waits on its streams, feeding input and taking in stdout and stderr in the same round so
 * that neither side blocks on a full pipe. read_stdout_exact() and drain_until() loop over pump(),
 * and wait() comes after them because it reads nothing. run_program() shows the whole order:
 * spawn, set the output bound, drain, wait, then take the captured text.
 */
#include "runtime/system/subprocess.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/process_basics.h"
#include "runtime/system/tied_spawn.h"

extern char** environ;

namespace quiltra::runtime {
namespace {

// Long enough to keep the loop cheap, short enough to notice a stop request quickly.
constexpr int kPollSliceMs = 50;

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  void dup2(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void open_null(int to) {
    posix_spawn_file_actions_addopen(&actions_, to, "/dev/null", O_RDONLY, 0);
  }
  // File actions run in the order they were added, so the closing of every descriptor from 3 up
  // has to be added last: a dup2 after it would find its source closed. Call this once, at the
  // spawn itself.
  const posix_spawn_file_actions_t* only_standard_streams() {
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    return &actions_;
  }

 private:
  posix_spawn_file_actions_t actions_;
};

// Spawn attributes that give the child an empty signal mask and default handling of the listed
// signals. A blocked or ignored signal stays so across an exec, so without them a child could
// inherit a SIGTERM or SIGPIPE that never reaches it.
class CleanSignals {
 public:
  CleanSignals() {
    posix_spawnattr_init(&attributes_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // The mask and the default set take effect only when their flags are set.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignals() { posix_spawnattr_destroy(&attributes_); }
  CleanSignals(const CleanSignals&) = delete;
  CleanSignals& operator=(const CleanSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Keeps a write to a child that stopped reading from raising SIGPIPE in this thread: the write
// fails with EPIPE instead, and a SIGPIPE left pending is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
  }
  ~SigpipeBlock() {
    const timespec zero{0, 0};
    // The zero timeout makes this a poll: with no SIGPIPE pending it returns -1 at once and the
    // loop ends.
    while (sigtimedwait(&pipe_only_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_only_;
  sigset_t previous_;
};

// With a bound, `text` holds the output's first `keep` bytes and after them a window of its latest
// bytes; a window grown to twice `keep` is cut back to its last `keep`, so each byte is moved at
// most once more and the text never exceeds 3 * `keep` plus one read.
void append_bounded(std::string& text, std::size_t& dropped, std::string_view chunk, std::size_t keep) {
  text.append(chunk);
  if (keep == 0 || text.size() <= 3 * keep) return;
  // With `keep` 4 and 13 bytes of text, `cut` is 5: bytes 4 to 8 go, leaving the first 4 and the
  // last 4, and `dropped` grows by 5.
  const std::size_t cut = text.size() - 2 * keep;
  text.erase(keep, cut);
  dropped += cut;
}

std::string bounded_text(const std::string& text, std::size_t dropped, std::size_t keep) {
  if (keep == 0 || (text.size() <= 2 * keep && dropped == 0)) return text;
  // This cannot wrap below zero: a cut leaves exactly 2 * `keep` bytes and later reads only add to
  // them. With `keep` 4, 10 bytes of text and 5 dropped earlier, it is 2: the note reports 7
  // bytes, and the tail starts at offset 6.
  const std::size_t window_extra = text.size() - 2 * keep;  // the window holds more than `keep`
  return fmt::format("{}\n[... {} bytes of output left out ...]\n{}", std::string_view(text).substr(0, keep),
                     dropped + window_extra, std::string_view(text).substr(keep + window_extra));
}

// Appends one read of `fd` to `text`; closes `fd` at the end of the output.
void read_into(UniqueFd& fd, std::string& text, std::size_t& dropped, std::size_t keep) {
  char chunk[65536];
  const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
  if (got > 0) {
    append_bounded(text, dropped, std::string_view(chunk, static_cast<std::size_t>(got)), keep);
  } else if (got == 0 || errno != EINTR) {
    // An interrupted read leaves the descriptor open for the next round. Any other error counts as
    // the end of the output, so that the loops waiting for the close can finish.
    fd.reset();
  }
}

// A hang-up or an error counts as ready: a pipe whose writer has gone may report POLLHUP alone,
// and only the read that then returns 0 closes our end. Without it the loops would poll the dead
// pipe again and again.
bool is_ready(const pollfd& p) {
  return p.fd >= 0 && (p.revents & (POLLIN | POLLOUT | POLLHUP | POLLERR));
}

}  // namespace

// A name with a slash is taken as a path and not searched for. Otherwise the first match in PATH
// order wins, and an empty entry means the current folder: for "/a::/b" the candidates lie in /a,
// then ".", then /b. The check for a regular file matters because folders usually carry execute
// permission too.
std::optional<std::filesystem::path> find_program_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(name)) return name;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view rest = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Subprocess Subprocess::spawn(std::span<const std::string> argv, std::string input) {
  return start(argv, std::move(input), true);
}

Subprocess Subprocess::start(std::span<const std::string> argv, std::string input, bool piped) {
  if (argv.empty()) throw ValueError("A program to run needs a name");
  const std::vector<char*> args = argv_pointers(argv);

  Pipe in, out, err;
  SpawnActions actions;
  if (piped) {
    // Without input no pipe is made, so stdin_fd_ stays closed and pump() has nothing to write.
    if (input.empty()) {
      actions.open_null(STDIN_FILENO);
    } else {
      in = make_pipe();
      actions.dup2(in.read.get(), STDIN_FILENO);
    }
    out = make_pipe();
    err = make_pipe();
    actions.dup2(out.write.get(), STDOUT_FILENO);
    actions.dup2(err.write.get(), STDERR_FILENO);
  }
  pid_t pid = -1;
  if (piped) {  // owned: ends with the thread that started it
    pid = spawn_tied_to_thread(
        argv, {in.read.is_open() ? in.read.get() : -1, out.write.get(), err.write.get()});
  } else {
    const CleanSignals signals;
    const int rc = ::posix_spawnp(&pid, args[0], actions.only_standard_streams(), signals.get(),
                                  args.data(), environ);
    // posix_spawnp returns its error number instead of setting errno. A missing program gets its
    // own exception type, so callers can tell it from other failures.
    if (rc == ENOENT)
      throw FileNotFoundError(fmt::format("Cannot start {}: {}", argv[0], std::strerror(rc)));
    if (rc != 0) throw OSError(fmt::format("Cannot start {}: {}", argv[0], std::strerror(rc)));
  }

  Subprocess child;
  child.pid_ = pid;
  // Only our ends move into the object. The write ends stay in the local pipes and close with them
  // on return; if they stayed open here, reading would never reach the end of the output.
  child.stdout_fd_ = std::move(out.read);
  child.stderr_fd_ = std::move(err.read);
  if (in.write.is_open()) {
    // A blocking write of a large input would wait for a child that waits for us to read its
    // output.
    ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    child.stdin_fd_ = std::move(in.write);
    child.input_ = std::move(input);
  }
  return child;
}

// The source is left with pid -1, so its destructor does not kill the child that now belongs to
// this object.
Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)),
      stdin_fd_(std::move(other.stdin_fd_)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      input_(std::move(other.input_)),
      input_written_(std::exchange(other.input_written_, 0)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      keep_output_bytes_(other.keep_output_bytes_),
      stdout_dropped_(other.stdout_dropped_),
      stderr_dropped_(other.stderr_dropped_) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten; afterwards nothing
    // could reach it.
    end();
    pid_ = std::exchange(other.pid_, -1);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
    stderr_fd_ = std::move(other.stderr_fd_);
    input_ = std::move(other.input_);
    input_written_ = std::exchange(other.input_written_, 0);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    keep_output_bytes_ = other.keep_output_bytes_;
    stdout_dropped_ = other.stdout_dropped_;
    stderr_dropped_ = other.stderr_dropped_;
  }
  return *this;
}

Subprocess::~Subprocess() { end(); }

void Subprocess::end() noexcept {
  stdin_fd_.reset();
  // A recorded exit status means the child was already reaped and its pid may belong to another
  // process by now, so it must not be signalled. Recording the status here also makes a second
  // end() harmless.
  if (pid_ > 0 && !exit_status_) exit_status_ = kill_and_reap(pid_);
  stdout_fd_.reset();
  stderr_fd_.reset();
}

// Writes as much as the pipe takes now. If 65536 of 100000 bytes fit, input_written_ keeps the
// place and the next round offers the other 34464; a full pipe (EAGAIN) just waits for that round.
void Subprocess::write_input() {
  const SigpipeBlock no_sigpipe;
  const ssize_t n =
      ::write(stdin_fd_.get(), input_.data() + input_written_, input_.size() - input_written_);
  if (n > 0) input_written_ += static_cast<std::size_t>(n);
  if (n < 0 && errno != EINTR && errno != EAGAIN) stdin_fd_.reset();  // the child closed its input
  // Closing the pipe is what tells the child that its input is complete.
  if (input_written_ == input_.size()) stdin_fd_.reset();
}

// One round of polling. Stdout goes into `stdout_target`, or is appended to stdout_ when the
// target is empty; the result counts only bytes put into the target, so 0 may also mean a timeout,
// an interruption or the end of the output. Callers tell these apart by whether stdout_fd_ is
// still open.
std::size_t Subprocess::pump(int timeout_ms, std::span<std::byte> stdout_target) {
  pollfd fds[3] = {
      {stdout_fd_.get(), POLLIN, 0}, {stderr_fd_.get(), POLLIN, 0}, {stdin_fd_.get(), POLLOUT, 0}};
  // poll() skips negative descriptors, so with all three closed it would only sleep, and with a
  // timeout of -1 forever.
  if (std::none_of(std::begin(fds), std::end(fds), [](const pollfd& p) { return p.fd >= 0; }))
    return 0;
  if (::poll(fds, 3, timeout_ms) < 0) {
    if (errno == EINTR) return 0;
    throw OSError(fmt::format("poll failed: {}", std::strerror(errno)));
  }
  std::size_t into_target = 0;
  if (is_ready(fds[1])) read_into(stderr_fd_, stderr_, stderr_dropped_, keep_output_bytes_);
  if (is_ready(fds[0])) {
    if (stdout_target.empty()) {
      read_into(stdout_fd_, stdout_, stdout_dropped_, keep_output_bytes_);
    } else {
      const ssize_t got = ::read(stdout_fd_.get(), stdout_target.data(), stdout_target.size());
      if (got > 0) {
        into_target = static_cast<std::size_t>(got);
      } else if (got == 0 || errno != EINTR) {
        stdout_fd_.reset();
      }
    }
  }
  if (is_ready(fds[2])) write_input();
  return into_target;
}

// Fills the whole buffer or returns false. False after a stop request means the child was killed;
// false without one means its output ended early, with the buffer partly filled. Each wait lasts
// at most kPollSliceMs, which bounds how late a stop is noticed.
bool Subprocess::read_stdout_exact(std::span<std::byte> buffer, std::stop_token stop) {
  // Whatever an earlier read left in stdout_ comes first.
  const std::size_t take = std::min(buffer.size(), stdout_.size());
  std::memcpy(buffer.data(), stdout_.data(), take);
  stdout_.erase(0, take);
  std::size_t filled = take;
  while (filled < buffer.size()) {
    if (stop.stop_requested()) {
      kill();
      return false;
    }
    if (!stdout_fd_.is_open()) return false;
    filled += pump(kPollSliceMs, buffer.subspan(filled));
  }
  return true;
}

// True means that both outputs were closed, not that the process has ended; its exit status still
// comes from wait(). On a stop or a passed deadline the child is killed but not yet reaped.
bool Subprocess::drain_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const bool waits_forever = deadline == Clock::time_point::max() && !stop.stop_possible();
  while (stdout_fd_.is_open() || stderr_fd_.is_open()) {
    if (stop.stop_requested() || Clock::now() >= deadline) {
      kill();
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With 120 ms left the waits are at most 50, 50 and about 20 ms. Only when neither a deadline
    // nor a stop can occur does the poll wait without limit.
    pump(waits_forever ? -1
                       : static_cast<int>(std::clamp<long long>(left.count(), 0, kPollSliceMs)));
  }
  return true;
}

std::string Subprocess::captured_stdout() const {
  return bounded_text(stdout_, stdout_dropped_, keep_output_bytes_);
}

std::string Subprocess::captured_stderr() const {
  return bounded_text(stderr_, stderr_dropped_, keep_output_bytes_);
}

// Drain a piped child first: nothing is read here, so one blocked on a full output pipe would
// never end. The status is kept for later calls; -1 stands for no child or a failed waitpid.
int Subprocess::wait() {
  stdin_fd_.reset();  // a child waiting for the end of its input would never end
  if (exit_status_) return *exit_status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      exit_status_ = -1;
      return -1;
    }
  }
  exit_status_ = decode_wait_status(status);
  return *exit_status_;
}

// Only sends the signal; wait() or end() still has to reap the child.
void Subprocess::kill() {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, SIGKILL);
}

ProgramOutput run_program(std::span<const std::string> argv, RunOptions options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      options.time_limit
          ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*options.time_limit)
          : Clock::time_point::max();
  Subprocess child = Subprocess::spawn(argv, std::move(options.input));
  // Set before the first read, so the bound covers the output from its first byte.
  child.bound_output(options.keep_output_bytes);
  const bool ended = child.drain_until(deadline, options.stop);
  const int code = child.wait();
  ProgramOutput out;
  out.stdout_text = child.captured_stdout();
  out.stderr_text = child.captured_stderr();
  if (ended) {
    out.exit_code = code;
  } else {
    // A stop request takes precedence: when the deadline has passed as well, the run counts as
    // stopped, not timed out.
    out.stopped = options.stop.stop_requested();
    out.timed_out = !out.stopped;
  }
  return out;
}

int run_and_wait(std::span<const std::string> argv) {
  return Subprocess::start(argv, {}, false).wait();
}

pid_t start_detached(std::span<const std::string> argv) {
  Subprocess child = Subprocess::start(argv, {}, false);
  const pid_t pid = std::exchange(child.pid_, -1);  // no longer killed with the object
  // Only the parent can reap the child, so a thread of this process waits for it; otherwise it
  // would remain a zombie after it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace quiltra::runtime
