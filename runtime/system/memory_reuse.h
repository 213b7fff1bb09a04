#pragma once
// How the server and its worker processes keep the memory they free.

namespace quiltra::runtime {

// A frame-processing process allocates the same large buffers for every frame (an image copy inside a
// detector, a decoded message). By default the C library gives such buffers back to the system
// when they are freed, so every frame's buffers are fresh pages whose first touch faults, which on
// a virtual machine costs more than the work done with them. After this call buffers up to 32 MiB
// come from the heap and freed memory stays there for reuse unless more than 256 MiB lie free.
// Process-wide; call once at start-up.
void keep_freed_memory_for_reuse();

}  // namespace quiltra::runtime
