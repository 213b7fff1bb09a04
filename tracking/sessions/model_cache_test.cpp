/*
 * Runs model resolution and the download cache against a loopback HTTP server that serves a
 * temporary folder. SetUp starts the server and points QUILTRA_MODEL_BASE_URL at it, so the
 * addresses used in the tests keep their path but lose their host. The tests then compare the
 * returned path, the files left in the cache folder and the number of requests the server logged,
 * which together tell a cache hit from a download. The environment is shared by the whole process,
 * so these tests must not run side by side in threads of one process.
 */
#include "tracking/sessions/model_cache.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stop_token>

#include "runtime/errors.h"
#include "source_dir.h"
#include "testing/file_text.h"
#include "testing/loopback_http_server.h"
#include "testing/python_loopback_server.h"
#include "tracking/detectors/yolox/yolox_onnx_rewrite.h"
#include "tracking/sessions/file_lock.h"
#include "tracking/sessions/host_lookup.h"
#include "tracking/sessions/onnx_session.h"
#include "tracking/sessions/onnx_test_models.h"
#include "tracking/test_support/python_oracle.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;

using test_helpers::read_file;

// Sorted because directory_iterator gives no fixed order, while callers compare the result with
// exact lists. Only names directly in `folder` are returned, and a missing folder throws.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Owns one folder tree per process: `www` is what the server serves, `cache` is where downloads
// land, and the request log lies beside them, outside both, so it shows up in no cache listing.
class ModelCache : public ::testing::Test {
 protected:
  // The order matters: `www` must exist before the server and the Python script use it, and the
  // base address is known only once the server has started.
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the name, so the folder is emptied before each of them.
    root_ = fs::temp_directory_path() / ("quiltra_models_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
    fs::create_directories(www());
    server_ = std::make_unique<test_helpers::LoopbackHttpServer>(www(), root_ / "requests.log");
    ::setenv("QUILTRA_MODEL_BASE_URL", server_->base_url().c_str(), 1);
    // Fixture files: a model, an archive with two models (the first in a folder), an archive
    // without one and a truncated archive.
    test_support::run_python(R"(
import os, zipfile
www = ')" + www().string() +
                             R"('
for d in ('m', 'slow'): os.makedirs(os.path.join(www, d), exist_ok=True)
open(os.path.join(www, 'm', 'body.onnx'), 'wb').write(b'ONNX-body' * 1000)
open(os.path.join(www, 'slow', 'shared.onnx'), 'wb').write(b'ONNX-shared' * 1000)
with zipfile.ZipFile(os.path.join(www, 'm', 'pose.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('README.txt', 'readme')
    z.writestr('inner/first.onnx', b'FIRST' * 500)
    z.writestr('second.onnx', b'SECOND')
with zipfile.ZipFile(os.path.join(www, 'm', 'none.zip'), 'w') as z:
    z.writestr('weights.bin', b'x')
data = open(os.path.join(www, 'm', 'pose.zip'), 'rb').read()
open(os.path.join(www, 'm', 'broken.zip'), 'wb').write(data[:len(data) // 2])
)");
  }
  void TearDown() override {
    // The server goes first, because it still serves from and logs into the folder removed below.
    server_.reset();
    ::unsetenv("QUILTRA_MODEL_BASE_URL");
    fs::remove_all(root_);
  }
  ModelSource url(const std::string& path) const {
    ModelSource source;
    source.url = "https://download.example.org" + path;
    return source;
  }
  fs::path cache() const { return root_ / "cache"; }
  fs::path www() const { return root_ / "www"; }

  fs::path root_;
  // A pointer, since the server can be built only after SetUp has made its folder, and must be
  // destroyed before TearDown removes it.
  std::unique_ptr<test_helpers::LoopbackHttpServer> server_;
};

TEST_F(ModelCache, DownloadsOnceThenServesFromCacheWithoutNetwork) {
  const fs::path path = resolve_model_path(url("/m/body.onnx"), cache());
  EXPECT_EQ(path, cache() / "body.onnx");
  EXPECT_EQ(read_file(path), read_file(www() / "m" / "body.onnx"));
  // The lock file stays behind after a download; the temporary file must not.
  EXPECT_EQ(listing(cache()), (std::vector<std::string>{"body.onnx", "body.onnx.lock"}));
  EXPECT_EQ(server_->requests_for("/m/body.onnx"), 1);

  // A cache hit needs no network and takes no lock.
  fs::remove(cache() / "body.onnx.lock");
  ::setenv("QUILTRA_MODEL_BASE_URL", "http://127.0.0.1:9", 1);
  // The base address now names a port where no server is expected, so a download attempt would
  // throw. A lock taken here would bring body.onnx.lock back into the listing.
  EXPECT_EQ(resolve_model_path(url("/m/body.onnx"), cache()), path);
  EXPECT_EQ(listing(cache()), std::vector<std::string>{"body.onnx"});
}

TEST_F(ModelCache, TwoProcessesAtOnceFetchOnce) {
  const ModelSource source = url("/slow/shared.onnx");
  // The child inherits the environment and the cache path, so both processes compete for the same
  // lock and the same target file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has to end in _exit on both routes, otherwise it would go on into the assertions
    // and TearDown and delete the parent's folder. Its code tells the outcome: 0 for a full file,
    // 2 for a wrong size, 3 for an exception. The expected size is the 11 bytes of "ONNX-shared"
    // times 1000.
    try {
      const fs::path path = resolve_model_path(source, cache());
      ::_exit(read_file(path).size() == 11000 ? 0 : 2);
    } catch (...) {
      ::_exit(3);
    }
  }
  const fs::path path = resolve_model_path(source, cache());
  int status = 0;
  ::waitpid(child, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit, hence WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(path).size(), 11000u);
  // One request for both processes together: the one that waited for the lock has to notice the
  // finished file instead of downloading it again.
  EXPECT_EQ(server_->requests_for("/slow/shared.onnx"), 1);
}

// The archive lists README.txt, inner/first.onnx and second.onnx in that order. Expecting the 2500
// bytes of "FIRST" shows that other file types are skipped, that a member in a folder counts, and
// that the first match wins. The cached name comes from the archive, so pose.zip becomes
// pose.onnx.
TEST_F(ModelCache, ArchiveYieldsItsFirstOnnxMember) {
  const fs::path path = resolve_model_path(url("/m/pose.zip"), cache());
  EXPECT_EQ(path, cache() / "pose.onnx");
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "FIRST";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(listing(cache()), (std::vector<std::string>{"pose.onnx", "pose.onnx.lock"}));
}

TEST_F(ModelCache, FailedDownloadsLeaveOnlyTheLockAndRetry) {
  struct Case {
    std::string path;
    std::string message_part;
  };
  for (const Case& c :
       {Case{"/m/none.zip", "No .onnx found in zip: " + server_->base_url() + "/m/none.zip"},
        Case{"/m/broken.zip", "not a valid ZIP file"},
        Case{"/m/missing.onnx", "404 Client Error"}}) {
    // Each case starts without a cache folder, so the resolver has to create it, and locks of
    // earlier cases cannot blur the count below.
    fs::remove_all(cache());
    // The second round shows that a failure is not remembered: the server must have seen 1 request
    // after the first attempt and 2 after the second.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        resolve_model_path(url(c.path), cache());
        ADD_FAILURE() << c.path;
      } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
            << error.what();
      }
      // An ASSERT, because the next line reads element 0 of the listing.
      ASSERT_EQ(listing(cache()).size(), 1u) << c.path;
      EXPECT_TRUE(listing(cache())[0].ends_with(".lock"));
      EXPECT_EQ(server_->requests_for(c.path), attempt) << c.path;
    }
  }
  // The loop accepts any std::exception with the right text; this pins down the type for a 404
  // answer.
  EXPECT_THROW(resolve_model_path(url("/m/missing.onnx"), cache()), HTTPError);
}

