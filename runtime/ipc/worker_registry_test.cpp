/*
 * Runs small worker bodies in real processes and threads and checks exit codes, stop flags,
 * signals and what remains afterwards. The bodies are registered at load time, because a worker
 * process is started anew and finds its body by name; results come back through shared values
 * passed as DTOs in the kwargs. Signals sent to the test process are turned into an event by
 * catch_signals. Thread tests with a stubborn body share release_stubborn: they set it to false
 * before starting the body and to true at the end, so that its thread can finish.
 */
#include "runtime/ipc/worker_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "runtime/ipc/shutdown_signals.h"
#include "runtime/ipc/signal_waiter.h"
#include "runtime/ipc/test_support.h"
#include "runtime/logs/logging_config.h"

namespace quiltra::runtime {
namespace {

using namespace std::chrono_literals;
using testing::error_text;

// Thread workers that ignore the stop flag end when the test lets them go.
std::atomic<bool> release_stubborn{false};

void sleep_10ms() { std::this_thread::sleep_for(10ms); }

const WorkerEntry& RETURNS = register_worker_entry("test.returns", [](const WorkerContext&) {});
const WorkerEntry& FAILS = register_worker_entry(
    "test.fails", [](const WorkerContext&) { throw ValueError("broken body"); });
// Optional kwargs "ready": a shared counter the body bumps once it runs.
void report_ready(const WorkerContext& c) {
  if (c.kwargs.contains("ready")) {
    // An atomic add, because several workers may bump the same counter at once and a separate load
    // and store could lose a count.
    SharedValue<std::int64_t>::attach(c.kwargs.at("ready").get<SharedValueDTO>()).atomic() += 1;
  }
}
// Reports before it loops, so a test that has seen the count knows the body is running. It then
// notices either flag within about 10 ms.
const WorkerEntry& UNTIL_STOPPED =
    register_worker_entry("test.until_stopped", [](const WorkerContext& c) {
      report_ready(c);
      while (!c.should_stop()) sleep_10ms();
    });
// Looks at release_stubborn and not at the stop flags. A worker process has its own copy of that
// variable, which the test cannot reach, so there this body has to be ended by force.
const WorkerEntry& IGNORES_FLAG =
    register_worker_entry("test.ignores_flag", [](const WorkerContext& c) {
      report_ready(c);
      while (!release_stubborn) sleep_10ms();
    });
// std::exit ends the whole process, so this body belongs in a registry of processes; as a thread
// it would end the test program.
const WorkerEntry& EXITS = register_worker_entry(
    "test.exits", [](const WorkerContext& c) { std::exit(c.kwargs.at("code").get<int>()); });

const WorkerEntry& COUNTS = register_worker_entry("test.counts", [](const WorkerContext& c) {
  auto counter = SharedValue<std::int64_t>::attach(c.kwargs.at("counter").get<SharedValueDTO>());
  counter.store(c.kwargs.at("value").get<std::int64_t>());
});

// Stores whether the heap mapping holding a fresh 8 MiB buffer may use transparent huge pages
// ("THPeligible" in /proc/self/smaps: 1 or 0; -1 when no mapping holds it).
const WorkerEntry& HEAP_PAGES =
    register_worker_entry("test.heap_pages", [](const WorkerContext& c) {
      // Has to stay alive until the scan below is done, since the scan looks for the mapping that
      // holds its address.
      std::vector<char> buffer(8 << 20, 1);
      const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
      std::ifstream smaps("/proc/self/smaps");
      std::int64_t eligible = -1;
      bool inside = false;
      for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        // Both numbers are read only from a line such as "7f00-7f80 ". A property line gives
        // fewer: "Size:" gives 0, and "AnonHugePages:" gives 1, because its "A" is a hex digit but
        // no dash follows.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {  // a mapping's first line
          // The end address is exclusive: it may be the start of the next mapping.
          inside = start <= address && address < end;
        } else if (inside && line.starts_with("THPeligible:")) {
          // "THPeligible:" is 12 characters long; stoll skips the blanks before the digit.
          eligible = std::stoll(line.substr(12));
          break;
        }
      }
      SharedValue<std::int64_t>::attach(c.kwargs.at("eligible").get<SharedValueDTO>())
          .store(eligible);
    });

