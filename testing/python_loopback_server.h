#pragma once
// A test server written in Python (Debian's /usr/bin/python3) listening on 127.0.0.1. The script
// gets `args` as sys.argv[1:] and must print its port on the first line of its output once it
// listens. Stopped and reaped with the object.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quiltra::test_helpers {

class PythonLoopbackServer {
 public:
  PythonLoopbackServer(const std::string& script, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<const char*> argv = {"/usr/bin/python3", "-c", script.c_str()};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start /usr/bin/python3");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the loopback test server did not start");
    }
    port_ = std::stoi(line);
  }
  ~PythonLoopbackServer() { stop(); }
  PythonLoopbackServer(const PythonLoopbackServer&) = delete;
  PythonLoopbackServer& operator=(const PythonLoopbackServer&) = delete;

  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quiltra::test_helpers
