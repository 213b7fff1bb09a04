#pragma once
// A test fixture that fails a test which leaves shared-memory blocks of this server behind
// (blocks of this process and of the workers it started share one name prefix).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ipc/shared_memory_block.h"
#include "runtime/logs/logging_config.h"

namespace quiltra::processing::test_support {

inline std::set<std::string> own_shared_memory_blocks() {
  const std::string& prefix = runtime::shared_memory_prefix();  // its lock file first, if new
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    auto name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.insert(name);
  }
  return names;
}

// The process-wide log queue exists before the fixture notes the shared memory in use.
struct LogQueueFirst {
  LogQueueFirst() { runtime::create_websocket_log_queue(); }
};

// Checks when the fixture ends, after the members of the test class are gone. A block whose last
// holder is a thread still finishing (a stopped node's) goes with it: the check waits up to 10 s
// for the blocks to go before it calls them left behind.
class SharedMemoryCheckedTest : public ::testing::Test {
 protected:
  SharedMemoryCheckedTest() : before_(own_shared_memory_blocks()) {}
  ~SharedMemoryCheckedTest() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> left;
    do {
      if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left.clear();
      for (const auto& name : own_shared_memory_blocks()) {
        if (!before_.contains(name)) left.push_back(name);
      }
    } while (!left.empty() && std::chrono::steady_clock::now() < deadline);
    for (const auto& name : left) ADD_FAILURE() << "shared memory left behind: /dev/shm/" << name;
  }

 private:
  std::set<std::string> before_;
};

}  // namespace quiltra::processing::test_support
