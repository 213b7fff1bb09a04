#pragma once
// Stack dumps on fatal signals: on a segmentation fault, abort, bus error, illegal instruction or
// floating-point fault, the failing thread's stack and then every other thread's stack are written
// to standard error before the process dies with the same signal. The handler runs on an
// alternate signal stack, so a thread that overflowed its own stack still prints its dump. The
// other threads are asked one at a time with the real-time signal SIGRTMIN + 4 (reserved for this)
// and each writes its own stack; one that does not answer within 200 ms is named and skipped.

namespace quiltra::server {

// Installs the handlers and gives the calling thread its alternate signal stack.
void enable_fatal_signal_dumps();

// Gives the calling thread an alternate signal stack (once per thread; released when the thread
// ends), so that a stack overflow on it is dumped too.
void use_alternate_signal_stack();

}  // namespace quiltra::server
