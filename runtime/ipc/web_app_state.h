#pragma once
// The web application's state, filled once before it serves any request and never replaced.

#include <memory>

#include "runtime/ipc/shared_value.h"
#include "runtime/ipc/worker_registry.h"

namespace quiltra::runtime {

struct WebAppState {
  SharedFlag global_kill_flag;  // the process-shared stop flag, created false at start-up
  std::shared_ptr<WorkerRegistry> worker_registry;  // PROCESS mode, heartbeat started
  int port = 0;
};

}  // namespace quiltra::runtime
