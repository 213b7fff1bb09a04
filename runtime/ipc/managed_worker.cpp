/*
 * Starts, watches and stops workers that run either as a child process of this same executable or
 * as a thread of this process. The stop sequences in ManagedWorker are shared and lean on the
 * virtual is_alive, join, terminate and kill, which mean different things for the two kinds. A
 * process worker gets its arguments as JSON through stdin and its end is found by polling the
 * child; a thread worker gets a WorkerContext and its end is a shared future. In both kinds start
 * and refuse_start take the same mutex, so a shutdown and a late start cannot interleave.
 */
#include "runtime/ipc/managed_worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "runtime/ipc/bounded_queue.h"
#include "runtime/ipc/shared_memory_block.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/process_identity.h"
#include "runtime/system/memory_reuse.h"

namespace quiltra::runtime {
namespace {

auto& managed_worker_logger = get_logger("runtime.ipc.managed_worker");
// Must equal the initial value of ManagedThread::exit_code_ in the header: exitcode compares the
// two to tell that no code was stored yet.
constexpr int NO_EXIT_CODE = -1000;

// Every thread worker started in this process, for the exit's last wait.
struct StartedThreads {
  std::mutex mutex;
  // Weak pointers, so that this list never keeps a worker alive; ManagedThread::start drops the
  // expired ones.
  std::vector<std::weak_ptr<ManagedWorker>> workers;
};

StartedThreads& started_threads() {
  static auto* threads = new StartedThreads();  // immortal: thread workers may end at any time
  return *threads;
}

// Worker processes are started from one thread that lives as long as the process: a child's
// parent-death signal follows the thread that started it, not the process.
ChildProcess spawn_on_spawner_thread(std::vector<std::string> argv, SpawnOptions options) {
  struct Request {
    std::vector<std::string> argv;
    SpawnOptions options;
    std::promise<ChildProcess> result;
  };
  // The initializer runs once, on the first call, and starts the thread; later calls only reuse
  // the queue.
  static auto* requests = [] {
    auto* queue = new BoundedQueue<std::shared_ptr<Request>>(1024);  // immortal, like the thread
    std::thread([queue] {
      set_current_thread_name("WorkerSpawner");
      while (true) {
        // An idle hour yields no request, and the loop simply waits again.
        auto request = queue->get(std::chrono::hours(1));
        if (!request) continue;
        // A failed spawn travels to the caller through the promise. An exception leaving the
        // thread function would end the whole process.
        try {
          (*request)->result.set_value(ChildProcess::spawn((*request)->argv, (*request)->options));
        } catch (...) {
          (*request)->result.set_exception(std::current_exception());
        }
      }
    }).detach();
    return queue;
  }();
  auto request = std::make_shared<Request>(Request{std::move(argv), std::move(options), {}});
  auto result = request->result.get_future();
  // A full queue is an error at once instead of a wait. After a successful put, result.get() below
  // blocks until the child exists or rethrows what the spawn threw.
  if (!requests->put_nowait(request)) throw RuntimeError("Too many worker starts at once");
  return result.get();
}

}  // namespace

// The target is kept by reference, so the WorkerEntry must outlive the worker. Each worker creates
// its own stop flag, lowered, while the global flag is handed in and shared. Null kwargs become an
// empty object, so the body can look up names in either case.
ManagedWorker::ManagedWorker(const WorkerEntry& target, std::string name,
                             SharedFlag global_kill_flag, nlohmann::ordered_json kwargs,
                             bool daemon)
    : target_(target),
      name_(std::move(name)),
      global_kill_flag_(std::move(global_kill_flag)),
      stop_flag_(SharedFlag::create(0)),
      kwargs_(kwargs.is_null() ? nlohmann::ordered_json::object() : std::move(kwargs)),
      daemon_(daemon) {}

std::string ManagedWorker::pid_text() {
  auto p = pid();
  return p ? std::to_string(*p) : "None";
}

// Each step runs only if the join before it timed out. With the default timeouts a worker that
// reacts to nothing takes about 3 + 3 + 2 = 8 seconds before the RuntimeError. For a thread worker
// both terminate and kill merely set the global flag, so the later steps just give it more time.
void ManagedWorker::terminate_gracefully(double wait_timeout, double sigterm_timeout) {
  if (!is_alive()) {
    // A worker that was never started is not alive either; _reap skips the join for it.
    _reap();
    return;
  }
  // Set before the wait, so that the exit is already marked when the monitor sees it. A worker
  // found dead above stays unmarked, as it ended without this call.
  _intentionally_terminated = true;
  managed_worker_logger.debug("Waiting for {} (PID: {}) to exit...", name_, pid_text());
  if (join(wait_timeout)) {
    managed_worker_logger.debug("{} exited cleanly", name_);
    return;
  }
  managed_worker_logger.warning("{} (PID: {}) didn't exit in time, sending terminate", name_,
                                pid_text());
  terminate();
  if (join(sigterm_timeout)) {
    managed_worker_logger.debug("{} stopped after terminate", name_);
    return;
  }
  managed_worker_logger.error("{} (PID: {}) didn't respond to terminate, sending kill", name_,
                              pid_text());
  kill();
  if (!join(2.0)) {
    throw RuntimeError(
        fmt::format("ManagedWorker {} (PID: {}) could not be stopped!", name_, pid_text()));
  }
  managed_worker_logger.debug("{} stopped after kill", name_);
}

void ManagedWorker::stop_alone(double wait_timeout) {
  // The mark comes before the flag: the worker may end as soon as the flag is up, and its exit
  // must then already count as intended.
  _intentionally_terminated = true;
  set_flag(stop_flag_);
  if (!is_alive()) {
    _reap();
    return;
  }
  managed_worker_logger.debug("Waiting for {} (PID: {}) to exit...", name_, pid_text());
  if (join(wait_timeout)) {
    managed_worker_logger.debug("{} exited cleanly", name_);
    return;
  }
  // Only a process can be killed alone. ManagedThread::kill sets the global flag, which would
  // reach beyond this worker, so a thread that is still running goes straight to the error.
  if (dynamic_cast<ManagedProcess*>(this) != nullptr) {
    managed_worker_logger.error("{} (PID: {}) didn't exit in time, sending kill", name_,
                                pid_text());
    kill();
    if (join(2.0)) {
      managed_worker_logger.debug("{} stopped after kill", name_);
      return;
    }
  }
  throw RuntimeError(
      fmt::format("ManagedWorker {} (PID: {}) could not be stopped!", name_, pid_text()));
}

void ManagedWorker::_reap() {
  try {
    if (started()) join(1.0);
  } catch (...) {
  }
}

ManagedProcess::ManagedProcess(const WorkerEntry& target, std::string name,
                               SharedFlag global_kill_flag,
                               std::shared_ptr<InterprocessQueue> log_queue, bool daemon,
                               nlohmann::ordered_json kwargs)
    : ManagedWorker(target, std::move(name), std::move(global_kill_flag), std::move(kwargs),
                    daemon),
      log_queue_(std::move(log_queue)) {}

ManagedProcess::~ManagedProcess() {
  // A daemon worker does not outlive its handle (the child is killed with it); a non-daemon one
  // is waited for.
  if (!daemon_ && started()) join(std::nullopt);
}

// Holds the mutex through the whole spawn and the writing of the arguments, so refuse_start,
// is_alive, join and pid called from other threads wait until the start has succeeded or failed.
void ManagedProcess::start() {
  std::lock_guard lock(mutex_);
  if (child_.started()) throw RuntimeError("cannot start a process twice");
  if (start_refused_) throw RuntimeError(fmt::format("Worker {} not started: shutting down", name_));
  nlohmann::ordered_json args{
      {"name", name_},
      {"global_kill_flag", global_kill_flag_.to_dto()},
      {"stop_flag", stop_flag_.to_dto()},
      {"log_queue", log_queue_ ? nlohmann::ordered_json(log_queue_->to_dto()) : nullptr},
      {"kwargs", kwargs_},
      {"parent_pid", static_cast<long>(::getpid())},
  };
  SpawnOptions options;
  options.pipe_stdin = true;
  // Pending until the child's handlers are in place (SIGHUP until it ignores it).
  options.blocked_signals = {SIGINT, SIGTERM, SIGHUP};
  // A worker's stop comes from this process (its flags, terminate): Ctrl+C in a terminal signals
  // the foreground process group, which must then be this process alone, so that it finishes an
  // open take in order. A signal sent to the worker itself still stops the system.
  options.own_process_group = true;
  options.extra_environment.push_back(std::string(SHM_PREFIX_ENV) + "=" + shared_memory_prefix());
  options.extra_environment.push_back(huge_page_heap_environment_entry());
  // The command line carries just the target's name; everything else follows through stdin. If the
  // spawn throws, child_ is not assigned, and the worker still counts as not started.
  child_ =
      spawn_on_spawner_thread({current_executable().string(), "--worker", target_.name}, options);
  child_.write_stdin(args.dump());
  // Closing the pipe gives the reader its end of file, the only mark of where the JSON ends, since
  // no length is sent.
  child_.close_stdin();
}

void ManagedProcess::refuse_start() {
  std::lock_guard lock(mutex_);
  start_refused_ = true;
}

bool ManagedProcess::started() const {
  std::lock_guard lock(mutex_);
  return child_.started();
}

bool ManagedProcess::is_alive() {
  std::lock_guard lock(mutex_);
  return child_.started() && !child_.poll().has_value();
}

// Polls every 5 ms and frees the mutex between polls, so that terminate, kill or pid can get in
// while another thread waits. The child is checked before the deadline, so a timeout of 0 still
// makes one check. With 0.012 the checks fall at about 0, 5, 10 and 15 ms, and the last one
// returns false if the child still runs. A worker never started counts as ended.
bool ManagedProcess::join(std::optional<double> timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout.value_or(0.0));
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (!child_.started() || child_.poll().has_value()) return true;
    }
    if (timeout && Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<long> ManagedProcess::pid() {
  std::lock_guard lock(mutex_);
  if (!child_.started()) return std::nullopt;
  return child_.pid();
}

std::optional<int> ManagedProcess::exitcode() {
  std::lock_guard lock(mutex_);
  return child_.poll();
}

void ManagedProcess::terminate() {
  std::lock_guard lock(mutex_);
  // Sent under the lock that also guards poll, so no other thread can collect the exit through
  // this object while the signal goes out.
  child_.send_signal(SIGTERM);
}

void ManagedProcess::kill() {
  std::lock_guard lock(mutex_);
  child_.send_signal(SIGKILL);
}

ManagedThread::ManagedThread(const WorkerEntry& target, std::string name,
                             SharedFlag global_kill_flag, bool daemon,
                             nlohmann::ordered_json kwargs)
    : ManagedWorker(target, std::move(name), std::move(global_kill_flag), std::move(kwargs),
                    daemon) {}

ManagedThread::~ManagedThread() {
  // The thread holds this worker until it ends, so the last owner may be the thread itself.
  if (!thread_.joinable()) return;
  // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
  // process, hence the detach.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ManagedThread::start() {
  std::lock_guard lock(start_mutex_);
  if (started_) throw RuntimeError("threads can only be started once");
  if (start_refused_) throw RuntimeError(fmt::format("Worker {} not started: shutting down", name_));
  std::promise<void> done;
  // Must be in place before started_ turns true: join reads finished_ without the mutex as soon as
  // it sees started_.
  finished_ = done.get_future().share();
  // The captured shared pointer keeps the worker alive while the body runs, even if every other
  // owner lets go.
  thread_ = std::thread([self = shared_from_this(), this, done = std::move(done)]() mutable {
    run();
    // Comes after run has stored the exit code and logged its last line, so whoever sees the
    // future ready finds both done. The reset that follows may destroy the worker, so nothing
    // after it may use this object.
    done.set_value();
    self.reset();
  });
  started_ = true;
  auto& started = started_threads();
  std::lock_guard threads_lock(started.mutex);
  std::erase_if(started.workers, [](const auto& worker) { return worker.expired(); });
  started.workers.push_back(weak_from_this());
}

// Collects the live workers under the list's lock but waits outside it, so that other threads can
// still enter the list meanwhile. The strong pointers keep the workers valid during the wait.
void ManagedThread::join_all_running(double timeout) {
  std::vector<std::shared_ptr<ManagedWorker>> running;
  {
    auto& started = started_threads();
    std::lock_guard lock(started.mutex);
    for (const auto& weak : started.workers) {
      if (auto worker = weak.lock(); worker && worker->is_alive()) running.push_back(worker);
    }
  }
  // All flags go up before the first join, so the workers wind down side by side and not one after
  // another.
  for (const auto& worker : running) {
    worker->_intentionally_terminated = true;
    set_flag(worker->stop_flag());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  std::vector<std::string> left;
  for (const auto& worker : running) {
    // One deadline serves all: with a timeout of 3 seconds, if the first worker takes 2, the
    // second has 1 left. Once the time is used up the value is negative, which join treats as 0,
    // so the remaining workers are still checked once.
    const std::chrono::duration<double> remaining = deadline - std::chrono::steady_clock::now();
    if (!worker->join(remaining.count())) left.push_back(worker->name());
  }
  if (!left.empty()) {
    managed_worker_logger.error("{} thread worker(s) did not end before the exit: {}", left.size(),
                                fmt::join(left, ", "));
  }
}

void ManagedThread::refuse_start() {
  std::lock_guard lock(start_mutex_);
  start_refused_ = true;
}

void ManagedThread::run() {
  set_current_thread_name(name_);
  const auto tid = current_thread_id();
  managed_worker_logger.debug("ManagedThread {} (TID: {}) started", name_, tid);
  WorkerContext context{name_, global_kill_flag_, stop_flag_, kwargs_};
  try {
    target_.function(context);
    exit_code_ = 0;
  } catch (const std::exception& e) {
    managed_worker_logger.exception("Unhandled exception in ManagedThread {}: {}", name_, e.what());
    exit_code_ = 1;
    // A failed body raises the global flag, so the failure of one thread stops everything that
    // watches this flag; a normal return leaves it alone.
    set_flag(global_kill_flag_);
  } catch (...) {
    managed_worker_logger.exception("Unhandled exception in ManagedThread {}: unknown failure",
                                    name_);
    exit_code_ = 1;
    set_flag(global_kill_flag_);
  }
  managed_worker_logger.debug("ManagedThread {} (TID: {}) exiting", name_, tid);
}

bool ManagedThread::is_alive() { return started_ && !join(0.0); }

bool ManagedThread::join(std::optional<double> timeout) {
  if (!started_) return true;
  if (!timeout) {
    finished_.wait();
    return true;
  }
  // Negative timeouts are raised to 0 and only test whether the thread has ended.
  return finished_.wait_for(std::chrono::duration<double>(std::max(0.0, *timeout))) ==
         std::future_status::ready;
}

std::optional<long> ManagedThread::pid() { return static_cast<long>(::getpid()); }

std::optional<int> ManagedThread::exitcode() {
  int code = exit_code_.load();
  // The code is stored slightly before the thread ends, so the join holds it back until is_alive
  // is false as well. Before a start, join returns true, and the NO_EXIT_CODE test is what gives
  // the empty result.
  if (code == NO_EXIT_CODE || !join(0.0)) return std::nullopt;
  return code;
}

void ManagedThread::terminate() {
  managed_worker_logger.debug("ManagedThread {} cannot be terminated directly, setting kill flag",
                              name_);
  set_flag(global_kill_flag_);
}

void ManagedThread::kill() {
  managed_worker_logger.warning("ManagedThread {} cannot be force-killed, setting kill flag",
                                name_);
  set_flag(global_kill_flag_);
}

}  // namespace quiltra::runtime
