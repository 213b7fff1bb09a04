#include "runtime/ipc/worker_entries.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/errors.h"
#include "runtime/ipc/interprocess_queue.h"
#include "runtime/ipc/signal_waiter.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/logging_config.h"
#include "runtime/logs/process_identity.h"
#include "runtime/system/memory_reuse.h"

namespace quiltra::runtime {
namespace {

auto& worker_entries_logger = get_logger("runtime.ipc.worker_process");

// A worker whose parent process is gone gets SIGTERM (which sets the stop flag) and then this long
// to end by itself before it ends itself.
constexpr double ORPHAN_GRACE_SECONDS = 5.0;

struct EntryTable {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<WorkerEntry>, std::less<>> entries;
};

EntryTable& table() {
  static auto* t = new EntryTable();
  return *t;
}

// What the exit hook of a worker process needs; set once by the child entry.
struct ChildExitState {
  std::string name;
  long pid = 0;
  SharedFlag global_kill_flag;
  std::atomic<bool> clean_exit{false};
};

ChildExitState& child_exit_state() {
  static auto* s = new ChildExitState();
  return *s;
}

void child_exit_hook() {
  auto& s = child_exit_state();
  if (!s.clean_exit && !is_set(s.global_kill_flag)) {
    worker_entries_logger.warning(
        "ManagedProcess {} (PID: {}) exiting uncleanly — setting global kill flag", s.name, s.pid);
    set_flag(s.global_kill_flag);
  }
}

void watch_for_orphaning(long parent_pid) {
  using Clock = std::chrono::steady_clock;
  static std::optional<Clock::time_point> orphaned_since;
  if (::getppid() == parent_pid) return;
  auto& s = child_exit_state();
  if (!orphaned_since) {
    orphaned_since = Clock::now();
    worker_entries_logger.warning(
        "ManagedProcess {} (PID: {}) lost its parent process, setting global kill flag", s.name,
        s.pid);
    set_flag(s.global_kill_flag);
  } else if (std::chrono::duration<double>(Clock::now() - *orphaned_since).count() >
             ORPHAN_GRACE_SECONDS) {
    worker_entries_logger.error(
        "ManagedProcess {} (PID: {}) did not stop after its parent process ended, exiting", s.name,
        s.pid);
    std::_Exit(1);
  }
}

int run_child_entry(const WorkerEntry& entry, const nlohmann::ordered_json& args) {
  long parent_pid = args.at("parent_pid").get<long>();
  // A worker has a process group of its own, a background group of the terminal: its console
  // output must never stop it (a terminal set to "tostop"), nor a hang-up of the terminal end it:
  // the main process takes that as a stop request and stops the workers in order (a hang-up held
  // blocked since the spawn is dropped here).
  ::signal(SIGTTOU, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the spawning thread lives as long as the parent process
  WorkerContext context;
  context.name = args.at("name").get<std::string>();
  context.global_kill_flag = SharedFlag::attach(args.at("global_kill_flag").get<SharedValueDTO>());
  context.stop_flag = SharedFlag::attach(args.at("stop_flag").get<SharedValueDTO>());
  context.kwargs = args.at("kwargs");
  set_current_process_name(context.name);
  const long pid = ::getpid();

  auto& exit_state = child_exit_state();
  exit_state.name = context.name;
  exit_state.pid = pid;
  exit_state.global_kill_flag = context.global_kill_flag;

  install_signal_waiter([name = context.name, pid, flag = context.global_kill_flag](int signal) {
    worker_entries_logger.info("ManagedProcess {} (PID: {}) received {}, setting global kill flag",
                               name, pid, signal == SIGINT ? "SIGINT" : "SIGTERM");
    set_flag(flag);
  });
  set_signal_waiter_idle_callback([parent_pid] { watch_for_orphaning(parent_pid); });
  sigset_t shutdown_signals;  // blocked by the parent at spawn: a signal sent meanwhile lands now
  sigemptyset(&shutdown_signals);
  sigaddset(&shutdown_signals, SIGINT);
  sigaddset(&shutdown_signals, SIGTERM);
  sigaddset(&shutdown_signals, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &shutdown_signals, nullptr);
  watch_for_orphaning(parent_pid);  // the parent may have ended before the death signal was armed

  if (!args.at("log_queue").is_null()) {
    auto queue = std::make_shared<InterprocessQueue>(
        InterprocessQueue::attach(args.at("log_queue").get<InterprocessQueueDTO>()));
    configure_logging(LogLevels::TRACE, queue, std::nullopt, std::nullopt, true, false);
  }
  exit_state.clean_exit = false;
  std::atexit(child_exit_hook);

  worker_entries_logger.debug("ManagedProcess {} (PID: {}) started", context.name, pid);
  int code = 0;
  try {
    entry.function(context);
    exit_state.clean_exit = true;
  } catch (const std::exception& e) {
    worker_entries_logger.exception("Unhandled exception in ManagedProcess {} (PID: {}): {}",
                                    context.name, pid, e.what());
    set_flag(context.global_kill_flag);
    code = 1;
  } catch (...) {
    worker_entries_logger.exception(
        "Unhandled exception in ManagedProcess {} (PID: {}): unknown failure", context.name, pid);
    set_flag(context.global_kill_flag);
    code = 1;
  }
  // Nothing of the log queue is buffered in this process, so exit never waits on it.
  worker_entries_logger.debug("ManagedProcess {} (PID: {}) exiting", context.name, pid);
  return code;
}

}  // namespace

const WorkerEntry& register_worker_entry(std::string name, WorkerFunction function) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (t.entries.contains(name)) {
    throw ValueError(fmt::format("Worker entry '{}' is registered twice", name));
  }
  auto entry = std::make_unique<WorkerEntry>(WorkerEntry{name, std::move(function)});
  return *t.entries.emplace(std::move(name), std::move(entry)).first->second;
}

const WorkerEntry& find_worker_entry(std::string_view name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(name);
  if (it == t.entries.end()) throw KeyError(fmt::format("'{}'", name));
  return *it->second;
}

std::optional<int> run_worker_if_requested(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--worker") return std::nullopt;
  keep_freed_memory_for_reuse();
  try {
    const WorkerEntry& entry = find_worker_entry(argv[2]);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return run_child_entry(entry, nlohmann::ordered_json::parse(input));
  } catch (const std::exception& e) {
    std::cerr << "Worker " << argv[2] << " could not start: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace quiltra::runtime
