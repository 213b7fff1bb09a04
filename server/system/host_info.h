#pragma once
// What this machine is: operating system names, processor and memory figures, read from uname,
// /proc and sysconf. Anything unreadable is absent.

#include <optional>
#include <string>

namespace quiltra::server {

struct OsInfo {
  std::string system;   // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string version;  // "#1 SMP PREEMPT_DYNAMIC Debian ..."
  std::string machine;  // "x86_64"
};
OsInfo read_os_info();

struct CpuInfo {
  std::string name = "unknown";
  std::optional<int> physical_cores;    // distinct (package, core) pairs
  std::optional<int> logical_cores;     // online processors
  std::optional<double> frequency_mhz;  // mean of the processors' current frequencies
};
CpuInfo read_cpu_info();

struct MemoryInfo {
  std::optional<double> total_bytes;
  std::optional<double> available_bytes;
};
MemoryInfo read_memory_info();

}  // namespace quiltra::server
