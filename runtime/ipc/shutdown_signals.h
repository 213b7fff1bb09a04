#pragma once
// The main process's answer to SIGINT, SIGTERM and SIGHUP (the child monitor and the pipeline
// heartbeat check reach it by signalling their own process; a closed terminal by SIGHUP):
// handle_signal runs on the signal-waiting thread, never in the raw signal context.

#include <functional>

#include "runtime/ipc/shared_value.h"

namespace quiltra::runtime {

// Routes SIGINT, SIGTERM and SIGHUP of this process to handle_signal; `on_stop_signal` (when given)
// runs first on each signal (the registry notes an orderly stop).
void install_shutdown_signal_handler(SharedFlag global_kill_flag,
                                     std::function<void()> on_stop_signal = {});
// How handle_signal asks the HTTP server to exit, once the server exists: the request finishes
// what is open (a take being recorded) and then sets `global_kill_flag` itself.
void set_server_exit_request(std::function<void()> request);

// Logs "Received signal {signum}({signal name}), initiating shutdown..." and asks the HTTP server
// to exit; before the server exists, sets `global_kill_flag` at once. Returns at once and never
// fails.
void handle_signal(int signum);

}  // namespace quiltra::runtime