// SIGTERM/SIGINT sent to this test process by the child monitor or a heartbeat check.
struct SignalsReceived {
  // Set after `last` is stored, so a test woken by this event reads the signal that woke it.
  ThreadEvent any;
  std::atomic<int> last{0};
};
// The waiter is installed on the first call and shared by later ones. Tests call this before
// anything can send SIGTERM, whose default action would end the test process. The object is not
// deleted, because the installed callback keeps using it.
SignalsReceived& catch_signals() {
  static auto* received = [] {
    auto* r = new SignalsReceived();
    install_signal_waiter([r](int signal) {
      r->last = signal;
      r->any.set();
    });
    return r;
  }();
  return *received;
}

bool process_gone(long pid) {
  // Signal 0 delivers nothing and just tests whether the process can be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may contain some itself, so the last one counts. In
  // "12 (a) b) Z 1" the state letter is two characters after it: "Z". If the process vanished
  // before the read, the text is empty and no parenthesis is found, which also counts as gone.
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";  // a zombie has ended
}

TEST(ManagedProcess, ExitCodesAfterReturnFailureAndSignal) {
  auto flag = SharedFlag::create(0);
  WorkerRegistry registry(flag, WorkerMode::PROCESS);
  auto returns = registry.create_worker(RETURNS, "returns");
  auto killed = registry.create_worker(UNTIL_STOPPED, "killed");
  EXPECT_FALSE(returns->pid().has_value());
  EXPECT_FALSE(returns->exitcode().has_value());
  returns->start();
  killed->start();
  ASSERT_TRUE(returns->join(60.0));
  EXPECT_EQ(returns->exitcode(), 0);
  returns->terminate_gracefully();  // already ended: only reaped, not marked
  EXPECT_FALSE(returns->_intentionally_terminated);
  EXPECT_TRUE(killed->is_alive());
  EXPECT_FALSE(killed->exitcode().has_value());
  // Death by a signal is reported as the negative signal number, here -9. The global flag stays
  // down, because the killed body had no chance to raise it.
  killed->kill();
  ASSERT_TRUE(killed->join(60.0));
  EXPECT_EQ(killed->exitcode(), -SIGKILL);
  EXPECT_FALSE(is_set(flag));

  // The failing and the exiting worker each get a registry and a flag of their own, since both
  // raise the flag and would otherwise blur the checks on the others.
  auto failing_flag = SharedFlag::create(0);
  WorkerRegistry failing_registry(failing_flag, WorkerMode::PROCESS);
  auto fails = failing_registry.create_worker(FAILS, "fails");
  fails->start();
  ASSERT_TRUE(fails->join(60.0));
  EXPECT_EQ(fails->exitcode(), 1);
  EXPECT_TRUE(is_set(failing_flag));  // an escaped failure stops the system

  auto exit_flag = SharedFlag::create(0);
  WorkerRegistry exit_registry(exit_flag, WorkerMode::PROCESS);
  auto exits = exit_registry.create_worker(EXITS, "exits", nullptr, true, {{"code", 3}});
  exits->start();
  ASSERT_TRUE(exits->join(60.0));
  EXPECT_EQ(exits->exitcode(), 3);
  EXPECT_TRUE(is_set(exit_flag));  // exiting uncleanly sets the flag
}

// The counter travels as a DTO inside the JSON arguments and is attached in the worker, so the 42
// stored there shows up in this process's mapping. Joining first makes sure that the store has
// happened.
TEST(ManagedProcess, ArgumentsAndSharedObjectsReachTheWorker) {
  auto counter = SharedValue<std::int64_t>::create(0);
  WorkerRegistry registry(SharedFlag::create(0), WorkerMode::PROCESS);
  auto worker = registry.create_worker(COUNTS, "counter", nullptr, true,
                                       {{"counter", counter.to_dto()}, {"value", 42}});
  worker->start();
  ASSERT_TRUE(worker->join(60.0));
  EXPECT_EQ(worker->exitcode(), 0);
  EXPECT_EQ(counter.load(), 42);
}

