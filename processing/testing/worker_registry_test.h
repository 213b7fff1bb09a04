#pragma once
// What the tests of worker-run processing parts share: a fixture with a stop flag and a worker
// registry (shared memory checked when it ends) and a wait for a condition other processes make
// true.

#include <chrono>
#include <functional>
#include <thread>

#include "processing/testing/shared_memory_check.h"
#include "runtime/ipc/worker_registry.h"

namespace quiltra::processing::test_support {

// Polls `done` until it holds or `limit` has passed; false on time-out.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The registry's workers run as processes; the members go before the shared-memory check runs.
class WorkerRegistryTest : public SharedMemoryCheckedTest {
 protected:
  runtime::SharedFlag flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry{flag, runtime::WorkerMode::PROCESS};
};

}  // namespace quiltra::processing::test_support
