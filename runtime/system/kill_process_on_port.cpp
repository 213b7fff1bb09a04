#include "runtime/system/kill_process_on_port.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;

auto& kill_process_on_port_logger = get_logger("runtime.system.kill_process_on_port");

constexpr auto kSocketCloseWait = std::chrono::seconds(10);

// The port of an address as the socket tables write it ("0100007F:CF7D"); -1 when unreadable.
int port_of(std::string_view address) {
  const auto colon = address.rfind(':');
  int port = -1;
  if (colon == std::string_view::npos ||
      std::from_chars(address.data() + colon + 1, address.data() + address.size(), port, 16).ec !=
          std::errc()) {
    return -1;
  }
  return port;
}

// Inodes of the listening TCP sockets bound to `port`.
std::set<ino_t> listening_inodes(int port) {
  std::set<ino_t> inodes;
  for (const auto& socket : tcp_socket_entries()) {
    if (socket.local_port == port && socket.state == TCP_LISTEN_STATE && socket.inode != 0) {
      inodes.insert(socket.inode);
    }
  }
  return inodes;
}

std::string read_first_line(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::string executable_path(const fs::path& proc_dir) {
  std::error_code error;
  std::string path = fs::read_symlink(proc_dir / "exe", error).string();
  constexpr std::string_view kDeleted = " (deleted)";  // the program file was replaced since
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Same program: the same file, or the same path (a rebuilt binary at the place the stale one ran
// from).
bool runs_this_program(const fs::path& proc_dir) {
  struct stat mine {
  }, theirs{};
  if (::stat("/proc/self/exe", &mine) == 0 && ::stat((proc_dir / "exe").c_str(), &theirs) == 0 &&
      mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) {
    return true;
  }
  const std::string path = executable_path(proc_dir);
  return !path.empty() && path == executable_path("/proc/self");
}

// The socket inodes of `inodes` that the process holds open.
std::set<ino_t> held_inodes(const fs::path& proc_dir, const std::set<ino_t>& inodes) {
  std::set<ino_t> held;
  std::error_code error;
  for (fs::directory_iterator it(proc_dir / "fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(it->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[")) continue;
    ino_t inode = 0;
    std::from_chars(target.data() + 8, target.data() + target.size() - 1, inode);
    if (inodes.contains(inode)) held.insert(inode);
  }
  return held;
}

}  // namespace

std::vector<TcpSocketEntry> tcp_socket_entries() {
  std::vector<TcpSocketEntry> entries;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // column titles
    while (std::getline(file, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      TcpSocketEntry entry;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> entry.inode)) {
        continue;
      }
      entry.local_port = port_of(local);
      entry.remote_port = port_of(remote);
      if (std::from_chars(state.data(), state.data() + state.size(), entry.state, 16).ec !=
          std::errc()) {
        continue;
      }
      entries.push_back(entry);
    }
  }
  return entries;
}

std::vector<PortListener> list_port_listeners(int port) {
  std::set<ino_t> inodes = listening_inodes(port);
  // A listener the calling process holds is its own, even where a child inherited it.
  for (const ino_t inode : held_inodes("/proc/self", inodes)) inodes.erase(inode);
  std::vector<PortListener> listeners;
  if (inodes.empty()) return listeners;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    pid_t pid = 0;
    const std::string name = it->path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() ||
        pid == 0) {
      continue;
    }
    if (pid == ::getpid() || held_inodes(it->path(), inodes).empty()) continue;
    listeners.push_back({pid, read_first_line(it->path() / "comm"), executable_path(it->path()),
                         runs_this_program(it->path())});
  }
  if (listeners.empty())
    listeners.push_back({0, "", "", false});  // held, but not by anyone we can see
  return listeners;
}

// A listening socket that no process holds belongs to a process that has just ended: the kernel
// is still closing it. Waits (at most kSocketCloseWait) until no such socket is left.
static std::vector<PortListener> listeners_once_closed(int port) {
  const auto deadline = std::chrono::steady_clock::now() + kSocketCloseWait;
  while (true) {
    auto listeners = list_port_listeners(port);
    const bool closing = std::any_of(listeners.begin(), listeners.end(),
                                     [](const PortListener& l) { return l.pid == 0; });
    if (!closing || std::chrono::steady_clock::now() >= deadline) return listeners;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> kill_process_on_port(int port) {
  std::vector<pid_t> killed;
  std::vector<PortListener> foreign;
  for (const PortListener& listener : listeners_once_closed(port)) {
    if (!listener.is_this_program) {
      foreign.push_back(listener);
      continue;
    }
    kill_process_on_port_logger.warning(
        "Process already running on port: {} (PID:{}), shutting it down... [a Quiltra server left "
        "behind by an earlier run]",
        port, listener.pid);
    if (::kill(listener.pid, SIGKILL) == 0) killed.push_back(listener.pid);
  }
  if (!killed.empty()) {
    // SIGKILL is asynchronous: wait for the kernel to close the socket so the port can be bound.
    const auto deadline = std::chrono::steady_clock::now() + kSocketCloseWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto remaining = list_port_listeners(port);
      // An unowned socket is one of the killed processes' sockets still being closed.
      if (std::none_of(remaining.begin(), remaining.end(), [&](const PortListener& l) {
            return l.pid == 0 || std::find(killed.begin(), killed.end(), l.pid) != killed.end();
          })) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!foreign.empty()) {
    const PortListener& holder = foreign.front();
    if (holder.pid == 0) {
      throw OSError(fmt::format("Port {} is in use by a process that cannot be inspected", port));
    }
    throw OSError(fmt::format(
        "Port {} is in use by another program: {} (PID:{}, {})", port, holder.name, holder.pid,
        holder.executable.empty() ? "executable unknown" : holder.executable));
  }
  return killed;
}

}  // namespace quiltra::runtime