TEST(ManagedProcess, AWorkersHeapMayUseHugePages) {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes((std::istreambuf_iterator<char>(setting)), std::istreambuf_iterator<char>());
  // The kernel puts the active mode in brackets, as in "always [madvise] never". An empty text
  // means that the file could not be read, which also skips the test.
  if (modes.empty() || modes.find("[never]") != std::string::npos) {
    GTEST_SKIP() << "transparent huge pages are off on this system";
  }
  // Starts at -2 to tell a body that never stored a result from one that found no mapping (-1) or
  // a mapping that is not eligible (0).
  auto eligible = SharedValue<std::int64_t>::create(-2);
  WorkerRegistry registry(SharedFlag::create(0), WorkerMode::PROCESS);
  auto worker =
      registry.create_worker(HEAP_PAGES, "heap", nullptr, true, {{"eligible", eligible.to_dto()}});
  worker->start();
  ASSERT_TRUE(worker->join(60.0));
  EXPECT_EQ(worker->exitcode(), 0);
  EXPECT_EQ(eligible.load(), 1);
}

TEST(ManagedProcess, LogsThroughTheQueueUnderItsOwnName) {
  auto queue = create_websocket_log_queue();
  WorkerRegistry registry(SharedFlag::create(0), WorkerMode::PROCESS);
  auto worker = registry.create_worker(RETURNS, "camera-7", queue);
  worker->start();
  ASSERT_TRUE(worker->join(60.0));
  std::vector<std::string> messages;
  // The worker has ended, so the queue is drained with no waiting time, and the first empty result
  // ends the loop. The comparison below then demands exactly two lines in this order.
  while (auto entry = queue->get_message(0.0)) {
    EXPECT_EQ(entry->at("processName"), "camera-7");
    EXPECT_EQ(entry->at("process"), *worker->pid());
    messages.push_back(entry->at("message"));
  }
  auto pid = *worker->pid();
  EXPECT_EQ(messages, (std::vector<std::string>{
                          fmt::format("ManagedProcess camera-7 (PID: {}) started", pid),
                          fmt::format("ManagedProcess camera-7 (PID: {}) exiting", pid)}));
}

// The kill goes straight to the pid and not through the worker object, so nothing marks the death
// as intended. The next monitor pass finds code -9, raises the flag and sends SIGTERM, which the
// waiter turns into an event.
TEST(WorkerRegistry, MonitorSignalsTheMainProcessWhenAnUnmarkedWorkerIsKilled) {
  auto& signals = catch_signals();
  auto flag = SharedFlag::create(0);
  WorkerRegistry registry(flag, WorkerMode::PROCESS);
  registry.start_heartbeat();
  EXPECT_THROW(registry.start_heartbeat(), RuntimeError);
  auto worker = registry.create_worker(UNTIL_STOPPED, "victim");
  worker->start();
  ASSERT_TRUE(worker->pid().has_value());
  auto killed_at = std::chrono::steady_clock::now();
  ::kill(static_cast<pid_t>(*worker->pid()), SIGKILL);
  ASSERT_TRUE(signals.any.wait_for(30s));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
  RecordProperty("seconds_to_signal", std::to_string(seconds));
  EXPECT_EQ(signals.last, SIGTERM);
  EXPECT_TRUE(is_set(flag));
  EXPECT_LT(seconds, 10.0);  // about 1 s; generous for a loaded machine
  registry.shutdown_all();
}

