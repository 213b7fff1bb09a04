#pragma once
// A background worker behind one interface: a process of its own (ManagedProcess) or a thread of
// the creating process (ManagedThread). Workers are made by WorkerRegistry::create_worker.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/ipc/child_process.h"
#include "runtime/ipc/interprocess_queue.h"
#include "runtime/ipc/worker_entries.h"

namespace quiltra::runtime {

// Made through std::make_shared (a thread worker keeps itself alive while its thread runs).
class ManagedWorker : public std::enable_shared_from_this<ManagedWorker> {
 public:
  ManagedWorker(const WorkerEntry& target, std::string name, SharedFlag global_kill_flag,
                nlohmann::ordered_json kwargs, bool daemon);
  virtual ~ManagedWorker() = default;
  ManagedWorker(const ManagedWorker&) = delete;
  ManagedWorker& operator=(const ManagedWorker&) = delete;

  const std::string& name() const { return name_; }
  // This worker's own stop flag (the body's WorkerContext::stop_flag); stop_alone raises it.
  const SharedFlag& stop_flag() const { return stop_flag_; }
  // The named start arguments the body receives (WorkerContext::kwargs).
  const nlohmann::ordered_json& kwargs() const { return kwargs_; }

  // RuntimeError once refuse_start has been called.
  virtual void start() = 0;
  // After it returns the worker has either started or never will: a start under way is waited
  // for, a later one is refused (a registry that is shutting down stops what it can see).
  virtual void refuse_start() = 0;
  virtual bool is_alive() = 0;
  // Waits for the end at most `timeout` seconds (without limit when empty); true once ended.
  virtual bool join(std::optional<double> timeout) = 0;
  virtual std::optional<long> pid() = 0;
  virtual std::optional<int> exitcode() = 0;
  virtual void terminate() = 0;
  virtual void kill() = 0;
  virtual bool started() const = 0;

  // The stop ladder for one worker already told to stop: wait, terminate, kill. It sets no flag,
  // but terminating a process worker makes it set the global stop flag.
  void terminate_gracefully(double wait_timeout = 3.0, double sigterm_timeout = 3.0);
  // Ends this worker alone and leaves the global stop flag alone: raises the worker's own stop
  // flag and the mark, waits, then kills a process worker that did not end. RuntimeError
  // "ManagedWorker {name} (PID: {pid}) could not be stopped!" when it survives.
  void stop_alone(double wait_timeout = 3.0);
  // Joins for at most 1 s; failures of the join are ignored.
  void _reap();

  // Set by the owner before it stops the worker itself: the child monitor then ignores its exit.
  std::atomic<bool> _intentionally_terminated{false};
  // Set by an owner that watches this worker's exit itself and contains its failure (a
  // recorded-video pipeline): the child monitor then never stops the system for it.
  std::atomic<bool> _exit_watched_by_owner{false};

 protected:
  std::string pid_text();
  void log_exit_ladder_end(bool after_kill);

  const WorkerEntry& target_;
  const std::string name_;
  SharedFlag global_kill_flag_;
  SharedFlag stop_flag_;
  nlohmann::ordered_json kwargs_;
  const bool daemon_;
};

class ManagedProcess : public ManagedWorker {
 public:
  ManagedProcess(const WorkerEntry& target, std::string name, SharedFlag global_kill_flag,
                 std::shared_ptr<InterprocessQueue> log_queue, bool daemon,
                 nlohmann::ordered_json kwargs);
  ~ManagedProcess() override;

  void start() override;
  void refuse_start() override;
  bool is_alive() override;
  bool join(std::optional<double> timeout) override;
  std::optional<long> pid() override;
  std::optional<int> exitcode() override;
  void terminate() override;
  void kill() override;
  bool started() const override;

 private:
  std::shared_ptr<InterprocessQueue> log_queue_;
  mutable std::mutex mutex_;  // waitpid from several threads must not race
  ChildProcess child_;
  bool start_refused_ = false;
};

class ManagedThread : public ManagedWorker {
 public:
  ManagedThread(const WorkerEntry& target, std::string name, SharedFlag global_kill_flag,
                bool daemon, nlohmann::ordered_json kwargs);
  ~ManagedThread() override;

  void start() override;
  void refuse_start() override;
  bool is_alive() override;
  bool join(std::optional<double> timeout) override;
  std::optional<long> pid() override;  // this process's id, also before start
  std::optional<int> exitcode() override;
  void terminate() override;  // a thread cannot be stopped from outside: sets the global flag
  void kill() override;
  bool started() const override { return started_; }

  // For the process's orderly exit, once its stop flag is set: raises the stop flag of every
  // thread worker of this process still running (those of any registry, and those let go) and
  // waits up to `timeout` seconds in all for them to end, so that none outlives the exit's last
  // line; names those that did not with an error line.
  static void join_all_running(double timeout = 3.0);

 private:
  void run();

  std::mutex start_mutex_;
  bool start_refused_ = false;
  std::atomic<bool> started_{false};  // set once finished_ holds the thread's end
  std::atomic<int> exit_code_{-1000};  // none until the thread ends
  std::thread thread_;
  std::shared_future<void> finished_;
};

}  // namespace quiltra::runtime
