#pragma once
// The main process's answer to SIGINT and SIGTERM (the child monitor and the pipeline heartbeat
// check reach it by signalling their own process): handle_signal runs on the signal-waiting
// thread, never in the raw signal context.

#include <functional>

#include "runtime/ipc/shared_value.h"

namespace quiltra::runtime {

// Routes SIGINT and SIGTERM of this process to handle_signal, which sets `global_kill_flag`.
void install_shutdown_signal_handler(SharedFlag global_kill_flag);
// How handle_signal asks the HTTP server to exit, once the server exists.
void set_server_exit_request(std::function<void()> request);

// Logs "Received signal {signum}({signal name}), initiating shutdown...", sets the stop flag and
// asks the HTTP server to exit. Returns at once and never fails.
void handle_signal(int signum);

}  // namespace quiltra::runtime
