/*
 * Moves signal handling onto an ordinary thread through a pipe. The handler writes the signal
 * number as one byte, so SIGTERM arrives as 15, and the waiting thread reads it and passes it to
 * the callback. The callbacks sit behind a mutex and are fetched again on each pass, so a
 * replacement takes effect without a restart.
 */
#include "runtime/ipc/signal_waiter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/errors.h"
#include "runtime/logs/process_identity.h"

namespace quiltra::runtime {
namespace {

struct WaiterState {
  std::mutex mutex;
  std::function<void(int)> callback;
  std::function<void()> on_idle;
  bool started = false;
};

WaiterState& state() {
  static auto* s = new WaiterState();  // immortal: the waiting thread never ends
  return *s;
}

// Stays -1 until the pipe exists; the handler writes nothing before then.
std::atomic<int> write_end{-1};

extern "C" void on_signal(int signal) {
  // write() may change errno, which the interrupted code could be about to read.
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  int fd = write_end.load();
  if (fd >= 0) {
    ssize_t written = ::write(fd, &byte, 1);
    (void)written;  // a full pipe already holds a wake-up
  }
  errno = saved;
}

void wait_for_signals(int read_end) {
  set_current_thread_name("SignalWaiter");
  while (true) {
    pollfd p{read_end, POLLIN, 0};
    // With no signal the poll ends after 1000 ms, which paces the idle callback.
    int ready = ::poll(&p, 1, 1000);
    std::function<void(int)> callback;
    std::function<void()> on_idle;
    {
      std::lock_guard lock(state().mutex);
      callback = state().callback;
      on_idle = state().on_idle;
    }
    if (ready > 0) {
      unsigned char byte = 0;
      if (::read(read_end, &byte, 1) == 1 && callback) callback(byte);
    } else if (on_idle) {
      on_idle();
    }
  }
}

}  // namespace

void install_signal_waiter(std::function<void(int)> callback, std::initializer_list<int> signals) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.callback = std::move(callback);
  if (!s.started) {
    int fds[2];
    // Non-blocking, so a full pipe cannot stall the handler. On failure `started` stays false and
    // a later call tries again.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw OSError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
    }
    write_end = fds[1];
    std::thread(wait_for_signals, fds[0]).detach();
    s.started = true;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : signals) ::sigaction(signal, &action, nullptr);
}

void set_signal_waiter_idle_callback(std::function<void()> on_idle) {
  std::lock_guard lock(state().mutex);
  state().on_idle = std::move(on_idle);
}

}  // namespace quiltra::runtime
