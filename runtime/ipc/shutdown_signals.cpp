/*
 * Turns a stop signal into an orderly shutdown. Installation stores the callback and a flag handle
 * in one mutex-guarded target, then routes the signals to handle_signal. That function copies the
 * target under the lock and works from the copies. A registered server exit request takes the
 * place of setting the flag directly.
 */
#include "runtime/ipc/shutdown_signals.h"

#include <signal.h>

#include <mutex>
#include <optional>

#include "runtime/ipc/signal_waiter.h"
#include "runtime/logs/logger.h"

namespace quiltra::runtime {
namespace {

auto& shutdown_signals_logger = get_logger("runtime.ipc.shutdown_signals");

struct ShutdownTarget {
  std::mutex mutex;
  std::optional<SharedFlag> global_kill_flag;
  std::function<void()> on_stop_signal;
  std::function<void()> server_exit_request;
};

// Allocated on first use and not destroyed, so the signal thread can still use it while static
// objects are torn down at exit.
ShutdownTarget& target() {
  static auto* t = new ShutdownTarget();
  return *t;
}

}  // namespace

void install_shutdown_signal_handler(SharedFlag global_kill_flag,
                                     std::function<void()> on_stop_signal) {
  {
    // Filled before the signals are routed below, so the first one already finds its callback and
    // flag.
    std::lock_guard lock(target().mutex);
    target().on_stop_signal = std::move(on_stop_signal);
    // An attached handle: the flag's name still goes with its creator's handles.
    target().global_kill_flag = SharedFlag::attach(global_kill_flag.to_dto());
  }
  // A hang-up (the terminal closed, an SSH session dropped) is the user's stop request too.
  install_signal_waiter(handle_signal, {SIGINT, SIGTERM, SIGHUP});
}

void set_server_exit_request(std::function<void()> request) {
  std::lock_guard lock(target().mutex);
  target().server_exit_request = std::move(request);
}

void handle_signal(int signum) {
  try {
    shutdown_signals_logger.info("Received signal {}({}), initiating shutdown...", signum,
                                 signum == SIGINT    ? "signal.SIGINT"
                                 : signum == SIGTERM ? "signal.SIGTERM"
                                 : signum == SIGHUP  ? "signal.SIGHUP"
                                                     : "signal");
    std::optional<SharedFlag> flag;
    std::function<void()> on_stop_signal;
    std::function<void()> exit_request;
    {
      // The lock covers only the copying: a callback that calls set_server_exit_request would
      // otherwise deadlock on this mutex.
      std::lock_guard lock(target().mutex);
      flag = target().global_kill_flag;
      on_stop_signal = target().on_stop_signal;
      exit_request = target().server_exit_request;
    }
    if (on_stop_signal) on_stop_signal();
    if (exit_request) {
      exit_request();
    } else if (flag) {
      set_flag(*flag);
    }
  } catch (...) {
    // A signal handler never fails.
  }
}

}  // namespace quiltra::runtime
