#include "server/system/fatal_signal_dumps.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

namespace quiltra::server {
namespace {

void write_text(const char* text) {
  ssize_t written = ::write(STDERR_FILENO, text, ::strlen(text));
  (void)written;
}

extern "C" void dump_and_die(int signal) {
  // Only async-signal-safe calls: write and backtrace_symbols_fd (backtrace is primed below).
  write_text("Fatal error: ");
  write_text(::strsignal(signal));
  write_text("\n\nCurrent thread stack (most recent call first):\n");
  void* frames[128];
  int count = ::backtrace(frames, 128);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void enable_fatal_signal_dumps() {
  // backtrace loads libgcc on its first use; do that now, not inside the handler.
  void* frame[1];
  ::backtrace(frame, 1);
  struct sigaction action {};
  action.sa_handler = dump_and_die;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE}) ::sigaction(signal, &action, nullptr);
}

}  // namespace quiltra::server
