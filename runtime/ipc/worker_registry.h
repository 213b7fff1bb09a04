#pragma once
// Creates every background worker, keeps the main-process heartbeat, watches the workers (an
// unexpected death or a set stop flag becomes a SIGTERM to this process) and stops them all with
// rising force at the end.

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/ipc/managed_worker.h"
#include "runtime/ipc/thread_event.h"

namespace quiltra::runtime {

inline constexpr double HEARTBEAT_TIMEOUT_SECONDS = 300.0;
inline constexpr double HEARTBEAT_INTERVAL_SECONDS = 1.0;

enum class WorkerMode { PROCESS, THREAD };
std::string_view worker_mode_text(WorkerMode mode);       // "process", "thread"
WorkerMode worker_mode_from_text(std::string_view text);  // ValueError for another text

// Seconds on the monotonic clock that every process of the machine shares.
double monotonic_seconds();

using HeartbeatTimestamp = SharedValue<double>;

class WorkerRegistry {
 public:
  WorkerRegistry(SharedFlag global_kill_flag, WorkerMode worker_mode);
  // A registry of processes stops its live workers as the exit hook does. A registry of threads
  // (the process goes on) raises each live thread's own stop flag, never the global one, waits up
  // to 1 s and lets go of the threads that did not end, with an error line naming them: a thread
  // holds its worker until it ends.
  ~WorkerRegistry();
  WorkerRegistry(const WorkerRegistry&) = delete;
  WorkerRegistry& operator=(const WorkerRegistry&) = delete;

  const HeartbeatTimestamp& heartbeat_timestamp() const { return heartbeat_timestamp_; }
  const SharedFlag& global_kill_flag() const { return global_kill_flag_; }
  WorkerMode worker_mode() const { return worker_mode_; }

  // Starts the heartbeat and the child monitor; RuntimeError "Heartbeat already started" when
  // called again.
  void start_heartbeat();

  // A registered, unstarted worker of the registry's mode; RuntimeError once shutdown_all began.
  std::shared_ptr<ManagedWorker> create_worker(
      const WorkerEntry& target, std::string name,
      std::shared_ptr<InterprocessQueue> log_queue = nullptr, bool daemon = true,
      nlohmann::ordered_json kwargs = nullptr);

  // Says that the stop flag is about to be set by an orderly stop (a stop signal, "/shutdown",
  // the end of serving): the child monitor then reports the set flag as the expected end, not as
  // an error.
  void note_orderly_stop() { orderly_stop_ = true; }

  // Stops every registered worker with rising force; returns at once when called again. From its
  // start on, create_worker and the start of a worker not yet started raise RuntimeError.
  void shutdown_all(double kill_flag_timeout = 3.0, double sigterm_timeout = 3.0);

  std::vector<std::shared_ptr<ManagedWorker>> workers() const;
  // Forgets an unstarted or ended worker (what a failed creation built).
  void unregister(const std::shared_ptr<ManagedWorker>& worker);

  // The exit hook of the creating process (also run by the registry's own destructor).
  void _atexit_cleanup();

 private:
  class BackgroundThread;
  void heartbeat_loop();
  void monitor_loop();
  void stop_threads();
  void reap_all();
  void let_threads_go();
  std::vector<std::shared_ptr<ManagedWorker>> alive_workers() const;

  SharedFlag global_kill_flag_;
  const WorkerMode worker_mode_;
  HeartbeatTimestamp heartbeat_timestamp_;
  mutable std::mutex mutex_;  // guards workers_ and closed_
  std::vector<std::shared_ptr<ManagedWorker>> workers_;
  bool closed_ = false;  // shutdown_all has begun: no worker is created or started
  ThreadEvent stop_event_;
  std::unique_ptr<BackgroundThread> heartbeat_thread_;
  std::unique_ptr<BackgroundThread> monitor_thread_;
  std::atomic<bool> shutdown_done_{false};
  std::atomic<bool> orderly_stop_{false};
};

enum class HeartbeatCheckForm {
  CAMERA,    // sets the stop flag
  PIPELINE,  // sets the stop flag and sends SIGTERM to this process
};

// True while the main process's heartbeat is at most 300 s old at `now` (monotonic seconds).
bool check_main_process_heartbeat(const HeartbeatTimestamp& heartbeat_timestamp,
                                  const SharedFlag& global_kill_flag,
                                  HeartbeatCheckForm form = HeartbeatCheckForm::CAMERA,
                                  std::optional<double> now = std::nullopt);

}  // namespace quiltra::runtime
