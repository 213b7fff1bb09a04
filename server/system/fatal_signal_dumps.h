#pragma once
// Stack dumps on fatal signals: on a segmentation fault, abort, bus error, illegal instruction or
// floating-point fault, the failing thread's stack is written to standard error before the process
// dies with the same signal.

namespace quiltra::server {

void enable_fatal_signal_dumps();

}  // namespace quiltra::server