// Covers the ends that the monitor must pass over: exit code 0, a marked worker killed on purpose,
// a worker stopped by its owner, gently or by force, and one that was never started and so has no
// pid.
TEST(WorkerRegistry, MonitorIgnoresCleanExitsMarkedWorkersAndStopAlone) {
  auto& signals = catch_signals();
  auto flag = SharedFlag::create(0);
  WorkerRegistry registry(flag, WorkerMode::PROCESS);
  registry.start_heartbeat();
  auto clean = registry.create_worker(RETURNS, "clean");
  auto marked = registry.create_worker(UNTIL_STOPPED, "marked");
  auto alone = registry.create_worker(UNTIL_STOPPED, "alone");
  auto stubborn = registry.create_worker(IGNORES_FLAG, "stubborn");
  auto never_started = registry.create_worker(UNTIL_STOPPED, "never-started");
  for (const auto& w : {clean, marked, alone, stubborn}) w->start();
  ASSERT_TRUE(clean->join(60.0));
  // Marked before the kill; the other way round, a monitor pass in between could see an
  // unexplained -9.
  marked->_intentionally_terminated = true;
  marked->kill();
  alone->stop_alone(30.0);  // its own flag: ends by itself
  EXPECT_EQ(alone->exitcode(), 0);
  stubborn->stop_alone(0.3);  // ignores every flag: killed
  EXPECT_EQ(stubborn->exitcode(), -SIGKILL);

  EXPECT_FALSE(signals.any.wait_for(2500ms));  // more than two monitor passes
  EXPECT_FALSE(is_set(flag));
  registry.shutdown_all();  // nothing alive: the flag is left alone
  EXPECT_FALSE(is_set(flag));
  EXPECT_TRUE(registry.workers().empty());
}

TEST(WorkerRegistry, ShutdownAllEscalatesThroughTerminateAndKill) {
  auto flag = SharedFlag::create(0);
  auto ready = SharedValue<std::int64_t>::create(0);
  WorkerRegistry registry(flag, WorkerMode::PROCESS);
  nlohmann::ordered_json kwargs{{"ready", ready.to_dto()}};
  auto polite = registry.create_worker(UNTIL_STOPPED, "polite", nullptr, true, kwargs);
  auto stubborn = registry.create_worker(IGNORES_FLAG, "stubborn", nullptr, true, kwargs);
  polite->start();
  stubborn->start();
  // Waits up to 60 s (600 times 100 ms) until both bodies run, so the exit codes below come from
  // the loops and not from a worker stopped while starting.
  for (int i = 0; i < 600 && ready.load() < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ready.load(), 2);
  // The polite worker ends within the 2.0 s after the flag, with code 0. The stubborn one outlasts
  // that and the 0.5 s after SIGTERM, and is then killed.
  registry.shutdown_all(2.0, 0.5);
  EXPECT_TRUE(is_set(flag));
  EXPECT_EQ(polite->exitcode(), 0);
  EXPECT_EQ(stubborn->exitcode(), -SIGKILL);  // SIGTERM only set the flag again
  EXPECT_TRUE(registry.workers().empty());
}

