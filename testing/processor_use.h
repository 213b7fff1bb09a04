#pragma once
// Test-only: how much processor a process or a thread used so far, as the scheduler counts it
// (/proc/.../schedstat: exact, unlike the tick-sampled stat fields), with how often it was put on a
// processor (about its wake-ups). A use over a stretch is the difference of two readings; a thread
// that ends in between takes its part with it.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quiltra::test_helpers {

struct ProcessorUse {
  double seconds = 0;
  double runs = 0;
  ProcessorUse& operator+=(const ProcessorUse& other) {
    seconds += other.seconds;
    runs += other.runs;
    return *this;
  }
  ProcessorUse operator-(const ProcessorUse& earlier) const {
    return {seconds - earlier.seconds, runs - earlier.runs};
  }
};

// Of a process folder ("/proc/<pid>": all its threads) or a thread folder (".../task/<tid>").
inline ProcessorUse processor_use(const std::filesystem::path& task_or_process) {
  const auto read = [](const std::filesystem::path& schedstat) {
    std::ifstream in(schedstat);
    double ns = 0, waiting_ns = 0, runs = 0;
    in >> ns >> waiting_ns >> runs;
    return ProcessorUse{ns / 1e9, runs};
  };
  std::error_code error;
  if (!std::filesystem::exists(task_or_process / "task", error)) {
    return read(task_or_process / "schedstat");
  }
  ProcessorUse total;
  for (const auto& task : std::filesystem::directory_iterator(task_or_process / "task", error)) {
    total += read(task.path() / "schedstat");
  }
  return total;
}

inline ProcessorUse process_processor_use(pid_t pid) {
  return processor_use("/proc/" + std::to_string(pid));
}

// A thread of this process.
inline ProcessorUse thread_processor_use(pid_t tid) {
  return processor_use("/proc/self/task/" + std::to_string(tid));
}

}  // namespace quiltra::test_helpers
