#include "server/system/fatal_signal_dumps.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace quiltra::server {
namespace {

// Everything below that runs inside a handler uses only async-signal-safe calls: write, open,
// getdents64, tgkill, nanosleep, prctl and backtrace (primed before the first signal).

constexpr int MAX_FRAMES = 128;
// Longest wait for another thread to write its stack: a thread that blocks the signal or hangs in
// its dump must not keep the process from dying.
constexpr long THREAD_ANSWER_WAIT_MS = 200;

// The signal that asks another thread to write its own stack.
int dump_request_signal = 0;
// The thread whose dump has finished, written by that thread's handler.
std::atomic<long> finished_dump{0};
std::atomic<bool> dumping{false};

void write_text(const char* text) {
  ssize_t written = ::write(STDERR_FILENO, text, ::strlen(text));
  (void)written;
}

void write_number(long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 24);
  char text[25];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  write_text(text);
}

long current_thread_id() { return ::syscall(SYS_gettid); }

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGABRT:
      return "Aborted";
    case SIGBUS:
      return "Bus error";
    case SIGILL:
      return "Illegal instruction";
    case SIGFPE:
      return "Floating-point exception";
    default:
      return "Fatal signal";
  }
}

// "<label><thread id> (<name>) (most recent call first):" and the calling thread's frames.
void write_own_stack(const char* label) {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  write_text(label);
  write_number(current_thread_id());
  write_text(" (");
  write_text(name);
  write_text(") (most recent call first):\n");
  void* frames[MAX_FRAMES];
  const int count = ::backtrace(frames, MAX_FRAMES);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

extern "C" void dump_on_request(int) {
  const int saved_errno = errno;
  write_text("\n");
  write_own_stack("Thread ");
  finished_dump.store(current_thread_id());
  errno = saved_errno;
}

void sleep_one_millisecond() {
  timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

// Asks every other thread of the process, one at a time, to write its stack.
void dump_other_threads() {
  const int directory = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  const long own = current_thread_id();
  const long process = ::getpid();
  alignas(8) char buffer[4096];
  for (;;) {
    const long length = ::syscall(SYS_getdents64, directory, buffer, sizeof(buffer));
    if (length <= 0) break;
    for (long offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* digit = entry->d_name;
      if (*digit < '0' || *digit > '9') continue;
      long thread = 0;
      for (; *digit >= '0' && *digit <= '9'; ++digit) thread = thread * 10 + (*digit - '0');
      if (thread == own) continue;
      finished_dump.store(0);
      if (::syscall(SYS_tgkill, process, thread, dump_request_signal) != 0) continue;
      long waited = 0;
      while (finished_dump.load() != thread && waited++ < THREAD_ANSWER_WAIT_MS)
        sleep_one_millisecond();
      if (finished_dump.load() != thread) {
        write_text("\nThread ");
        write_number(thread);
        write_text(" did not write its stack\n");
      }
    }
  }
  ::close(directory);
}

extern "C" void dump_and_die(int signal) {
  // A second thread failing while the first one dumps waits for the process to die.
  if (dumping.exchange(true)) {
    for (;;) ::pause();
  }
  write_text("Fatal error: ");
  write_text(signal_name(signal));
  write_text("\n\n");
  write_own_stack("Current thread ");
  dump_other_threads();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

class AlternateSignalStack {
 public:
  AlternateSignalStack() : memory_(std::max<std::size_t>(64 * 1024, SIGSTKSZ)) {
    stack_t stack{};
    stack.ss_sp = memory_.data();
    stack.ss_size = memory_.size();
    ::sigaltstack(&stack, nullptr);
  }
  ~AlternateSignalStack() {
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    ::sigaltstack(&stack, nullptr);
  }
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  std::vector<char> memory_;
};

}  // namespace

void use_alternate_signal_stack() { thread_local AlternateSignalStack stack; }

void enable_fatal_signal_dumps() {
  // backtrace loads libgcc on its first use; do that now, not inside a handler.
  void* frame[1];
  ::backtrace(frame, 1);
  use_alternate_signal_stack();

  dump_request_signal = SIGRTMIN + 4;
  struct sigaction request {};
  request.sa_handler = dump_on_request;
  sigemptyset(&request.sa_mask);
  request.sa_flags = SA_RESTART;
  ::sigaction(dump_request_signal, &request, nullptr);

  struct sigaction fatal {};
  fatal.sa_handler = dump_and_die;
  sigemptyset(&fatal.sa_mask);
  // SA_RESETHAND: a fault inside the handler itself ends the process at once.
  fatal.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE})
    ::sigaction(signal, &fatal, nullptr);
}

}  // namespace quiltra::server
