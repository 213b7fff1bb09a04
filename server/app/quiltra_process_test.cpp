// The built `quiltra` program as the front end starts it: the port line, "/health", and the three
// ways to end it ("/shutdown", SIGINT, SIGTERM), each with "Done!" last and exit code 0. The
// program always serves port 53117, so these tests run only while that port is free.

#include "server/api/http/http_test_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace quiltra::server {
namespace {

constexpr int PORT = 53117;

// A socket bound to PORT on `address`, or -1.
int bind_port(in_addr_t address) {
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

bool port_is_free() {
  int fd = bind_port(INADDR_ANY);
  if (fd < 0) return false;
  ::close(fd);
  return testing::connect_loopback(PORT) < 0;
}

std::filesystem::path program_path() {
  const char* build = std::getenv("QUILTRA_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "server" / "quiltra";
}

// The server as a child process with its standard output on a pipe.
class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& base_folder) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string base = "QUILTRA_BASE_FOLDER=" + base_folder.string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("QUILTRA_BASE_FOLDER=", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back(base);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = program_path().string();
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(read_end_);
  }

  pid_t pid() const { return pid_; }

  // Whatever the program has written so far, without waiting.
  const std::string& output_so_far() {
    char buffer[4096];
    while (true) {
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(read_end_, buffer, sizeof(buffer));
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_;
  }

  // Waits until the port accepts a connection (or the program ended) and returns whether it does.
  bool wait_until_accepting() {
    for (int attempt = 0; attempt < 1200; ++attempt) {  // up to two minutes on a loaded machine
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
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits for the end; gives the exit code (-1 for a signal) and reads the rest of the output.
  int wait_for_exit() {
    if (!exited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buffer, sizeof(buffer))) > 0) output_.append(buffer, static_cast<std::size_t>(n));
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::string output_;
};

std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

bool shared_memory_of(pid_t pid) {
  const std::string prefix = "quiltra." + std::to_string(pid) + ".";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class QuiltraProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests of this program may run in parallel under ctest -j: one server at a time.
    lock_fd_ = ::open("/tmp/quiltra-process-test-53117.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    if (!std::filesystem::exists(program_path())) GTEST_SKIP() << "the quiltra program is not built: " << program_path();
    if (!port_is_free()) GTEST_SKIP() << "port " << PORT << " is in use; the server's process tests need it free";
    base_folder_ = std::filesystem::temp_directory_path() / ("quiltra_process_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(base_folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(base_folder_, ignored);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // Starts the server; checks the port line came first and before the port accepted.
  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(base_folder_);
    EXPECT_TRUE(server->wait_until_accepting()) << server->output_so_far();
    const std::string& output = server->output_so_far();
    EXPECT_EQ(output.substr(0, output.find('\n')), "QUILTRA_PORT=53117");
    return server;
  }

  void expect_orderly_end(ServerProcess& server) {
    EXPECT_EQ(server.wait_for_exit(), 0);
    const std::string& output = server.output_so_far();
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

TEST_F(QuiltraProcessTest, HealthThenShutdownEndsWithDone) {
  auto server = start();
  auto health = testing::http_request(PORT, "GET", "/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), nlohmann::ordered_json({{"alive", true}, {"pid", server->pid()}}));
  EXPECT_TRUE(std::filesystem::is_directory(base_folder_ / "logs_info_and_settings" / "logs"));

  auto answer = testing::http_request(PORT, "GET", "/shutdown");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["status"], "shutdown_initiated");
  EXPECT_EQ(answer.json()["message"], "Server shutting down. Goodbye! 👋");
  expect_orderly_end(*server);
}

TEST_F(QuiltraProcessTest, AStaleServerOnThePortIsReplaced) {
  auto stale = start();
  ServerProcess fresh(base_folder_);
  EXPECT_EQ(stale->wait_for_exit(), -1) << "the stale server is killed";
  ASSERT_TRUE(fresh.wait_until_accepting()) << fresh.output_so_far();
  EXPECT_NE(fresh.output_so_far().find("QUILTRA_PORT=53117"), std::string::npos);
  auto health = testing::http_request(PORT, "GET", "/health");
  EXPECT_EQ(health.json()["pid"], fresh.pid());
  ::kill(fresh.pid(), SIGTERM);
  expect_orderly_end(fresh);
}

TEST_F(QuiltraProcessTest, AnotherProgramOnThePortIsReportedNotKilled) {
  int listener = bind_port(INADDR_LOOPBACK);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ServerProcess server(base_folder_);
  EXPECT_EQ(server.wait_for_exit(), 1);
  ::close(listener);
  const std::string& output = server.output_so_far();
  EXPECT_EQ(output.find("QUILTRA_PORT="), std::string::npos);
  EXPECT_NE(output.find("Port 53117 is in use by another program"), std::string::npos) << output;
  EXPECT_EQ(output.find("Done!\n"), std::string::npos);
}

class QuiltraSignalTest : public QuiltraProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuiltraSignalTest, SignalEndsWithDone) {
  auto server = start();
  ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  ::kill(server->pid(), GetParam());
  expect_orderly_end(*server);
  const std::string name = GetParam() == SIGINT ? "signal.SIGINT" : "signal.SIGTERM";
  EXPECT_NE(server->output_so_far().find("Received signal " + std::to_string(GetParam()) + "(" + name +
                                         "), initiating shutdown..."),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuiltraSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
}  // namespace quiltra::server
