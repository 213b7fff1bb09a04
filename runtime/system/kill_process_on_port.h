#pragma once
// Clearing the server's TCP port at start-up of a Quiltra server left behind by an earlier run.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quiltra::runtime {

// A process holding a listening TCP socket (IPv4 or IPv6) on a port.
struct PortListener {
  pid_t pid = 0;
  std::string name;        // the command name, e.g. "python3"
  std::string executable;  // the program file, empty when it cannot be read
  bool is_this_program = false;
};

// A TCP socket of the calling process's network namespace, as the kernel's socket tables list it.
struct TcpSocketEntry {
  int local_port = -1;
  int remote_port = -1;
  int state = 0;  // the kernel's state number (TCP_LISTEN_STATE, TCP_ESTABLISHED_STATE, ...)
  ino_t inode = 0;
};
inline constexpr int TCP_ESTABLISHED_STATE = 0x01;
inline constexpr int TCP_LISTEN_STATE = 0x0A;
// Every entry of /proc/net/tcp and /proc/net/tcp6.
std::vector<TcpSocketEntry> tcp_socket_entries();

// The other processes listening on `port`; a listener whose process cannot be inspected is listed
// with pid 0. Sockets the calling process holds itself are not listed, even where a child
// inherited them. Processes that vanish during the walk are skipped.
std::vector<PortListener> list_port_listeners(int port);

// Kills (SIGKILL) every process other than the calling one that listens on `port` and runs this
// program's executable — a stale Quiltra server — logging a warning for each, and waits until its
// socket is closed. Clients whose local port happens to equal `port` are left alone, and so are the
// calling process and the sharers of its own sockets. A listener of any other program is left
// running and reported: OSError "Port {port} is in use by another program: {name} (PID:{pid},
// {executable})". Returns the process ids killed.
std::vector<pid_t> kill_process_on_port(int port);

}  // namespace quiltra::runtime
