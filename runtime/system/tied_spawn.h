#pragma once
// Starting a child program that ends with the thread that started it. posix_spawn cannot ask the
// kernel for a parent-death signal (the child must set it itself, between fork and exec), so this
// starts the child as posix_spawn does inside (a clone that shares memory until exec) and sets
// SIGKILL as its parent-death signal there. The kernel sends it when the starting thread ends: a
// worker process killed by any signal, a worker thread that ends. A worker thread's child must
// still be killed on a stop, as the thread itself runs on.

#include <sys/types.h>

#include <array>
#include <span>
#include <string>

namespace quiltra::runtime {

// Starts argv[0] (looked up on PATH when it has no '/') with this process's environment. Its
// standard input, output and error are the given descriptors (-1: /dev/null); no other descriptor
// is passed. It starts with an empty signal mask and default handling of SIGTERM, SIGINT,
// SIGPIPE, SIGHUP and SIGCHLD. A program that is not found is a FileNotFoundError naming it; any
// other failure to start is an OSError.
pid_t spawn_tied_to_thread(std::span<const std::string> argv, std::array<int, 3> standard_streams);

}  // namespace quiltra::runtime