TEST_F(ModelCache, PinnedDigestIsChecked) {
  ModelSource source = url("/m/body.onnx");
  // Of the right length for a hex SHA-256, but not the digest of the served file.
  source.sha256 = std::string(64, '0');
  EXPECT_THROW(resolve_model_path(source, cache()), RuntimeError);
  EXPECT_FALSE(fs::exists(cache() / "body.onnx"));
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "ONNX-body";
  // Python computes the digest independently of the code under test. The empty `end` keeps a
  // newline out of it, which would make the comparison fail.
  source.sha256 = test_support::run_python(
      "import hashlib\nprint(hashlib.sha256(b'ONNX-body' * 1000).hexdigest(), end='')\n");
  // The refused download left no cached file, so this call fetches the body again and accepts it.
  EXPECT_EQ(read_file(resolve_model_path(source, cache())), body);
}

// A good model in the cache is never lost: only a file that is itself no model (garbage, empty or
// cut off) is fetched again, the old file stays until a new one has arrived, and the error raised
// is the load's own.
TEST_F(ModelCache, SessionCreationKeepsGoodModelsAndRefetchesOnlyBrokenOnes) {
  // The session configuration below names no cache folder, so the default one under HOME is used.
  // HOME is pointed at `root_` for the length of this test, which puts that folder here.
  const fs::path models = root_ / ".cache" / "tamseltracker" / "models";
  fs::create_directories(models);
  const fs::path good =
      test_support::make_test_model(root_ / "good.onnx", "simcc_peaks", 32, 24, 3, "'1,1'");
  const fs::path yolox = root_ / "yolox.onnx";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" QUILTRA_SOURCE_DIR
                         "/tracking/detectors/yolox/yolox_test_graphs.py' nms '" +
                         yolox.string() + "'")
                            .c_str()),
            0);
  // Copied into a string before HOME changes, since setenv may invalidate the pointer getenv
  // returned.
  const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", root_.c_str(), 1);
  // Two different texts, so that the cache content afterwards tells whether the old file was put
  // back or the served one replaced it.
  const std::string garbage = "<html>captive portal</html>";
  const std::string served_garbage = "not a model either";

  // Preparation steps that fail for reasons of their own: a lock held elsewhere, a full disk.
  FileLock held(root_ / "busy.lock", std::chrono::seconds(1));
  // `held` keeps busy.lock until the test ends, so this second lock gives up after 50 ms and
  // throws the time-out error.
  const auto lock_timeout = [&](const fs::path& path) -> fs::path {
    FileLock lock(root_ / "busy.lock", std::chrono::milliseconds(50));
    return path;
  };
  // Writes to /dev/full fail with "No space left on device". The short text only reaches the stdio
  // buffer at first, so the error appears at fflush, and errno is saved before fclose can change
  // it.
  const auto disk_full = [](const fs::path& path) -> fs::path {
    std::FILE* out = std::fopen("/dev/full", "w");
    std::fputs("derived model", out);
    const bool failed = std::fflush(out) != 0;
    const int code = errno;
    std::fclose(out);
    if (failed) throw OSError(fmt::format("Could not write ONNX model: {}", std::strerror(code)));
    return path;
  };
  enum class Server { up, down, corrupt };
  struct Case {
    std::string name;    // model file, also its cache name
    std::string cached;  // what the cache holds at first
    Server server;
    std::function<fs::path(const fs::path&)> prepare;
    std::string error;  // the start of the raised error's text; empty: the session loads
    std::string cached_after;
    int requests;
  };
  const std::string good_bytes = read_file(good);
  const std::string yolox_bytes = read_file(yolox);
  // Downloads cut off where a field ends parse: the file ends before the graph, or before the
  // operator sets that follow it.
  std::istringstream cuts(
      test_support::run_python("import onnx\n"
                               "m = onnx.load('" +
                               good.string() +
                               "')\n"
                               "for keep in (7, 8):\n"
                               "    c = onnx.ModelProto()\n"
                               "    c.CopyFrom(m)\n"
                               "    for f in c.DESCRIPTOR.fields:\n"
                               "        if f.number >= keep: c.ClearField(f.name)\n"
                               "    print(len(c.SerializeToString()))\n"));
  // In ONNX's ModelProto the graph is field 7 and the operator sets are field 8. Dropping fields
  // from 7 up gives the length before the graph, and dropping from 8 up gives the length just
  // after it. The assertions make sure that both lengths really cut the file, at different places.
  std::size_t before_graph = 0, before_opsets = 0;
  cuts >> before_graph >> before_opsets;
  ASSERT_LT(before_graph, before_opsets);
  ASSERT_LT(before_opsets, good_bytes.size());
  // Failures unrelated to the file must leave the good bytes and cause 0 requests; unusable
  // content causes 1 request when the server is up. In bad_server.onnx the download itself
  // succeeds, so the served garbage stays in the cache although the second load fails; in
  // offline.onnx it fails, so the old garbage comes back.
  const std::vector<Case> cases = {
      {"timeout.onnx", good_bytes, Server::up, lock_timeout, "The file lock '", good_bytes, 0},
      {"full.onnx", good_bytes, Server::up, disk_full,
       "Could not write ONNX model: No space left on device", good_bytes, 0},
      {"refetch.onnx", garbage, Server::up, nullptr, "", good_bytes, 1},
      {"empty.onnx", "", Server::up, nullptr, "", good_bytes, 1},
      {"truncated.onnx", good_bytes.substr(0, good_bytes.size() / 2), Server::up, nullptr, "",
       good_bytes, 1},
      {"cut_before_graph.onnx", good_bytes.substr(0, before_graph), Server::up, nullptr, "",
       good_bytes, 1},
      {"cut_before_opsets.onnx", good_bytes.substr(0, before_opsets), Server::up, nullptr, "",
       good_bytes, 1},
      {"offline.onnx", garbage, Server::down, nullptr,
       "Failed to load model 'm' with provider='cpu': ", garbage, 0},
      {"bad_server.onnx", garbage, Server::corrupt, nullptr,
       "Failed to load model 'm' with provider='cpu': ", served_garbage, 1},
      {"yolox_refetch.onnx", garbage, Server::up, prepare_yolox_onnx, "", yolox_bytes, 1},
      {"yolox_offline.onnx", garbage, Server::down, prepare_yolox_onnx,
       "Could not parse ONNX model: ", garbage, 0},
      {"yolox_empty.onnx", "", Server::up, prepare_yolox_onnx, "", yolox_bytes, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is_yolox = c.name.starts_with("yolox");
    // Placed in the cache beforehand, so the first resolution is a hit and any logged request must
    // come from a refetch.
    std::ofstream(models / c.name, std::ios::binary) << c.cached;
    std::ofstream(www() / "m" / c.name, std::ios::binary)
        << (c.server == Server::corrupt ? served_garbage
            : is_yolox                  ? yolox_bytes
                                        : good_bytes);
    ::setenv("QUILTRA_MODEL_BASE_URL",
             c.server == Server::down ? "http://127.0.0.1:9" : server_->base_url().c_str(), 1);
    OnnxSessionConfig config(1);
    OnnxModelSpec model;
    model.name = "m";
    model.source = url("/m/" + c.name);
    model.input_size = is_yolox ? std::array{8, 8} : std::array{32, 24};
    model.prepare = c.prepare;
    config.models = {model};
    // Both outcomes are checked: a session that loads needs an empty `error`, and a throw needs a
    // filled one.
    try {
      OnnxSession::create(config);
      EXPECT_EQ(c.error, "");
    } catch (const std::exception& error) {
      EXPECT_NE(c.error, "") << error.what();
      // rfind with position 0 matches only at the very start, so this is a prefix test.
      EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
    }
    EXPECT_EQ(read_file(models / c.name), c.cached_after);
    EXPECT_FALSE(fs::exists(models / (c.name + ".old")));
    // Requests are counted by path, and each case has its own file name, so the counts do not add
    // up across cases.
    EXPECT_EQ(server_->requests_for("/m/" + c.name), c.requests);
  }
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST_F(ModelCache, SourceForms) {
  ModelSource source = url("/m/body.onnx");
  source.local_path = "";
  EXPECT_EQ(resolve_model_path(source, cache()), cache() / "body.onnx");

  ModelSource local;
  local.local_path = (root_ / "nowhere.onnx").string();
  try {
    resolve_model_path(local);
    FAIL();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Local model not found: " + (root_ / "nowhere.onnx").string());
  }
  // The first call of this test left body.onnx in the cache folder; here it serves as an ordinary
  // local file, returned under the path given.
  local.local_path = (cache() / "body.onnx").string();
  EXPECT_EQ(resolve_model_path(local), cache() / "body.onnx");

  try {
    resolve_model_path(ModelSource{});
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "ModelSource must specify one of: local_path, hf_repo, url");
  }
  ModelSource hub;
  hub.hf_repo = "";
  EXPECT_THROW(resolve_model_path(hub), RuntimeError);
}

