#pragma once
// A loopback HTTP server for tests (Python's http.server from Debian's Python) serving the files of
// one folder on 127.0.0.1 at a free port. Every GET path is appended to a request log, so a test
// can count downloads. Paths under "/slow/" answer after one second, so concurrent downloaders
// overlap. Stopped and reaped with the object.

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/python_loopback_server.h"

namespace quiltra::test_helpers {

class LoopbackHttpServer {
 public:
  // Serves `www`; the request log is `log_file` (its folder must exist).
  LoopbackHttpServer(const std::filesystem::path& www, std::filesystem::path log_file)
      : log_(std::move(log_file)), server_(script(), {www.string(), log_.string()}) {}
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // How many GET requests asked for exactly `path`.
  int requests_for(const std::string& path) const {
    std::ifstream file(log_);
    int count = 0;
    for (std::string line; std::getline(file, line);) count += line == path ? 1 : 0;
    return count;
  }

 private:
  static std::string script() {
    return R"(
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
  }

  std::filesystem::path log_;
  PythonLoopbackServer server_;
};

}  // namespace quiltra::test_helpers
