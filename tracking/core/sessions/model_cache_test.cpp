/*
 * Tests resolve_model_path and load_model_with_refetch against a real HTTP server on the loopback
 * interface. For each test the fixture starts the server, points QUILTRA_MODEL_BASE_URL at it and
 * writes models and archives into the served folder. The tests then compare three things: the
 * returned path or error, the exact file names left in the cache folder, and the number of
 * requests in the server's log. That log is how a test tells a cache hit from a second download.
 */
#include "tracking/core/sessions/model_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tracking/core/test_support/python_oracle.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so the server inherits
// the test's environment.
extern char** environ;

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;

// A loopback HTTP server (Python's) serving `root`; every GET path is appended to a log file.
// Paths under "/slow/" answer after one second, so concurrent downloaders overlap.
class LoopbackServer {
 public:
  // The log lies beside the served folder, not in it. Port 0 lets the system pick a free port,
  // which the script prints as its first line of output for the constructor to read back through a
  // pipe.
  explicit LoopbackServer(const fs::path& root) : log_(root / "requests.log") {
    const std::string script = R"(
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
    const std::string root_text = (root / "www").string();
    const std::string log_text = log_.string();
    fs::create_directories(root / "www");
    const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), root_text.c_str(),
                          log_text.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The port is printed once the socket is bound and listening, so after this read a client can
    // connect without a retry loop. The parent's write end must be closed before reading: if
    // Python dies early, read then returns end of file instead of blocking, and stoi throws on the
    // empty line.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::stoi(line);
    www_ = root / "www";
  }
  // Waiting after the signal reaps the child and ensures that it has stopped writing its log
  // before the fixture deletes the folder.
  ~LoopbackServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& www() const { return www_; }
  // Counts whole-line matches, so the path needs its leading slash. Requests are logged before
  // they are answered, so a 404 counts too. With no log file yet the result is 0.
  int requests_for(const std::string& path) const {
    std::ifstream file(log_);
    int count = 0;
    for (std::string line; std::getline(file, line);) count += line == path ? 1 : 0;
    return count;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path log_;
  fs::path www_;
};

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Sorted because directory_iterator gives no particular order. It throws when the folder does not
// exist.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ModelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Tests within one process share the path, so
    // leftovers are removed first.
    root_ = fs::temp_directory_path() / ("quiltra_models_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
    // The server comes before the fixture files because its constructor creates the www folder and
    // picks the port that the environment variable needs.
    server_ = std::make_unique<LoopbackServer>(root_);
    ::setenv("QUILTRA_MODEL_BASE_URL", server_->base_url().c_str(), 1);
    // Fixture files: a model, an archive with two models (the first in a folder), an archive
    // without one and a truncated archive.
    test_support::run_python(R"(
import os, zipfile
www = ')" + server_->www().string() + R"('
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
    // The server stops first, since it may still append to the log under root_.
    server_.reset();
    ::unsetenv("QUILTRA_MODEL_BASE_URL");
    fs::remove_all(root_);
  }
  // The host is a placeholder: the base URL variable replaces scheme and host while the path is
  // kept. For "/m/none.zip" the request goes to base_url() + "/m/none.zip", as the error text
  // checked below shows.
  ModelSource url(const std::string& path) const {
    ModelSource source;
    source.url = "https://download.example.org" + path;
    return source;
  }
  fs::path cache() const { return root_ / "cache"; }

  fs::path root_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(ModelCache, DownloadsOnceThenServesFromCacheWithoutNetwork) {
  const fs::path path = resolve_model_path(url("/m/body.onnx"), cache());
  EXPECT_EQ(path, cache() / "body.onnx");
  EXPECT_EQ(read_file(path), read_file(server_->www() / "m" / "body.onnx"));
  EXPECT_EQ(listing(cache()), (std::vector<std::string>{"body.onnx", "body.onnx.lock"}));
  EXPECT_EQ(server_->requests_for("/m/body.onnx"), 1);

  // A cache hit needs no network and takes no lock.
  fs::remove(cache() / "body.onnx.lock");
  ::setenv("QUILTRA_MODEL_BASE_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(resolve_model_path(url("/m/body.onnx"), cache()), path);
  EXPECT_EQ(listing(cache()), std::vector<std::string>{"body.onnx"});
}

TEST_F(ModelCache, TwoProcessesAtOnceFetchOnce) {
  const ModelSource source = url("/slow/shared.onnx");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it never returns into the test runner, whose TearDown
  // would stop the server and delete the folder under the parent. Exit code 2 means a wrong size,
  // 3 an exception.
  if (child == 0) {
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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // "ONNX-shared" has 11 bytes and is written 1000 times.
  EXPECT_EQ(read_file(path).size(), 11000u);
  // The one-second delay makes both downloads overlap, so a count of 1 means that the second
  // process waited for the first one's file.
  EXPECT_EQ(server_->requests_for("/slow/shared.onnx"), 1);
}

// The first .onnx in archive order wins, here inner/first.onnx after a README. The cached file is
// named after the archive, not the member, and the zip itself does not stay in the cache.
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
  for (const Case& c : {Case{"/m/none.zip", "No .onnx found in zip: " + server_->base_url() + "/m/none.zip"},
                        Case{"/m/broken.zip", "not a valid ZIP file"},
                        Case{"/m/missing.onnx", "404 Client Error"}}) {
    // Removes the cache folder itself, so each case also requires resolve_model_path to create it
    // again.
    fs::remove_all(cache());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        resolve_model_path(url(c.path), cache());
        ADD_FAILURE() << c.path;
      } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
      }
      ASSERT_EQ(listing(cache()).size(), 1u) << c.path;
      EXPECT_TRUE(listing(cache())[0].ends_with(".lock"));
      // The count rises with each attempt, which shows that a failure is not remembered.
      EXPECT_EQ(server_->requests_for(c.path), attempt) << c.path;
    }
  }
  EXPECT_THROW(resolve_model_path(url("/m/missing.onnx"), cache()), HTTPError);
}

TEST_F(ModelCache, PinnedDigestIsChecked) {
  ModelSource source = url("/m/body.onnx");
  source.sha256 = std::string(64, '0');
  EXPECT_THROW(resolve_model_path(source, cache()), RuntimeError);
  // A rejected download must not stay under its final name, or the next call would take it for a
  // cache hit.
  EXPECT_FALSE(fs::exists(cache() / "body.onnx"));
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "ONNX-body";
  source.sha256 = test_support::run_python(
      "import hashlib\nprint(hashlib.sha256(b'ONNX-body' * 1000).hexdigest(), end='')\n");
  EXPECT_EQ(read_file(resolve_model_path(source, cache())), body);
}

TEST_F(ModelCache, CachedModelThatFailsToLoadIsFetchedAgain) {
  // The planted file is a cache hit, so the first loader call sees "garbage" and throws. The file
  // is then downloaded and the loader runs again, giving two calls but one request.
  std::ofstream(cache() / "body.onnx") << "garbage";
  int calls = 0;
  load_model_with_refetch(
      url("/m/body.onnx"),
      [&](const fs::path& path) {
        ++calls;
        if (read_file(path).rfind("ONNX", 0) != 0) throw std::runtime_error("not a model");
      },
      cache());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(server_->requests_for("/m/body.onnx"), 1);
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
    EXPECT_EQ(std::string(error.what()), "Local model not found: " + (root_ / "nowhere.onnx").string());
  }
  // Uses the file downloaded by the first check of this test, so that check has to stay ahead of
  // this one.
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

}  // namespace
}  // namespace quiltra::tracking
