/*
 * Three independent readers parse uname, /proc/cpuinfo with sysconf, and /proc/meminfo, leaving a
 * field at its default when its source or line is missing instead of throwing.
 */
#include "server/system/host_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <set>
#include <utility>

namespace quiltra::server {
namespace {

std::string value_after_colon(const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return {};
  auto start = line.find_first_not_of(" \t", colon + 1);
  return start == std::string::npos ? std::string{} : line.substr(start);
}

}  // namespace

OsInfo read_os_info() {
  utsname name{};
  if (::uname(&name) != 0) return {"unknown", "", "", ""};
  return {name.sysname, name.release, name.version, name.machine};
}

CpuInfo read_cpu_info() {
  CpuInfo info;
  std::ifstream file("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, package = "0";
  double mhz_sum = 0;
  int mhz_count = 0;
  while (std::getline(file, line)) {
    if (line.starts_with("model name") && info.name == "unknown") {
      info.name = value_after_colon(line);
    } else if (line.starts_with("physical id")) {
      package = value_after_colon(line);
    } else if (line.starts_with("core id")) {
      // Core ids repeat between packages, so pairs are counted: two packages with cores 0 and 1
      // give 4, and hardware threads of one core count once. The package is the one from the
      // latest "physical id" line.
      cores.emplace(package, value_after_colon(line));
    } else if (line.starts_with("cpu MHz")) {
      // stod throws on empty or non-numeric text; such a line stays out of both sum and count.
      try {
        mhz_sum += std::stod(value_after_colon(line));
        ++mhz_count;
      } catch (const std::exception&) {
      }
    }
  }
  if (!cores.empty()) info.physical_cores = static_cast<int>(cores.size());
  if (const long logical = ::sysconf(_SC_NPROCESSORS_ONLN); logical > 0)
    info.logical_cores = static_cast<int>(logical);
  if (mhz_count > 0) info.frequency_mhz = mhz_sum / mhz_count;
  return info;
}

MemoryInfo read_memory_info() {
  MemoryInfo info;
  std::ifstream file("/proc/meminfo");
  std::string key, rest;
  double kib = 0;
  // getline drops the unit after the number. Reading stops at the first line without a number in
  // second place.
  while (file >> key >> kib) {
    std::getline(file, rest);
    if (key == "MemTotal:") info.total_bytes = kib * 1024;
    if (key == "MemAvailable:") info.available_bytes = kib * 1024;
  }
  return info;
}

}  // namespace quiltra::server
