#pragma once
// The server process from its first instruction to its exit code.

#include <string>

namespace quiltra::server {

// The process entry after the worker check: package start-up settings, main, exit code. Prints
// "Done!" last and gives 0 after a normal end; 1 after an unhandled failure.
int run_main();

// The asynchronous main: announces the port, starts the runtime services, builds the web
// application and serves until asked to exit, then shuts everything down in order. With
// force_preferred_port false the port comes from find_available_port.
void main(bool force_preferred_port = true);

// The first of preferred_port .. preferred_port + max_attempts - 1 that binds on hostname.
// OSError "Could not find an available port in range <first>-<last>" when none does.
int find_available_port(const std::string& hostname = "localhost", int preferred_port = 53117, int max_attempts = 50);

std::string format_port_sentinel(int port);  // "QUILTRA_PORT=<port>"

}  // namespace quiltra::server
