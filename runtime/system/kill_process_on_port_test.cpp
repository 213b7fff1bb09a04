/*
 * Runs the port clearing against real processes and loopback sockets: a stale copy of this program
 * is killed, another program is left running and named in the error, and the caller and a mere
 * client are spared. The test binary doubles as its own helper, started again with an environment
 * variable that makes it a listener or a client. A test picks a free port, spawns a child that
 * uses it, waits for the child to be ready, calls the code under test, then checks what became of
 * the child and reaps it.
 */
#include "runtime/system/kill_process_on_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"

extern char** environ;

namespace quiltra::runtime {
namespace {

constexpr const char* kListenEnv = "QUILTRA_TEST_LISTEN_PORT";
// The client role needs both variables: this one selects the role, and the target port is then
// read without a check.
constexpr const char* kClientFromEnv = "QUILTRA_TEST_CLIENT_FROM_PORT";
constexpr const char* kClientToEnv = "QUILTRA_TEST_CLIENT_TO_PORT";

// Returns a socket bound to loopback but not yet listening, or -1 when the port is taken; the
// caller closes it. Port 0 lets the kernel choose. With SO_REUSEADDR, connections lingering from a
// closed server don't block the bind, while a socket still listening there does.
int tcp_socket_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool connect_to(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// When this test program is started as a helper child it never reaches the tests: it plays a stale
// server (listening) or a client (connected from a fixed local port) until it is killed.
const bool kIsHelperChild = [] {
  const char* listen_port = std::getenv(kListenEnv);
  const char* from_port = std::getenv(kClientFromEnv);
  // The initialiser runs before main: an ordinary run returns here and goes on to the tests, a
  // helper leaves only through _Exit or a signal.
  if (!listen_port && !from_port) return false;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (listen_port) {
    // Never closed, so the port stays occupied for as long as the helper lives.
    const int fd = tcp_socket_on(std::atoi(listen_port));
    if (fd < 0 || ::listen(fd, 8) != 0) std::_Exit(3);
  } else {
    const int fd = tcp_socket_on(std::atoi(from_port));
    if (fd < 0 || !connect_to(fd, std::atoi(std::getenv(kClientToEnv)))) std::_Exit(4);
  }
  for (int i = 0; i < 600; ++i) ::sleep(1);  // ends by itself should the test die
  std::_Exit(0);
}();

// The kernel picks the port at the bind to 0, getsockname reads it back, and closing the socket
// frees it for the child.
int free_port() {
  for (;;) {
    const int fd = tcp_socket_on(0);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    const int port = ntohs(address.sin_port);
    if (port != 53117) return port;
  }
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // These arrays point into the strings of env_text and arg_text, so the pointers are taken only
  // once each vector has stopped growing; a reallocation would leave them dangling.
  std::vector<char*> env, args;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text(argv);
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // Without file actions the child inherits every descriptor not marked close-on-exec, which the
  // last test relies on.
  EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()), 0);
  return pid;
}

std::string this_program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Generous: the machine may be loaded.
void wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "child did not get ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The kernel completes the connection from the listen backlog, so this succeeds although the
// helper never calls accept.
bool is_listened(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool ok = connect_to(fd, port);
  ::close(fd);
  return ok;
}

// With WNOHANG, 0 means the child has not ended; a child that has ended is reaped by this call.
bool still_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(KillProcessOnPort, EndsAStaleCopyOfThisProgram) {
  const int port = free_port();
  const pid_t stale =
      spawn({this_program()}, {std::string(kListenEnv) + "=" + std::to_string(port)});
  wait_until([&] { return is_listened(port); });

  const auto listeners = list_port_listeners(port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].pid, stale);
  EXPECT_TRUE(listeners[0].is_this_program);

  EXPECT_EQ(kill_process_on_port(port), std::vector<pid_t>{stale});
  int status = 0;
  // The killed child stays a zombie until this call, whose status shows that the signal ended it
  // and not an exit of its own.
  ASSERT_EQ(::waitpid(stale, &status, 0), stale);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const int fd = tcp_socket_on(port);
  EXPECT_GE(fd, 0) << "the port is free again";
  ::close(fd);
  EXPECT_TRUE(kill_process_on_port(port).empty());
}

TEST(KillProcessOnPort, LeavesAnotherProgramRunningAndNamesIt) {
  const int port = free_port();
  const pid_t foreign = spawn({"/usr/bin/python3", "-c",
                               "import socket, time\n"
                               "s = socket.socket()\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('127.0.0.1', " +
                                   std::to_string(port) +
                                   "))\n"
                                   "s.listen()\n"
                                   "time.sleep(600)\n"},
                              {});
  wait_until([&] { return is_listened(port); });
  try {
    kill_process_on_port(port);
    ADD_FAILURE() << "no error";
  } catch (const OSError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("Port " + std::to_string(port) + " is in use by another program: python3"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("PID:" + std::to_string(foreign)), std::string::npos) << text;
  }
  EXPECT_TRUE(still_running(foreign));
  end_child(foreign);
}

TEST(KillProcessOnPort, LeavesTheCallerAndClientsOnAnEphemeralPortAlone) {
  // This process listens on one port; a copy of this program connects to it from the other (and
  // inherits the listening socket, which stays this process's own).
  const int server_port = free_port();
  const int server = tcp_socket_on(server_port);
  ASSERT_EQ(::listen(server, 8), 0);
  const int client_port = free_port();
  const pid_t client =
      spawn({this_program()}, {std::string(kClientFromEnv) + "=" + std::to_string(client_port),
                               std::string(kClientToEnv) + "=" + std::to_string(server_port)});
  // Returns once the client has connected, so no separate wait is needed.
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  // The client's socket has this local port but is established, not listening.
  EXPECT_TRUE(kill_process_on_port(client_port).empty());
  // The client runs this program and holds the inherited listening socket, so only the rule that
  // the caller's own sockets don't count spares it.
  EXPECT_TRUE(kill_process_on_port(server_port).empty());
  EXPECT_TRUE(still_running(client));
  end_child(client);
  ::close(accepted);
  ::close(server);
}

}  // namespace
}  // namespace quiltra::runtime
