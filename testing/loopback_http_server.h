#pragma once
// A loopback HTTP server for tests (Python's http.server from Debian's Python) serving the files of
// one folder on 127.0.0.1 at a free port. Every GET path is appended to a request log, so a test
// can count downloads. Paths under "/slow/" answer after one second, so concurrent downloaders
// overlap. Stopped and reaped with the object.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace quiltra::test_helpers {

class LoopbackHttpServer {
 public:
  // Serves `www`; the request log is `log_file` (its folder must exist).
  LoopbackHttpServer(const std::filesystem::path& www, std::filesystem::path log_file)
      : log_(std::move(log_file)) {
    static const std::string script = R"(
import functools, http.server, sys, time
root, log = sys.argv[1], sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        with open(log, 'a') as f: f.write(self.path + '\n')
        if self.path.startswith('/slow/'): time.sleep(1.0)
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string root = www.string();
    const std::string log = log_.string();
    const char* argv[] = {"/usr/bin/python3", "-c",        script.c_str(),
                          root.c_str(),       log.c_str(), nullptr};
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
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
      throw std::runtime_error("the loopback HTTP server did not start");
    }
    port_ = std::stoi(line);
  }
  ~LoopbackHttpServer() { stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many GET requests asked for exactly `path`.
  int requests_for(const std::string& path) const {
    std::ifstream file(log_);
    int count = 0;
    for (std::string line; std::getline(file, line);) count += line == path ? 1 : 0;
    return count;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_;
};

}  // namespace quiltra::test_helpers
