/*
 * Sizes the process's share of the machine by taking the affinity count and lowering it to the
 * control group's limit, if there is one. The limit comes from walking the process's cgroup folder
 * up to the root and parsing each "cpu.max" on the way. Anything unreadable or unlimited counts as
 * no limit, so a failed read never lowers the result.
 */
#include "runtime/system/usable_processors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace quiltra::runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CGROUP_ROOT = "/sys/fs/cgroup";

// The number must fill the whole text: "max", "", "-1" and "12x" all give none.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file that cannot be opened reads as empty text, which the callers treat as no entry or no
// limit.
std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The process's cgroup v2 folder: "0::<path>" of /proc/self/cgroup below the cgroup root (inside
// a container's cgroup namespace the path is "/" and the root is its own group).
std::optional<fs::path> own_cgroup_folder() {
  std::istringstream lines(read_text("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("0::")) continue;
    // The leading slash has to go, since joining an absolute path would replace the root:
    // "0::/a/b" becomes /sys/fs/cgroup/a/b.
    const fs::path below = fs::path(line.substr(3)).relative_path();
    return below.empty() ? fs::path(CGROUP_ROOT) : CGROUP_ROOT / below;
  }
  return std::nullopt;
}

// The tightest "cpu.max" of the process's group and its ancestors up to the cgroup root.
std::optional<unsigned> cgroup_processor_limit() {
  const auto folder = own_cgroup_folder();
  if (!folder) return std::nullopt;
  std::optional<unsigned> limit;
  for (fs::path at = *folder;; at = at.parent_path()) {
    if (const auto processors = cpu_max_processors(read_text(at / "cpu.max"))) {
      limit = std::min(limit.value_or(*processors), *processors);
    }
    // The second test ends the walk at "/", whose parent is itself.
    if (at == CGROUP_ROOT || at == at.parent_path()) break;
  }
  return limit;
}

unsigned affinity_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so the answer can differ between threads.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace

std::optional<unsigned> cpu_max_processors(std::string_view cpu_max) {
  // A newline left after the period would make whole_number reject it.
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = whole_number(cpu_max.substr(0, space));
  const auto period = whole_number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
  const std::uint64_t processors = (*quota + *period - 1) / *period;
  // A quota of 0 still gives 1, and the upper bound keeps the cast from wrapping.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(processors, 1, 1u << 16));
}

unsigned usable_processors() {
  // hardware_concurrency may return 0 when the count is unknown.
  unsigned processors = std::max(1u, affinity_processors());
  if (const auto limit = cgroup_processor_limit()) processors = std::min(processors, *limit);
  return processors;
}

}  // namespace quiltra::runtime
