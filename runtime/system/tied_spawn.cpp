#include "runtime/system/tied_spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/process_basics.h"
#include "runtime/system/subprocess.h"

extern char** environ;

namespace quiltra::runtime {
namespace {

// The child runs only system calls before exec, on a stack of its own.
constexpr std::size_t kChildStackBytes = 256 * 1024;

struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> streams;
  pid_t parent;
  int error = 0;  // errno of the failed step; shared with the parent (same memory until exec)
};

int fail(ChildSetup& setup) {
  setup.error = errno;
  ::_exit(127);
}

int child_main(void* argument) {
  auto& setup = *static_cast<ChildSetup*>(argument);
  // Every signal is blocked here (the parent blocked them before the clone): a handler of the
  // parent must never run in this copy, so caught signals go back to their default first.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    const bool reset = signal == SIGTERM || signal == SIGINT || signal == SIGPIPE ||
                       signal == SIGHUP || signal == SIGCHLD;
    if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && !reset)) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return fail(setup);
  if (::getppid() != setup.parent) {  // the parent ended before the signal was set
    errno = ESRCH;
    return fail(setup);
  }
  for (int target = 0; target < 3; ++target) {
    int source = setup.streams[target];
    if (source < 0) {
      source = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (source < 0) return fail(setup);
    }
    if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) return fail(setup);
    } else if (::dup2(source, target) < 0) {
      return fail(setup);
    }
  }
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.path, setup.argv, setup.envp);
  return fail(setup);
}

}  // namespace

pid_t spawn_tied_to_thread(std::span<const std::string> argv, std::array<int, 3> standard_streams) {
  if (argv.empty()) throw ValueError("A program to run needs a name");
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    const auto found = find_program_on_path(path);
    if (!found) {
      throw FileNotFoundError(fmt::format("Cannot start {}: {}", argv[0], std::strerror(ENOENT)));
    }
    path = found->string();
  }
  const std::vector<char*> args = argv_pointers(argv);
  ChildSetup setup{path.c_str(), args.data(), environ, standard_streams, ::getpid()};
  std::vector<char> stack(kChildStackBytes);

  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // CLONE_VFORK: this thread waits until the child has called exec or ended.
  const pid_t pid =
      ::clone(child_main, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  if (pid < 0) {
    throw OSError(fmt::format("Cannot start {}: {}", argv[0], std::strerror(clone_error)));
  }
  if (setup.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (setup.error == ENOENT) {
      throw FileNotFoundError(
          fmt::format("Cannot start {}: {}", argv[0], std::strerror(setup.error)));
    }
    throw OSError(fmt::format("Cannot start {}: {}", argv[0], std::strerror(setup.error)));
  }
  return pid;
}

}  // namespace quiltra::runtime