// A creator that runs on while the registry shuts down (a request, a pipeline being built) gets
// no worker past the shutdown's start, and none it started before is left running.
TEST(WorkerRegistry, NoWorkerIsCreatedOrStartedOnceShutdownHasBegun) {
  for (const auto mode : {WorkerMode::PROCESS, WorkerMode::THREAD}) {
    SCOPED_TRACE(std::string(worker_mode_text(mode)));
    auto flag = SharedFlag::create(0);
    auto ready = SharedValue<std::int64_t>::create(0);
    WorkerRegistry registry(flag, mode);
    const nlohmann::ordered_json kwargs{{"ready", ready.to_dto()}};
    auto unstarted = registry.create_worker(RETURNS, "unstarted");
    std::vector<std::shared_ptr<ManagedWorker>> started;
    std::string refusal;
    // Creates workers until one is refused. Depending on when the shutdown begins, the refusal
    // comes from create_worker or from start, so both texts are accepted below. The main thread
    // reads `started` and `refusal` after join, so they need no lock.
    std::thread creator([&] {
      try {
        for (int i = 0;; ++i) {
          auto worker = registry.create_worker(UNTIL_STOPPED, fmt::format("w{}", i), nullptr,
                                               true, kwargs);
          worker->start();
          started.push_back(worker);
          // One at a time: the next once this one runs (or has ended without running).
          while (ready.load() <= i && worker->is_alive()) sleep_10ms();
        }
      } catch (const RuntimeError& e) {
        refusal = e.what();
      }
    });
    // Three running workers show that the creator is in full swing when the shutdown begins. The
    // wait is at most 60 s (6000 times 10 ms).
    for (int i = 0; i < 6000 && ready.load() < 3; ++i) sleep_10ms();
    ASSERT_GE(ready.load(), 3);
    // The long limits give even a slow machine time to stop the workers by flag alone, which the
    // exit codes of 0 below rely on.
    registry.shutdown_all(10.0, 10.0);
    creator.join();
    EXPECT_TRUE(refusal.ends_with("not created: shutting down") ||
                refusal.ends_with("not started: shutting down"))
        << refusal;
    for (const auto& w : started) EXPECT_EQ(w->exitcode(), 0) << w->name();
    // This worker was registered before the shutdown but not started; refuse_start closes that way
    // in.
    EXPECT_EQ(error_text<RuntimeError>([&] { unstarted->start(); }),
              "Worker unstarted not started: shutting down");
    EXPECT_FALSE(unstarted->started());
    EXPECT_EQ(error_text<RuntimeError>([&] { registry.create_worker(RETURNS, "later"); }),
              "Worker later not created: shutting down");
  }
}

// Threads cannot be forced to end, so the call goes through its three stages and then throws. With
// two stubborn threads the waits add up to about 4.4 s: twice 0.1, twice 0.1 and twice 2.0.
TEST(WorkerRegistry, ShutdownAllNamesThreadsThatSurviveAndReturnsAtOnceAfterwards) {
  release_stubborn = false;
  auto flag = SharedFlag::create(0);
  WorkerRegistry registry(flag, WorkerMode::THREAD);
  std::vector<std::shared_ptr<ManagedWorker>> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(registry.create_worker(IGNORES_FLAG, "stubborn-" + std::to_string(i)));
    workers.back()->start();
  }
  // Thread workers report the pid of their process, so both names carry the same number.
  auto pid = ::getpid();
  EXPECT_EQ(error_text<RuntimeError>([&] { registry.shutdown_all(0.1, 0.1); }),
            fmt::format("WorkerRegistry: 2 worker(s) could not be killed: ['stubborn-0(PID:{0})', "
                        "'stubborn-1(PID:{0})']",
                        pid));
  EXPECT_NO_THROW(registry.shutdown_all(0.1, 0.1));  // done: returns at once
  release_stubborn = true;
  for (const auto& w : workers) EXPECT_TRUE(w->join(30.0));
}

// The process goes on after a registry of threads: its end stops the threads by their own flags,
// never the system's, and lets go of one that does not stop; that thread ends on its own later.
TEST(WorkerRegistry, ARegistryOfThreadsEndsWithoutTheSystemsStopFlag) {
  release_stubborn = false;
  auto flag = SharedFlag::create(0);
  // Declared outside the block, so the workers can still be examined after their registry is gone.
  std::shared_ptr<ManagedWorker> obeys, stubborn;
  {
    WorkerRegistry registry(flag, WorkerMode::THREAD);
    obeys = registry.create_worker(UNTIL_STOPPED, "obeys");
    stubborn = registry.create_worker(IGNORES_FLAG, "stubborn");
    obeys->start();
    stubborn->start();
  }
  EXPECT_FALSE(is_set(flag));
  EXPECT_TRUE(obeys->join(30.0));
  EXPECT_EQ(obeys->exitcode(), 0);
  EXPECT_TRUE(stubborn->is_alive());
  // Watches the worker without keeping it alive: once the test drops its own pointer, this expires
  // when the thread lets go of the last one.
  std::weak_ptr<ManagedWorker> let_go = stubborn;
  stubborn.reset();  // the thread holds its worker
  release_stubborn = true;
  for (int i = 0; i < 3000 && !let_go.expired(); ++i) sleep_10ms();
  EXPECT_TRUE(let_go.expired());
}

