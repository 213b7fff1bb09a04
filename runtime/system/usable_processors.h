#pragma once
// How many processors this process may keep busy, for sizing its thread pools: the processors of
// the calling thread's affinity mask (taskset, a container's cpuset), fewer where a control group
// caps processor time (cgroup v2 "cpu.max", a container's processor limit), and at least one.

#include <optional>
#include <string_view>

namespace quiltra::runtime {

// The processors the calling thread may run on, capped by the processor limit of the process's
// control group and its ancestors; at least 1. Read afresh on each call (a few small files), so
// call it where a pool is sized, not per frame.
unsigned usable_processors();

// The processors a cgroup v2 "cpu.max" text ("<quota> <period>" in microseconds, or "max
// <period>") allows: quota ÷ period rounded up, at least 1; none when unlimited or not readable.
std::optional<unsigned> cpu_max_processors(std::string_view cpu_max);

}  // namespace quiltra::runtime
