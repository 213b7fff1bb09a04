#pragma once
// Stack dumps on fatal signals: on a segmentation fault, abort, bus error, illegal instruction or
// floating-point fault, the failing thread's stack and then every other thread's stack are written
// to standard error before the process dies with the same signal. The handler runs on an
// alternate signal stack, so a thread that overflowed its own stack still prints its dump.

namespace quiltra::server {

// Installs the handlers and gives the calling thread its alternate signal stack.
void enable_fatal_signal_dumps();

// Gives the calling thread an alternate signal stack (once per thread; released when the thread
// ends), so that a stack overflow on it is dumped too.
void use_alternate_signal_stack();

}  // namespace quiltra::server
