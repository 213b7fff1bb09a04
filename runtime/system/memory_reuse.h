#pragma once
// How the server and its worker processes keep the memory they free.

#include <string>

namespace quiltra::runtime {

// A frame-processing process allocates the same large buffers for every frame (an image copy inside a
// detector, a decoded message). By default the C library gives such buffers back to the system
// when they are freed, so every frame's buffers are fresh pages whose first touch faults, which on
// a virtual machine costs more than the work done with them. After this call buffers up to 32 MiB
// come from the heap and freed memory stays there for reuse unless more than 256 MiB lie free.
// Process-wide; call once at start-up.
void keep_freed_memory_for_reuse();

// The trim threshold holds per heap arena, and every thread that allocates gets an arena of its
// own: a burst of work on many threads can leave several times the bound free. Hands back to the
// system the free end of the calling thread's arena and the free pages between used memory in
// every arena, for a thread that just finished work that allocated in proportion to its input (a
// file, a body). A few heap walks; the memory a later job needs is faulted in again.
void release_free_heap_memory();

// The "GLIBC_TUNABLES=..." environment entry for a worker process: its heap is backed by
// transparent huge pages. A new worker first touches several hundred MiB (the video encoder's
// frame pool, the decoder's and the detector's buffers), one fault per 4 KiB page otherwise, which
// on a virtual machine slows its first frames far below those of a process that has run before.
// The C library reads the setting only when a process starts, so the spawner passes it on; the
// settings of this process's own GLIBC_TUNABLES follow it and therefore still hold.
std::string huge_page_heap_environment_entry();

}  // namespace quiltra::runtime
