#pragma once
// Test support for the built `quiltra` program: a private network namespace (entered by the test
// program's main before any thread starts), the server as a child process with its output drained,
// and the fixture that starts it on port 53117 with a temporary base folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/system/process_basics.h"
#include "runtime/system/subprocess.h"
#include "server/api/http/http_test_client.h"
#include "source_dir.h"

extern char** environ;

namespace quiltra::server {

// Runs `body` on a thread in a mount namespace of its own (within this program's user namespace),
// where it may mount and unmount, and where the servers it starts run; false when that namespace
// could not be made.
inline bool in_private_mount_namespace(const std::function<void()>& body) {
  bool made = false;
  std::thread([&] {
    made = ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (made) body();
  }).join();
  return made;
}

// Polls `condition` until it holds or `limit` has passed; its last value. What is waited for is
// another process's work, so a coarse poll serves.
template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(180),
                std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  return condition();
}

// What `read` gives once three readings half a second apart agree (what a change started is
// over), or its last reading after a minute.
template <class Read>
auto steady_reading(Read read) {
  auto last = read();
  int agreeing = 1;
  poll_until(
      [&] {
        auto now = read();
        agreeing = now == last ? agreeing + 1 : 1;
        last = std::move(now);
        return agreeing >= 3;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500));
  return last;
}

constexpr int PORT = 53117;

// Why the program could not move into a private network namespace; empty once it did.
inline std::string& network_namespace_problem() {
  static std::string problem = "not tried";
  return problem;
}

inline bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A user and network namespace of this process alone (same user and group ids inside), with the
// loopback interface up. Must run while the process has a single thread.
inline void enter_private_network_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    network_namespace_problem() =
        std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
    return;
  }
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    network_namespace_problem() = std::string("mapping the user ids: ") + std::strerror(errno);
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  network_namespace_problem() =
      up ? "" : std::string("bringing loopback up: ") + std::strerror(errno);
}