// Host names are looked up outside curl (by the system resolver, here from /etc/hosts), the first
// one and a redirect target alike.
TEST_F(ModelCache, HostNamesAreLookedUpForCurlAlsoAfterARedirect) {
  const std::string base = server_->base_url();
  const std::string port = base.substr(base.rfind(':') + 1);
  ::setenv("QUILTRA_MODEL_BASE_URL", ("http://localhost:" + port).c_str(), 1);
  EXPECT_EQ(resolve_model_path(url("/m/body.onnx"), cache()), cache() / "body.onnx");
  EXPECT_EQ(server_->requests_for("/m/body.onnx"), 1);
  const auto addresses = lookup_host_addresses("localhost", {});
  // Searched for rather than compared as a whole, because localhost may also resolve to an IPv6
  // address.
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  EXPECT_EQ(lookup_host_addresses("127.0.0.1", {}), std::vector<std::string>{"127.0.0.1"});
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(lookup_host_addresses("localhost", stopped.get_token()), DownloadStopped);

  // A redirect (with a body of its own) to a host name is followed, and only the target's body is
  // kept.
  const test_helpers::PythonLoopbackServer redirecting(R"(
import http.server, sys
target = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        body = b'moved' * 100
        self.send_response(302)
        self.send_header('Location', target + self.path.replace('/r/', '/m/'))
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)",
                                                       {"http://localhost:" + port});
  ::setenv("QUILTRA_MODEL_BASE_URL",
           ("http://127.0.0.1:" + std::to_string(redirecting.port())).c_str(), 1);
  // A fresh cache folder, as body.onnx already lies in the first one and would be a hit there.
  const fs::path moved = resolve_model_path(url("/r/body.onnx"), root_ / "second");
  EXPECT_EQ(read_file(moved), read_file(www() / "m" / "body.onnx"));
  // One request from the direct download above and one that arrived through the redirect.
  EXPECT_EQ(server_->requests_for("/m/body.onnx"), 2);
}

