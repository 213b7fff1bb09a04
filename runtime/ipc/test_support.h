#pragma once
// Test support. Failure texts: error_text<Kind>(callable) gives the message of the failure of that
// kind, or "<no error>".
// Child processes: test programs start worker processes (--worker), and those that need another
// process re-execute themselves in a named child role ("<test program> --child <role> <args...>").
// A test file registers roles with QUILTRA_CHILD_ROLE and the folder's main calls
// child_role_or_test_main.

#include <gtest/gtest.h>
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
