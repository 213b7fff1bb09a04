#pragma once
// Low-level pieces shared by the code that starts child programs: pipes, argument vectors for the
// spawn calls, wait statuses, and the kill-and-reap of a child that must not outlive its owner.

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {

struct Pipe {
  UniqueFd read, write;
};

// Both ends close-on-exec, so children started by other threads never hold them. OSError on failure.
Pipe make_pipe();

// argv as the null-terminated pointer array the spawn calls take; valid while `argv` lives.
std::vector<char*> argv_pointers(std::span<const std::string> argv);

// A waitpid status as the exit code, or minus the signal that ended the child (-1 otherwise).
int decode_wait_status(int status);

// Kills `pid` with SIGKILL and waits for it; returns its decoded status (-1 when the wait fails).
int kill_and_reap(pid_t pid) noexcept;

}  // namespace quiltra::runtime