// A socket bound to PORT on `address`, or -1.
inline int bind_port(in_addr_t address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(PORT);
  where.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool port_is_free() {
  int fd = bind_port(INADDR_ANY);
  if (fd < 0) return false;
  ::close(fd);
  return testing::connect_loopback(PORT) < 0;
}

inline std::filesystem::path program_path() {
  const char* build = std::getenv("QUILTRA_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "server" / "quiltra";
}

// The server as a child process with its standard output on a pipe, drained all along so that a
// program that logs much never blocks on a full pipe.
class ServerProcess {
 public:
  // `extra_env`: "NAME=value" entries that replace the inherited ones of those names.
  // `launcher`: a program and its arguments that end by running the program given last (the
  // server), in the same process, as `unshare` or `sh -c '... exec "$0"'` do.
  explicit ServerProcess(const std::filesystem::path& base_folder,
                         std::vector<std::string> extra_env = {},
                         std::vector<std::string> launcher = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    extra_env.push_back("QUILTRA_BASE_FOLDER=" + base_folder.string());
    auto replaced = [&extra_env](const std::string& entry) {
      for (const auto& extra : extra_env) {
        if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (!replaced(*e)) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    launcher.push_back(program_path().string());
    std::vector<char*> argv = runtime::argv_pointers(launcher);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this] { read_output(); });
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_reading_ = true;
    reader_.join();
    ::close(read_end_);
  }

  pid_t pid() const { return pid_; }

  // Whatever the program has written so far.
  std::string output_so_far() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // Waits until `text` appears in the output at or after position `from`; false when the output
  // ended or `limit` passed without it. Woken by each piece of output, so it sees a line at once.
  bool wait_for_output(std::string_view text, std::size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    output_changed_.wait_for(lock, limit, [&] {
      return output_.find(text, from) != std::string::npos || output_ended_;
    });
    return output_.find(text, from) != std::string::npos;
  }

  // Waits until the port accepts a connection (or the program ended) and returns whether it does.
  bool wait_until_accepting() {
    // Up to two minutes on a loaded machine; a refused connection in the test's own network costs
    // next to nothing, so a fine poll lets every start go on as soon as the server listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = testing::connect_loopback(PORT);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for the end; gives the exit code (-1 for a signal) once the output has ended (a worker
  // process that outlives the program would hold it open: then up to 10 s). A program still
  // running after `limit` fails the test: it is aborted, so that its threads' stacks reach the
  // test's log (its fatal-signal dump), then killed.
  int wait_for_exit(std::chrono::seconds limit = std::chrono::minutes(4)) {
    if (!exited_) {
      int status = 0;
      if (!reaped_within(limit, status)) {
        ADD_FAILURE() << "the program did not exit within " << limit.count()
                      << " s; its threads' stacks follow on standard error";
        ::kill(pid_, SIGABRT);
        if (!reaped_within(std::chrono::seconds(10), status)) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
      exited_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::unique_lock lock(mutex_);
    output_changed_.wait_for(lock, std::chrono::seconds(10),
                             [this] { return output_ended_.load(); });
    return exit_code_;
  }

 private:
  bool reaped_within(std::chrono::seconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void read_output() {
    char buffer[4096];
    while (!stop_reading_) {
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(read_end_, buffer, sizeof(buffer));
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
      }
      output_changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      output_ended_ = true;
    }
    output_changed_.notify_all();
  }

  pid_t pid_ = -1;
  int read_end_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string output_;
  std::atomic<bool> stop_reading_ = false;
  std::atomic<bool> output_ended_ = false;
  std::thread reader_;
};

// The server's direct children: its worker processes.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z') {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

// Whether the process runs (a zombie no longer does).
inline bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Whether the process runs, waiting up to 30 s for it to end.
inline bool still_running_after_wait(pid_t pid) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (!is_running(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The entries of a folder of /proc/{pid} ("task", "fd").
inline std::size_t proc_entries(pid_t pid, const char* folder) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + folder, error)) {
    (void)entry;
    ++count;
  }
  return count;
}

inline std::size_t thread_count(pid_t pid) { return proc_entries(pid, "task"); }

// The worker entry a child process runs ("camera.capture_worker", ...), from its command line
// "<program> --worker <entry>"; empty for another process.
inline std::string worker_entry_of(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  return args.size() >= 3 && args[1] == "--worker" ? args[2] : std::string();
}

// The server's workers whose entry begins with `entry_prefix`.
inline std::vector<pid_t> workers_of(pid_t server, std::string_view entry_prefix) {
  std::vector<pid_t> workers;
  for (pid_t child : children_of(server)) {
    if (worker_entry_of(child).starts_with(entry_prefix)) workers.push_back(child);
  }
  return workers;
}

// The pipeline's worker processes of one kind ("skeleton_inference", "camera_node",
// "charuco_recorder"), sorted.
inline std::vector<pid_t> node_processes(pid_t server, const std::string& kind) {
  auto workers = workers_of(server, "processing.realtime." + kind);
  std::sort(workers.begin(), workers.end());
  return workers;
}

// The camera settings of every detected synthetic camera at 320x240, 30 fps, changed by `edit`.
inline nlohmann::ordered_json synthetic_camera_configs(
    const std::function<void(nlohmann::ordered_json&)>& edit = {}) {
  auto detected = testing::http_request(PORT, "POST", "/tamselcam/camera/detect");
  EXPECT_EQ(detected.status, 200) << detected.body;
  auto configs = nlohmann::ordered_json::object();
  const auto cameras = detected.json()["cameras"];
  for (const auto& camera : cameras) {
    const std::string id = camera["camera_id"];
    configs[id] = {{"camera_id", id},
                   {"camera_index", camera["index"]},
                   {"resolution", {{"height", 240}, {"width", 320}}},
                   {"framerate", 30.0}};
  }
  if (edit) edit(configs);
  return configs;
}

// A JSON POST to the server under test.
inline testing::ClientResponse post(const std::string& path, const nlohmann::ordered_json& body) {
  return testing::http_request(PORT, "POST", path, body.dump());
}

inline testing::ClientResponse post_apply(const nlohmann::ordered_json& body) {
  return post("/quiltra/realtime/apply", body);
}

// A live pipeline configuration without skeleton tracking.
inline const nlohmann::ordered_json CHARUCO_ONLY = {
    {"camera_node_config", {{"skeleton_tracking_enabled", false}}}};

inline std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

const std::filesystem::path NODE_MODULES =
    std::filesystem::path(QUILTRA_SOURCE_DIR) / "third_party/node/node_modules";

// Whether node with the npm package ws, the independent websocket client, is installed.
inline bool websocket_client_available() {
  return runtime::find_program_on_path("node").has_value() &&
         std::filesystem::exists(NODE_MODULES / "ws");
}

// Runs server/app/testdata/websocket_client.mjs with `plan` and gives its report (the last line it
// printed).
inline nlohmann::ordered_json run_websocket_client(
    const nlohmann::ordered_json& plan, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const std::vector<std::string> argv{
      "node",
      (std::filesystem::path(QUILTRA_SOURCE_DIR) / "server/app/testdata/websocket_client.mjs")
          .string(),
      NODE_MODULES.string(), plan.dump()};
  auto client = runtime::Subprocess::spawn(argv);
  EXPECT_TRUE(client.drain_until(std::chrono::steady_clock::now() + limit))
      << "the client did not finish";
  EXPECT_EQ(client.wait(), 0) << client.stderr_text();
  const std::string line = last_line(client.stdout_text());
  if (line.empty()) return nlohmann::ordered_json::object();
  return nlohmann::ordered_json::parse(line);
}

// The events of a script client's report: none when the client gave no report (it failed or was
// stopped, which run_websocket_client has already failed the test for).
inline const nlohmann::ordered_json& events_of(const nlohmann::ordered_json& report) {
  static const nlohmann::ordered_json none = nlohmann::ordered_json::array();
  const auto clients = report.find("clients");
  if (clients == report.end() || !clients->is_array() || clients->empty()) return none;
  const auto events = clients->front().find("events");
  return events != clients->front().end() && events->is_array() ? *events : none;
}

// Whether a skeleton frame of the pipeline (one overlay per camera) reaches a client within a
// minute: a new pipeline sends skeletons once its nodes have loaded their models (up to a minute on
// a busy machine). A client the server closes is replaced by another until the minute is over.
inline bool skeletons_arrive(const std::string& pipeline_id, int cameras = 3) {
  const nlohmann::ordered_json skeleton_frame = {{"message_type", "frontend_payload"},
                                                 {"pipeline_id", pipeline_id},
                                                 {"skeleton_overlays", {{"$size", cameras}}}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto left = std::chrono::seconds(60); left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::seconds>(deadline -
                                                               std::chrono::steady_clock::now())) {
    const nlohmann::ordered_json report = run_websocket_client(
        {{"steps",
          {{{"autoAck", true}}, {{"waitFor", skeleton_frame}, {"timeout", left.count() * 1000}}}}},
        left + std::chrono::seconds(60));
    for (const auto& event : events_of(report)) {
      if (event["kind"] == "waited" && event["found"] == true) return true;
    }
  }
  return false;
}

// The image messages a client with a "frameLog" logged so far (a line each).
inline std::size_t logged_frame_count(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The frames ffprobe decodes from the video's first video stream; -1 when it cannot tell.
inline int video_frame_count(const std::filesystem::path& video) {
  const std::vector<std::string> argv = {"/usr/bin/ffprobe",
                                         "-v",
                                         "error",
                                         "-select_streams",
                                         "v:0",
                                         "-count_frames",
                                         "-show_entries",
                                         "stream=nb_read_frames",
                                         "-of",
                                         "csv=p=0",
                                         video.string()};
  auto probe = runtime::run_program(argv, {.time_limit = std::chrono::seconds(60)});
  EXPECT_EQ(probe.exit_code, 0) << probe.stderr_text;
  try {
    return std::stoi(probe.stdout_text);
  } catch (const std::exception&) {
    return -1;
  }
}

inline bool shared_memory_of(pid_t pid) {
  const std::string prefix = "quiltra." + std::to_string(pid) + ".";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A launcher (see ServerProcess) that runs the server with a /dev/shm of its own, a tmpfs of
// `size` ("64m", "3g"), in user and mount namespaces of its own (which let the test mount it
// without privileges); nullopt when this machine cannot.
inline std::optional<std::vector<std::string>> private_dev_shm_launcher(const std::string& size) {
  const auto unshare = runtime::find_program_on_path("unshare");
  if (!unshare) return std::nullopt;
  std::vector<std::string> launcher = {
      unshare->string(),
      "--user",
      "--map-root-user",
      "--mount",
      "--",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=" + size + " tmpfs /dev/shm && exec \"$0\""};
  auto probe = launcher;
  probe.push_back("/bin/true");
  if (runtime::run_program(probe).exit_code != 0) return std::nullopt;
  return launcher;
}

// The shared-memory blocks of a server whose /dev/shm is its own, seen through its root.
inline std::filesystem::path own_dev_shm_folder(pid_t server) {
  return std::filesystem::path("/proc") / std::to_string(server) / "root/dev/shm";
}

inline std::set<std::string> own_dev_shm(pid_t server) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(own_dev_shm_folder(server))) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class QuiltraProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test has a network of its own, but one server with its cameras at a time keeps a loaded
    // machine's timing sane. CTest already runs these tests one at a time (their RESOURCE_LOCK);
    // the lock holds across separate runs and programs started by hand of one build. The servers
    // of other checkouts share no port with these: a test never waits for theirs.
    const auto lock_file = program_path().parent_path().parent_path() / lock_name();
    lock_fd_ = ::open(lock_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    if (!network_namespace_problem().empty()) {
      GTEST_SKIP() << "no private network namespace (" << network_namespace_problem()
                   << "): the server's process tests would share port " << PORT
                   << " with a server the user may run";
    }
    if (!std::filesystem::exists(program_path()))
      GTEST_SKIP() << "the quiltra program is not built: " << program_path();
    if (!port_is_free())
      GTEST_SKIP() << "port " << PORT << " is in use; the server's process tests need it free";
    base_folder_ = std::filesystem::temp_directory_path() /
                   ("quiltra_process_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(base_folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(base_folder_, ignored);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // The lock file, in the build folder, of the tests that take turns with these.
  virtual const char* lock_name() const { return "process-test.lock"; }

  // Starts the server; checks the port line came first and before the port accepted.
  std::unique_ptr<ServerProcess> start(std::vector<std::string> extra_env = {},
                                       std::vector<std::string> launcher = {}) {
    auto server =
        std::make_unique<ServerProcess>(base_folder_, std::move(extra_env), std::move(launcher));
    EXPECT_TRUE(server->wait_until_accepting()) << server->output_so_far();
    const std::string output = server->output_so_far();
    EXPECT_EQ(output.substr(0, output.find('\n')), "QUILTRA_PORT=53117");
    return server;
  }

  void expect_orderly_end(ServerProcess& server) {
    EXPECT_EQ(server.wait_for_exit(), 0);
    const std::string output = server.output_so_far();
    EXPECT_EQ(last_line(output), "Done!");
    auto shutting_down = output.find("Quiltra API shutting down...");
    auto complete = output.find("Quiltra API shutdown complete - Goodbye! 👋");
    auto thanks = output.find("Done! Thank you for using Quiltra");
    EXPECT_NE(shutting_down, std::string::npos) << output;
    EXPECT_LT(shutting_down, complete);
    EXPECT_LT(complete, thanks);
    EXPECT_FALSE(shared_memory_of(server.pid())) << "shared memory of the server is left behind";
    EXPECT_TRUE(port_is_free());
  }

  std::filesystem::path base_folder_;
  int lock_fd_ = -1;
};

// A process test that drives the server with the independent websocket client.
class WebsocketClientProcessTest : public QuiltraProcessTest {
 protected:
  void SetUp() override {
    QuiltraProcessTest::SetUp();
    if (IsSkipped()) return;
    if (!websocket_client_available()) {
      GTEST_SKIP() << "node with the npm package ws (scripts/install-deps) is needed as the "
                      "independent client";
    }
  }
};

}  // namespace quiltra::server
