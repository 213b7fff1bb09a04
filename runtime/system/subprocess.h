#pragma once
// Child programs run from an argument vector (never through a shell), so no character of an
// argument can change what runs.

#include <span>
#include <string>
#include <string_view>

namespace quiltra::runtime {

struct ProgramResult {
  int exit_code = 0;  // the exit status, or 128 + signal number when a signal ended the program
  std::string stdout_text;
  std::string stderr_text;
};

// Runs argv[0] (looked up in PATH when it has no '/') with the given arguments, feeds `input` to
// its standard input, waits for it and returns its exit code and output. A program that cannot be
// started is a FileNotFoundError naming it.
ProgramResult run_program(std::span<const std::string> argv, std::string_view input = {});

// Runs the program with this process's standard streams and waits for it to end; returns its exit
// code as above. For launchers whose children may outlive them (nothing waits on their output).
int run_and_wait(std::span<const std::string> argv);

}  // namespace quiltra::runtime