// The exit's last wait: every running thread worker, of any registry or let go by one, is told to
// stop and waited for; one that will not end is named and left.
TEST(ManagedThread, JoinAllRunningEndsTheThreadsOfEveryRegistryBeforeItReturns) {
  release_stubborn = false;
  auto flag = SharedFlag::create(0);
  WorkerRegistry first(flag, WorkerMode::THREAD);
  std::vector<std::shared_ptr<ManagedWorker>> obeying;
  obeying.push_back(first.create_worker(UNTIL_STOPPED, "first"));
  {
    WorkerRegistry second(flag, WorkerMode::THREAD);
    obeying.push_back(second.create_worker(UNTIL_STOPPED, "second"));
    obeying.back()->start();
    // Unregistered while running, so the end of `second` neither raises its stop flag nor waits
    // for it. That leaves join_all_running to find it.
    second.unregister(obeying.back());  // let go: no registry knows it any more
  }
  obeying.front()->start();
  auto stubborn = first.create_worker(IGNORES_FLAG, "stubborn");
  stubborn->start();
  ManagedThread::join_all_running(0.2);
  for (const auto& worker : obeying) EXPECT_FALSE(worker->is_alive()) << worker->name();
  EXPECT_TRUE(stubborn->is_alive());
  // The obeying workers were stopped through their own flags; the one that all of these registries
  // share stays down.
  EXPECT_FALSE(is_set(flag));
  release_stubborn = true;
  EXPECT_TRUE(stubborn->join(30.0));
}

TEST(ManagedThread, ExitCodesPidAndTerminate) {
  auto flag = SharedFlag::create(0);
  WorkerRegistry registry(flag, WorkerMode::THREAD);
  auto returns = registry.create_worker(RETURNS, "returns");
  EXPECT_EQ(returns->pid(), ::getpid());  // also before start
  EXPECT_FALSE(returns->exitcode().has_value());
  returns->start();
  ASSERT_TRUE(returns->join(30.0));
  EXPECT_EQ(returns->exitcode(), 0);

  auto looping = registry.create_worker(UNTIL_STOPPED, "looping");
  looping->start();
  EXPECT_TRUE(looping->is_alive());
  looping->terminate();  // cannot stop a thread: sets the flag
  EXPECT_TRUE(is_set(flag));
  ASSERT_TRUE(looping->join(30.0));
  EXPECT_EQ(looping->exitcode(), 0);

  // The registry is a temporary and is gone before the worker starts. An unstarted worker is not
  // alive, so that end does not raise its stop flag, and it can still run and report code 1.
  auto fails =
      WorkerRegistry(SharedFlag::create(0), WorkerMode::THREAD).create_worker(FAILS, "fails");
  fails->start();
  ASSERT_TRUE(fails->join(30.0));
  EXPECT_EQ(fails->exitcode(), 1);
}

