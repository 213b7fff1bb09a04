#pragma once
// A test fixture that fails a test which leaves shared-memory blocks of this server behind
// (blocks of this process and of the workers it started share one name prefix).

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "runtime/ipc/shared_memory_block.h"
#include "runtime/logs/logging_config.h"

namespace quiltra::processing::test_support {

inline std::set<std::string> own_shared_memory_blocks() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    auto name = entry.path().filename().string();
    if (name.starts_with(runtime::shared_memory_prefix())) names.insert(name);
  }
  return names;
}

// The process-wide log queue exists before the fixture notes the shared memory in use.
struct LogQueueFirst {
  LogQueueFirst() { runtime::create_websocket_log_queue(); }
};

// Checks when the fixture ends, after the members of the test class are gone.
class SharedMemoryCheckedTest : public ::testing::Test {
 protected:
  SharedMemoryCheckedTest() : before_(own_shared_memory_blocks()) {}
  ~SharedMemoryCheckedTest() override {
    for (const auto& name : own_shared_memory_blocks()) {
      EXPECT_TRUE(before_.contains(name)) << "shared memory left behind: /dev/shm/" << name;
    }
  }

 private:
  std::set<std::string> before_;
};

}  // namespace quiltra::processing::test_support
