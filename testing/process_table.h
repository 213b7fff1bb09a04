#pragma once
// Test-only: the processes running on this machine, read from /proc. Processes start and end
// while the table is read: one that ends mid-read is left out (its files vanish or fail to read),
// never an error, and a listing the kernel breaks off is read again, so a wait for a process to
// end cannot see an empty table by mistake.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace quiltra::test_helpers {

struct ProcessEntry {
  pid_t pid = 0;
  std::string command_line;  // its arguments joined by blanks
};

// The whole content of a /proc file; nullopt when the process has gone (or the file cannot be
// read). Plain reads: a stream over a vanishing /proc file may throw from its buffer.
inline std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// Every other process with its command line.
inline std::vector<ProcessEntry> running_processes() {
  namespace fs = std::filesystem;
  for (int attempt = 0;; ++attempt) {
    std::vector<ProcessEntry> processes;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      pid_t pid = 0;
      const auto [rest, code] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (code != std::errc() || rest != name.data() + name.size() || pid == ::getpid()) continue;
      auto command = read_proc_file(it->path() / "cmdline");
      if (!command) continue;
      std::replace(command->begin(), command->end(), '\0', ' ');
      processes.push_back({pid, std::move(*command)});
    }
    if (!error) return processes;
    if (attempt == 10) throw fs::filesystem_error("Could not list the processes", "/proc", error);
  }
}

// The shared-memory blocks this process maps, by name.
inline std::set<std::string> mapped_shared_memory_blocks() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> blocks;
  for (std::string line; std::getline(maps, line);) {
    if (const auto at = line.find("/dev/shm/"); at != std::string::npos) blocks.insert(line.substr(at));
  }
  return blocks;
}

}  // namespace quiltra::test_helpers