TEST(Heartbeat, FreshUpTo300SecondsAndTheBeatAdvances) {
  auto& signals = catch_signals();
  auto flag = SharedFlag::create(0);
  WorkerRegistry registry(flag, WorkerMode::PROCESS);
  // The heartbeat thread is not running yet, so the stamp stays at its construction value and the
  // ages below are exact. Passing `now` spares the test a real wait of 300 s.
  double beat = registry.heartbeat_timestamp().load();
  EXPECT_TRUE(check_main_process_heartbeat(registry.heartbeat_timestamp(), flag,
                                           HeartbeatCheckForm::CAMERA, beat + 300.0));
  EXPECT_FALSE(is_set(flag));
  EXPECT_FALSE(check_main_process_heartbeat(registry.heartbeat_timestamp(), flag,
                                            HeartbeatCheckForm::CAMERA, beat + 300.1));
  EXPECT_TRUE(is_set(flag));
  EXPECT_FALSE(signals.any.is_set());  // the camera form sends no signal

  EXPECT_FALSE(check_main_process_heartbeat(registry.heartbeat_timestamp(), flag,
                                            HeartbeatCheckForm::PIPELINE, beat + 301.0));
  ASSERT_TRUE(signals.any.wait_for(30s));
  EXPECT_EQ(signals.last, SIGTERM);

  registry.start_heartbeat();
  // Allows up to 30 s for the first beat of the new thread, which normally comes at once.
  for (int i = 0; i < 300 && registry.heartbeat_timestamp().load() == beat; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(registry.heartbeat_timestamp().load(), beat);
}

// Once the server exists, its exit request sets the flag after finishing what is open (a take
// being recorded); before, the signal sets it at once.
TEST(ShutdownSignals, HandleSignalAsksTheServerToExitOrSetsTheFlag) {
  auto flag = SharedFlag::create(0);
  ThreadEvent server_exit;
  install_shutdown_signal_handler(flag);
  set_server_exit_request([&] { server_exit.set(); });
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(server_exit.wait_for(30s));
  EXPECT_FALSE(is_set(flag));
  // With no exit request in place, handle_signal raises the flag itself before it returns, so the
  // check needs no wait.
  set_server_exit_request(nullptr);
  handle_signal(SIGTERM);
  EXPECT_TRUE(is_set(flag));
}

// A small server: a registry with a polite and a stubborn worker; prints their pids, then ends
// normally ("return") or waits to be killed ("wait").
QUILTRA_CHILD_ROLE("mini-server") {
  auto flag = SharedFlag::create(0);
  install_shutdown_signal_handler(flag);
  WorkerRegistry registry(flag, WorkerMode::PROCESS);
  registry.start_heartbeat();
  for (const WorkerEntry* entry : {&UNTIL_STOPPED, &IGNORES_FLAG}) {
    auto worker = registry.create_worker(*entry, entry->name);
    worker->start();
    std::printf("%ld\n", *worker->pid());
  }
  // Standard output is a pipe here and therefore buffered. Without the flush, the parent would
  // wait for pids that a server in "wait" mode never sends.
  std::fflush(stdout);
  if (args.at(0) == "wait") ::pause();
  return 0;
}

class NoOrphans : public ::testing::TestWithParam<std::string> {};

// With "return" the server's registry is destroyed and stops the workers. With "wait" the server
// is ended by SIGKILL, which runs no destructor or exit hook, so the workers have to end without
// its help.
TEST_P(NoOrphans, WorkersEndAfterTheMainProcess) {
  SpawnOptions options;
  options.pipe_stdout = true;
  auto server = testing::spawn_child("mini-server", {GetParam()}, options);
  std::vector<long> pids;
  for (int i = 0; i < 2; ++i) {
    auto line = server.read_stdout_line(60.0);
    ASSERT_TRUE(line.has_value());
    pids.push_back(std::stol(*line));
  }
  if (GetParam() == "wait") server.send_signal(SIGKILL);
  server.wait(60.0);
  for (long pid : pids) {
    // Polls up to 60 s per worker, because the workers may outlive the server for a while.
    for (int i = 0; i < 600 && !process_gone(pid); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  // What the stopped server left in shared memory goes with the next sweep.
  remove_stale_shared_memory();
  // The closing dot keeps the pid whole: the prefix for 12 does not match an object of process
  // 123.
  std::string prefix = fmt::format("quiltra.{}.", server.pid());
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(prefix)) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(MainProcessEnds, NoOrphans, ::testing::Values("return", "wait"),
                         [](const auto& info) {
                           return info.param == "return" ? std::string("Normally")
                                                         : std::string("BySigkill");
                         });

}  // namespace
}  // namespace quiltra::runtime
