#pragma once
// A usage-ping collection endpoint for tests (Python's http.server on 127.0.0.1): it answers each
// POST with the next status of a script (the last one repeats) and records every post, with
// Python's own verdicts on the body: ASCII, equal to json.dumps(body, sort_keys=True,
// separators=(",", ":")), and signed with HMAC-SHA256 of the given key. Given a certificate file
// it speaks HTTPS.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/python_loopback_server.h"

namespace quiltra::test_helpers {

class PingCollectorStub {
 public:
  PingCollectorStub(std::filesystem::path log_file, const std::string& secret,
                    const std::string& statuses, const std::string& certificate_file = "")
      : https_(!certificate_file.empty()),
        log_(std::move(log_file)),
        server_(script(), {log_.string(), secret, statuses, certificate_file}) {}

  std::string base_url() const {
    return std::string(https_ ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(server_.port());
  }
  // Every post so far: {"path", "content_type", "ascii", "canonical", "signature_ok", "events"}.
  std::vector<nlohmann::json> posts() const {
    std::vector<nlohmann::json> posts;
    std::ifstream file(log_);
    for (std::string line; std::getline(file, line);) posts.push_back(nlohmann::json::parse(line));
    return posts;
  }

 private:
  static std::string script() {
    return R"(
import hashlib, hmac, http.server, json, ssl, sys, threading
log, secret, statuses, cert = sys.argv[1], sys.argv[2].encode(), [int(s) for s in sys.argv[3].split(',')], sys.argv[4]
lock = threading.Lock()
answered = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        events = json.loads(body)['events']
        record = {'path': self.path, 'content_type': self.headers.get('Content-Type'),
                  'ascii': body.isascii(),
                  'canonical': json.dumps(json.loads(body), sort_keys=True, separators=(',', ':')).encode() == body,
                  'signature_ok': hmac.compare_digest(self.headers.get('X-Telemetry-Signature', ''),
                                                      hmac.new(secret, body, hashlib.sha256).hexdigest()),
                  'events': events}
        with lock:
            with open(log, 'a') as f: f.write(json.dumps(record) + '\n')
            status = statuses[min(answered[0], len(statuses) - 1)]
            answered[0] += 1
        self.send_response(status)
        self.send_header('Content-Length', '0')
        self.end_headers()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
  }

  bool https_;
  std::filesystem::path log_;
  PythonLoopbackServer server_;
};

}  // namespace quiltra::test_helpers
