/*
 * Hands out unstarted workers, keeps a shared heartbeat fresh, watches for dead workers and stops
 * what is left with rising force. Control ends in shutdown_all, which closes the registry under
 * the mutex that also guards the worker list, then joins, terminates and kills. The exit hook and
 * the destructor of a registry of processes get there through _atexit_cleanup; the destructor of a
 * registry of threads goes through let_threads_go instead. Workers share the global kill flag, so
 * raising it here tells them to stop.
 */
#include "runtime/ipc/worker_registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/process_identity.h"

namespace quiltra::runtime {
namespace {

auto& worker_registry_logger = get_logger("runtime.ipc.worker_registry");

// Registries of this process, for the one exit hook.
struct LiveRegistries {
  std::mutex mutex;
  std::set<WorkerRegistry*> registries;
  bool hook_installed = false;
};

// Allocated once and not deleted, so the set and its mutex still exist when the exit hook or the
// destructor of a static registry runs late in the exit.
LiveRegistries& live_registries() {
  static auto* r = new LiveRegistries();
  return *r;
}

void run_exit_hooks() {
  std::vector<WorkerRegistry*> registries;
  {
    std::lock_guard lock(live_registries().mutex);
    registries.assign(live_registries().registries.begin(), live_registries().registries.end());
  }
  for (auto* registry : registries) registry->_atexit_cleanup();
}

// "['camera-0(PID:12)', 'camera-1(PID:13)']"
std::string worker_list(const std::vector<std::shared_ptr<ManagedWorker>>& workers) {
  std::vector<std::string> names;
  for (const auto& w : workers) {
    auto pid = w->pid();
    names.push_back(fmt::format("'{}(PID:{})'", w->name(), pid ? std::to_string(*pid) : "None"));
  }
  return fmt::format("[{}]", fmt::join(names, ", "));
}

std::vector<std::shared_ptr<ManagedWorker>> still_alive(
    const std::vector<std::shared_ptr<ManagedWorker>>& workers) {
  std::vector<std::shared_ptr<ManagedWorker>> alive;
  for (const auto& w : workers) {
    if (w->is_alive()) alive.push_back(w);
  }
  return alive;
}

}  // namespace

// A named thread that can be joined with a time limit (and is let go after it).
class WorkerRegistry::BackgroundThread {
 public:
  // std::thread has no join with a time limit, so the thread reports its end through a promise. A
  // promise can be moved but not copied; the lambda is mutable because set_value changes it.
  BackgroundThread(std::string name, std::function<void()> body) {
    std::promise<void> done;
    finished_ = done.get_future();
    thread_ = std::thread(
        [name = std::move(name), body = std::move(body), done = std::move(done)]() mutable {
          set_current_thread_name(name);
          body();
          done.set_value();
        });
  }
  // Destroying a std::thread that is still joinable ends the program, so it is joined here when
  // finished and detached otherwise.
  ~BackgroundThread() { join_for(0.0); }
  void join_for(double seconds) {
    if (!thread_.joinable()) return;
    if (finished_.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  std::future<void> finished_;
  std::thread thread_;
};

std::string_view worker_mode_text(WorkerMode mode) {
  return mode == WorkerMode::PROCESS ? "process" : "thread";
}

WorkerMode worker_mode_from_text(std::string_view text) {
  if (text == "process") return WorkerMode::PROCESS;
  if (text == "thread") return WorkerMode::THREAD;
  throw ValueError(fmt::format("'{}' is not a valid WorkerMode", text));
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The heartbeat starts at the time of construction, so a check made before start_heartbeat sees a
// recent beat. Without start_heartbeat the stamp stays there, and checks fail once more than 300 s
// have passed.
WorkerRegistry::WorkerRegistry(SharedFlag global_kill_flag, WorkerMode worker_mode)
    : global_kill_flag_(std::move(global_kill_flag)),
      worker_mode_(worker_mode),
      heartbeat_timestamp_(HeartbeatTimestamp::create(monotonic_seconds())) {
  auto& live = live_registries();
  std::lock_guard lock(live.mutex);
  live.registries.insert(this);
  if (!live.hook_installed) {
    std::atexit(run_exit_hooks);
    live.hook_installed = true;
  }
}

WorkerRegistry::~WorkerRegistry() {
  {
    auto& live = live_registries();
    std::lock_guard lock(live.mutex);
    // Done first, so a later run of the exit hook finds no pointer to a registry that is gone.
    live.registries.erase(this);
  }
  if (worker_mode_ == WorkerMode::THREAD) {
    let_threads_go();
  } else {
    _atexit_cleanup();
  }
  stop_threads();
}

// Marks each worker before raising its flag, so the monitor, which may still be running, does not
// take a failing end for an unexpected death. The flags go up before the first wait, so the
// threads wind down side by side.
void WorkerRegistry::let_threads_go() {
  auto alive = alive_workers();
  for (const auto& w : alive) {
    w->_intentionally_terminated = true;
    set_flag(w->stop_flag());
  }
  for (const auto& w : alive) w->join(1.0);
  alive = still_alive(alive);
  if (!alive.empty()) {
    worker_registry_logger.error(
        "WorkerRegistry: {} thread worker(s) did not stop and are left to end on their own: {}",
        alive.size(), worker_list(alive));
  }
  std::lock_guard lock(mutex_);
  workers_.clear();
}

void WorkerRegistry::start_heartbeat() {
  if (heartbeat_thread_) throw RuntimeError("Heartbeat already started");
  // Cleared before the threads start: if it were still set from an earlier stop_threads, both
  // loops would end after one pass.
  stop_event_.clear();
  heartbeat_thread_ =
      std::make_unique<BackgroundThread>("WorkerRegistry-Heartbeat", [this] { heartbeat_loop(); });
  worker_registry_logger.debug("Heartbeat thread started");
  monitor_thread_ =
      std::make_unique<BackgroundThread>("WorkerRegistry-ChildMonitor", [this] { monitor_loop(); });
  worker_registry_logger.debug("Child monitor thread started");
}

void WorkerRegistry::heartbeat_loop() {
  const auto period = std::chrono::duration<double>(HEARTBEAT_INTERVAL_SECONDS);
  do {
    heartbeat_timestamp_.store(monotonic_seconds());
  } while (!stop_event_.wait_for(period));
}

// Makes a pass about once a second over a copy of the list. Deaths are looked for before the flag,
// so when a crash has also raised the flag, the log names the worker. Either finding sends one
// SIGTERM and ends the loop.
void WorkerRegistry::monitor_loop() {
  const auto period = std::chrono::duration<double>(HEARTBEAT_INTERVAL_SECONDS);
  do {
    for (const auto& worker : workers()) {
      if (!worker->pid() || worker->is_alive()) continue;
      auto code = worker->exitcode();
      // A thread worker has a pid before it starts but no exit code yet, so it is passed over
      // here. A process ended by SIGKILL has code -9 and, if unmarked, counts as a death.
      if (!code || *code == 0 || worker->_intentionally_terminated ||
          worker->_exit_watched_by_owner) {
        continue;
      }
      worker_registry_logger.error(
          "Worker {} (PID: {}) died with exit code {} — triggering parent shutdown", worker->name(),
          *worker->pid(), *code);
      set_flag(global_kill_flag_);
      ::kill(::getpid(), SIGTERM);
      return;
    }
    if (is_set(global_kill_flag_)) {
      // The same line, but an orderly stop is no error.
      worker_registry_logger.log(orderly_stop_ ? LogLevels::INFO : LogLevels::ERROR,
                                 "global_kill_flag is set (no worker death detected) — triggering "
                                 "parent shutdown");
      ::kill(::getpid(), SIGTERM);
      return;
    }
  } while (!stop_event_.wait_for(period));
}

std::shared_ptr<ManagedWorker> WorkerRegistry::create_worker(
    const WorkerEntry& target, std::string name, std::shared_ptr<InterprocessQueue> log_queue,
    bool daemon, nlohmann::ordered_json kwargs) {
  std::shared_ptr<ManagedWorker> worker;
  if (worker_mode_ == WorkerMode::PROCESS) {
    worker = std::make_shared<ManagedProcess>(target, std::move(name), global_kill_flag_,
                                              std::move(log_queue), daemon, std::move(kwargs));
  } else {
    worker = std::make_shared<ManagedThread>(target, std::move(name), global_kill_flag_, daemon,
                                             std::move(kwargs));
  }
  // The check and the insertion share one lock, the same one shutdown_all holds for its snapshot,
  // so a worker is either in that snapshot or refused here.
  std::lock_guard lock(mutex_);
  if (closed_) {
    throw RuntimeError(fmt::format("Worker {} not created: shutting down", worker->name()));
  }
  workers_.push_back(worker);
  return worker;
}

void WorkerRegistry::unregister(const std::shared_ptr<ManagedWorker>& worker) {
  std::lock_guard lock(mutex_);
  std::erase(workers_, worker);
}

std::vector<std::shared_ptr<ManagedWorker>> WorkerRegistry::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::vector<std::shared_ptr<ManagedWorker>> WorkerRegistry::alive_workers() const {
  return still_alive(workers());
}

void WorkerRegistry::stop_threads() {
  // Wakes both loops from their wait; the limits of 2 s cover a pass under way. Emptying the
  // pointers lets start_heartbeat be called again.
  stop_event_.set();
  if (heartbeat_thread_) heartbeat_thread_->join_for(2.0);
  heartbeat_thread_.reset();
  if (monitor_thread_) monitor_thread_->join_for(2.0);
  monitor_thread_.reset();
}

void WorkerRegistry::shutdown_all(double kill_flag_timeout, double sigterm_timeout) {
  // The first call wins even if it throws later: a second call makes no new attempt.
  if (shutdown_done_.exchange(true)) return;
  // The monitor goes first, or it could report a worker killed below as an unexpected death.
  stop_threads();

  // A creator that runs on meanwhile (a request, a pipeline being built) gets no further worker,
  // so every worker that will ever run is in this snapshot and started by now.
  std::vector<std::shared_ptr<ManagedWorker>> registered;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    registered = workers_;
  }
  for (const auto& w : registered) w->refuse_start();
  auto alive = still_alive(registered);
  if (alive.empty()) {
    reap_all();
    return;
  }
  worker_registry_logger.info("WorkerRegistry: shutting down {} alive worker(s)", alive.size());
  set_flag(global_kill_flag_);
  // The limit holds for each worker in turn. Three workers that ignore the flag take up to 9 s
  // here at 3.0, while three that each need 1 s take about 1 s together.
  for (const auto& w : alive) w->join(kill_flag_timeout);

  alive = still_alive(alive);
  if (!alive.empty()) {
    worker_registry_logger.warning(
        "WorkerRegistry: {} worker(s) didn't stop via kill flag, sending terminate", alive.size());
    for (const auto& w : alive) w->terminate();
    for (const auto& w : alive) w->join(sigterm_timeout);
  }
  alive = still_alive(alive);
  if (!alive.empty()) {
    worker_registry_logger.error(
        "WorkerRegistry: {} worker(s) didn't respond to terminate, sending kill", alive.size());
    for (const auto& w : alive) w->kill();
    for (const auto& w : alive) w->join(2.0);
  }
  alive = still_alive(alive);
  if (!alive.empty()) {
    throw RuntimeError(fmt::format("WorkerRegistry: {} worker(s) could not be killed: {}",
                                   alive.size(), worker_list(alive)));
  }
  reap_all();
  worker_registry_logger.info("WorkerRegistry: all workers shut down");
}

// Joins the started workers, which should have ended by now. If one is still alive it throws
// before the list is cleared, so no live worker is forgotten.
void WorkerRegistry::reap_all() {
  auto all = workers();
  for (const auto& w : all) {
    if (w->started()) w->join(1.0);
  }
  auto alive = still_alive(all);
  if (!alive.empty()) {
    throw RuntimeError(fmt::format("_reap_all called but {} worker(s) are still alive: {}",
                                   alive.size(), worker_list(alive)));
  }
  std::lock_guard lock(mutex_);
  workers_.clear();
}

void WorkerRegistry::_atexit_cleanup() {
  if (shutdown_done_) return;
  auto alive = alive_workers();
  if (alive.empty()) return;
  worker_registry_logger.warning(
      "WorkerRegistry atexit: {} worker(s) still alive, forcing shutdown", alive.size());
  // Raised ahead of shutdown_all, which first waits for the registry's own threads, so the workers
  // can use that time to stop.
  set_flag(global_kill_flag_);
  // An exception leaving a destructor or an exit hook would end the program, so a failed shutdown
  // is logged instead.
  try {
    shutdown_all(1.0, 1.0);
  } catch (const std::exception& e) {
    worker_registry_logger.error("{}", e.what());
  }
}

// The limit itself still passes: with a beat at 1000.0, a check at 1300.0 gives true, and one at
// 1300.1 gives false and raises the flag. A given `now` replaces the clock.
bool check_main_process_heartbeat(const HeartbeatTimestamp& heartbeat_timestamp,
                                  const SharedFlag& global_kill_flag, HeartbeatCheckForm form,
                                  std::optional<double> now) {
  double age = now.value_or(monotonic_seconds()) - heartbeat_timestamp.load();
  if (age <= HEARTBEAT_TIMEOUT_SECONDS) return true;
  worker_registry_logger.error(
      "Main process heartbeat timeout! Last heartbeat was {:.1f}s ago (timeout: 300.0s)", age);
  set_flag(global_kill_flag);
  if (form == HeartbeatCheckForm::PIPELINE) ::kill(::getpid(), SIGTERM);
  return false;
}

}  // namespace quiltra::runtime
