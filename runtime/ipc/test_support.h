#pragma once
// Test support. Failure texts: error_text<Kind>(callable) gives the message of the failure of that
// kind, or "<no error>".
// Child processes: test programs start worker processes (--worker), and those that need another
// process re-execute themselves in a named child role ("<test program> --child <role> <args...>").
// A test file registers roles with QUILTRA_CHILD_ROLE and the folder's main calls
// child_role_or_test_main.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ipc/child_process.h"
#include "runtime/ipc/shared_memory_block.h"
#include "runtime/ipc/worker_entries.h"

namespace quiltra::runtime::testing {

using ChildRole = std::function<int(const std::vector<std::string>& args)>;

inline std::map<std::string, ChildRole>& child_roles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

struct RegisterChildRole {
  RegisterChildRole(const std::string& name, ChildRole role) {
    child_roles()[name] = std::move(role);
  }
};

inline int child_role_or_test_main(int argc, char** argv) {
  if (auto code = run_worker_if_requested(argc, argv)) return *code;
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    auto it = child_roles().find(argv[2]);
    if (it == child_roles().end()) return 127;
    return it->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

template <class Error, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// Waits until thread `tid` of this process sleeps in a futex wait, so that what the test does next
// must wake it; false when it did not within `limit`.
inline bool wait_until_asleep_in_futex(pid_t tid, std::chrono::seconds limit) {
  const auto wchan = std::filesystem::path("/proc/self/task") / std::to_string(tid) / "wchan";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(wchan);
    std::string function;
    in >> function;
    if (function.starts_with("futex")) return true;
    std::this_thread::yield();
  }
  return false;
}

// The bytes of /dev/shm the blocks of this server hold (its own and its workers', which share one
// name prefix): their pages, so a block counts with what it reserved.
inline std::uintmax_t own_shared_memory_bytes() {
  const std::string& prefix = shared_memory_prefix();
  std::uintmax_t bytes = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
    struct stat status {};
    if (entry.path().filename().string().starts_with(prefix) &&
        ::stat(entry.path().c_str(), &status) == 0) {
      bytes += static_cast<std::uintmax_t>(status.st_blocks) * 512;
    }
  }
  return bytes;
}

// The names of this server's blocks in /dev/shm (its lock file left out).
inline std::vector<std::string> own_shared_memory_names() {
  const std::string& prefix = shared_memory_prefix();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name != prefix + "lock") names.push_back(std::move(name));
  }
  return names;
}

// Moves this process into user and mount namespaces of its own whose /dev/shm is a tmpfs of
// `bytes`; false when that is not allowed here. For a child role, while it has one thread.
inline bool enter_private_dev_shm(std::size_t bytes) {
  const auto write_proc = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  };
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const std::string size = "size=" + std::to_string(bytes);
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
         write_proc("/proc/self/setgroups", "deny") &&
         write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") &&
         ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
}

// The exit code a child role gives when enter_private_dev_shm is not allowed.
inline constexpr int NO_PRIVATE_DEV_SHM = 77;

inline ChildProcess spawn_child(const std::string& role, const std::vector<std::string>& args = {},
                                SpawnOptions options = {}) {
  std::vector<std::string> argv{current_executable().string(), "--child", role};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::spawn(argv, options);
}

}  // namespace quiltra::runtime::testing

#define QUILTRA_CHILD_ROLE_CAT2(a, b) a##b
#define QUILTRA_CHILD_ROLE_CAT(a, b) QUILTRA_CHILD_ROLE_CAT2(a, b)
// QUILTRA_CHILD_ROLE("name") { ... return exit_code; }   (`args` holds the role's arguments)
// The names take a counter, not the line, so that files compiled together keep them apart.
#define QUILTRA_CHILD_ROLE(name) QUILTRA_CHILD_ROLE_WITH_ID(name, __COUNTER__)
#define QUILTRA_CHILD_ROLE_WITH_ID(name, id)                                                     \
  static int QUILTRA_CHILD_ROLE_CAT(child_role_, id)(const std::vector<std::string>&);          \
  static ::quiltra::runtime::testing::RegisterChildRole QUILTRA_CHILD_ROLE_CAT(                 \
      child_role_registration_, id)(name, QUILTRA_CHILD_ROLE_CAT(child_role_, id));             \
  static int QUILTRA_CHILD_ROLE_CAT(child_role_, id)([[maybe_unused]] const std::vector<std::string>& args)
