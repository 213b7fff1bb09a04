#pragma once
// The bodies that workers run, by name. A worker process is this program started again with
// "--worker <entry>" and its arguments as JSON on standard input, so a body must be found by name
// in every process: each module registers its bodies once, at load time,
//   const WorkerEntry& CAPTURE_WORKER = register_worker_entry("camera.capture_worker",
//   run_capture);
// and passes that entry to WorkerRegistry::create_worker (using the entry object keeps its
// registration linked into the program). Every program that creates workers begins its main() with
//   if (auto code = quiltra::runtime::run_worker_if_requested(argc, argv)) return *code;

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/ipc/shared_value.h"

namespace quiltra::runtime {

// What a body receives: its worker's name, the stop flags and its named arguments (shared objects
// among them as DTOs).
struct WorkerContext {
  std::string name;
  SharedFlag global_kill_flag;
  SharedFlag stop_flag;  // this worker's own: its owner ends it alone (ManagedWorker::stop_alone)
  nlohmann::ordered_json kwargs = nlohmann::ordered_json::object();

  // True once the whole system or this worker alone is told to stop.
  bool should_stop() const { return is_set(global_kill_flag) || is_set(stop_flag); }
};

using WorkerFunction = std::function<void(const WorkerContext&)>;

struct WorkerEntry {
  std::string name;
  WorkerFunction function;
};

// Registers a body under a name unique in the program (a second registration of a name fails).
const WorkerEntry& register_worker_entry(std::string name, WorkerFunction function);
// KeyError when no body has that name.
const WorkerEntry& find_worker_entry(std::string_view name);

// In a worker process (argv[1] == "--worker"): runs the child entry and gives the exit code to
// return from main. Otherwise empty.
std::optional<int> run_worker_if_requested(int argc, char** argv);

}  // namespace quiltra::runtime