// A download whose server accepts and never answers, and a second caller waiting for the first
// one's lock: a stop ends both within about a second, with nothing left in the cache but the
// lock. A caller stopped before it starts fetches nothing.
TEST_F(ModelCache, AStopEndsADownloadThatGetsNoAnswerAndTheWaitForItsLock) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(where);
  // The port was left at zero, so the system picks a free one, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
  ::setenv("QUILTRA_MODEL_BASE_URL",
           fmt::format("http://127.0.0.1:{}", ntohs(where.sin_port)).c_str(), 1);

  std::stop_source stop;
  // The lambdas capture by reference. `stop` is declared before the futures, and a future from
  // std::async waits for its thread when destroyed, so the threads cannot outlive it.
  auto fetch = [&] {
    return std::async(std::launch::async,
                      [&] { resolve_model_path(url("/m/body.onnx"), cache(), stop.get_token()); });
  };
  auto first = fetch();
  auto second = fetch();
  pollfd connecting{listener, POLLIN, 0};
  // A readable listener means a connection is pending, so the stop below hits a download already
  // under way. Either caller may be the one connecting.
  ASSERT_EQ(::poll(&connecting, 1, 60000), 1) << "no download began";
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  stop.request_stop();
  for (auto* caller : {&first, &second}) {
    ASSERT_EQ(caller->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // get() rethrows in this thread what the asynchronous call threw.
    EXPECT_THROW(caller->get(), DownloadStopped);
  }
  EXPECT_EQ(listing(cache()), std::vector<std::string>{"body.onnx.lock"});
  ::close(accepted);
  ::close(listener);

  ::setenv("QUILTRA_MODEL_BASE_URL", server_->base_url().c_str(), 1);
  // The server is reachable again, but `stop` stays requested, so the exception can come only from
  // the token.
  EXPECT_THROW(resolve_model_path(url("/m/body.onnx"), cache(), stop.get_token()), DownloadStopped);
  EXPECT_EQ(server_->requests_for("/m/body.onnx"), 0);
  // Without the token the same file downloads normally, which shows that the stopped callers
  // released the lock.
  EXPECT_EQ(resolve_model_path(url("/m/body.onnx"), cache()), cache() / "body.onnx");
}

}  // namespace
}  // namespace quiltra::tracking
