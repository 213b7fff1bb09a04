#pragma once
// Shutdown signals handled outside the raw signal context: the installed handler only writes the
// signal number to a pipe (no lock, no logging); the thread "SignalWaiter" reads it and calls the
// callback, which may log and take locks.

#include <functional>
#include <initializer_list>

namespace quiltra::runtime {

// Installs the handler for `signals` (SIGINT and SIGTERM by default) and starts the waiting thread
// on the first call; a later call replaces the callback.
void install_signal_waiter(std::function<void(int signal)> callback,
                           std::initializer_list<int> signals = {2 /*SIGINT*/, 15 /*SIGTERM*/});

// Also calls `on_idle` about once a second from the waiting thread (nothing to do when empty).
void set_signal_waiter_idle_callback(std::function<void()> on_idle);

}  // namespace quiltra::runtime
