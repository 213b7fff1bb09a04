/*
 * Checks how nodes start, stop, fail and report readiness, mostly with real worker processes and
 * in places with threads. Small worker bodies registered below each act out one behaviour; a test
 * starts them through TestNode, then reads the outcome from exit codes, shared counters, queues
 * and the two stop flags. Which flag is set is the main evidence: the pipeline's own flag means
 * one pipeline ended, the fixture's global flag means the whole system did. Tests wait for a
 * counter or a join before they check, since workers run at their own pace.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include "processing/pipeline/base_node.h"
#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pubsub/topic_queues.h"
#include "processing/testing/worker_registry_test.h"
#include "runtime/errors.h"
#include "runtime/ipc/test_support.h"
#include "runtime/logs/logging_config.h"

namespace quiltra::processing {
namespace {

using namespace std::chrono_literals;
using runtime::Message;
using runtime::SharedFlag;
using runtime::SharedValue;
using runtime::SharedValueDTO;
using runtime::WorkerContext;
using runtime::WorkerEntry;
using runtime::WorkerMode;
using runtime::WorkerRegistry;
using runtime::testing::error_text;
using test_support::wait_until;

using Counter = SharedValue<std::int64_t>;

// Attaches to a counter the test created, so what the worker writes is visible to the test even
// from another process.
Counter counter(const WorkerContext& c, const char* key) {
  return Counter::attach(c.kwargs.at(key).get<SharedValueDTO>());
}

// Every body bumps the "ready" counter once it runs.
PipelineIPC started(const WorkerContext& c) {
  auto ipc = PipelineIPC::recreate(c.kwargs.at("ipc"));
  // An atomic addition, because several workers share this counter: two bodies starting together
  // must bring it to 2, the value the tests wait for.
  counter(c, "ready").atomic() += 1;
  return ipc;
}

// Ends normally, with exit code 0, within about 5 ms of its own flag, its pipeline's flag or the
// global flag being raised.
const WorkerEntry& LOOPS =
    runtime::register_worker_entry("test.nodes.loops", [](const WorkerContext& c) {
      auto ipc = started(c);
      while (node_should_continue(ipc, c)) std::this_thread::sleep_for(5ms);
    });
// No flag ends this loop, so it suits process workers only: they can be killed, while a thread
// worker that will not end makes shutdown raise an error.
const WorkerEntry& IGNORES_FLAGS =
    runtime::register_worker_entry("test.nodes.ignores_flags", [](const WorkerContext& c) {
      started(c);
      while (true) std::this_thread::sleep_for(5ms);
    });
// Raises both flags and returns at once, so the worker itself ends normally.
const WorkerEntry& KILLS_EVERYTHING = runtime::register_worker_entry(
    "test.nodes.kills_everything", [](const WorkerContext& c) { started(c).kill_everything(); });
// Reads should_continue with a clock 299 s and 301 s past the heartbeat: "result" gets 10 * first +
// second.
const WorkerEntry& CHECKS_HEARTBEAT =
    runtime::register_worker_entry("test.nodes.checks_heartbeat", [](const WorkerContext& c) {
      auto ipc = started(c);
      const double beat = ipc.heartbeat_timestamp().load();
      // The fresh reading has to come first: the stale one sets the global flag, after which
      // should_continue is false whatever the clock says.
      const bool fresh = ipc.should_continue(beat + 299.0);
      const bool stale = ipc.should_continue(beat + 301.0);  // also SIGTERM to this worker
      // 299 s accepted and 301 s refused gives 10 * 1 + 0 = 10. Accepting both would give 11,
      // refusing both 0, and a body that never got here leaves the initial -1.
      counter(c, "result").store(10 * fresh + stale);
    });
const WorkerEntry& FAILS_LIVE =
    runtime::register_worker_entry("test.nodes.fails_live", [](const WorkerContext& c) {
      auto ipc = started(c);
      // A ValueError takes the general branch of the live policy: both flags are raised and the
      // exception leaves the body, so the worker fails.
      run_live_node_body(ipc, "TestNode", [] { throw ValueError("broken camera"); });
    });
const WorkerEntry& PUBLISHES_TOO_MUCH =
    runtime::register_worker_entry("test.nodes.publishes_too_much", [](const WorkerContext& c) {
      auto ipc = started(c);
      // Same policy, but this exception type raises the pipeline's flag alone and is not thrown
      // on.
      run_live_node_body(ipc, "TestNode", [] { throw MessageTooLargeError("board too large"); });
    });
const WorkerEntry& FAILS_POSTHOC =
    runtime::register_worker_entry("test.nodes.fails_posthoc", [](const WorkerContext& c) {
      auto ipc = started(c);
      auto progress = attach_queue(c.kwargs.at("progress"));
      run_posthoc_node_body(
          ipc, [] { throw FileNotFoundError("no video"); },
          [&](const std::string& detail) {
            // The report goes through a queue because the body then ends normally, and its exit
            // code tells the test nothing about the failure.
            progress->put_message_nowait({{"detail", detail}});
          });
    });
const WorkerEntry& FAILS_RECORDER =
    runtime::register_worker_entry("test.nodes.fails_recorder", [](const WorkerContext& c) {
      started(c);
      // The crash callback changes "result" from -1 to 1, which shows that it ran.
      run_recorder_node_body(
          "CharucoRecorderNode", [] { throw RuntimeError("board lost"); },
          [&] { counter(c, "result").store(1); });
    });

// Runs out of descriptors before it reports, as a node near the open-files limit does: its report
// still says why.
const WorkerEntry& NOT_READY_WITHOUT_DESCRIPTORS = runtime::register_worker_entry(
    "test.nodes.not_ready_without_descriptors", [](const WorkerContext& c) {
      // Made before the descriptors run out, so that its queue can be attached while there is
      // still room.
      NodeReadiness readiness(c);
      // Only the soft limit is lowered, and only in this worker's process; the test process keeps
      // its own.
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = 64;  // a few more than a worker holds: the loop below stays short
      ::setrlimit(RLIMIT_NOFILE, &limit);
      std::vector<int> taken;
      int fd;
      while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) taken.push_back(fd);
      // The loop ends on a failed open, so errno holds that call's cause, whose text the test
      // expects word for word.
      readiness.not_ready(std::string("could not open its inputs: ") + std::strerror(errno));
      // Released only after the report, which therefore had to be made with no descriptor free.
      for (int held : taken) ::close(held);
    });

// Two thread nodes racing for the last descriptors: the holder takes every one left and keeps
// them a while before it reports; the other, which finds none for its report, still says why.
std::atomic<bool> descriptors_taken{false};
const WorkerEntry& HOLDS_THE_LAST_DESCRIPTORS = runtime::register_worker_entry(
    "test.nodes.holds_the_last_descriptors", [](const WorkerContext& c) {
      NodeReadiness readiness(c);
      std::vector<int> taken;
      int fd;
      while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) taken.push_back(fd);
      // Set once an open has failed, that is, when none is left. The other body waits for it,
      // which fixes the order of the race; a plain atomic is enough because both run as threads of
      // the test process.
      descriptors_taken = true;
      // Keeps the table full while the other body tries to open a file and to report. Its
      // descriptors are closed before this body's own report, which then finds room.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (int held : taken) ::close(held);
      readiness.ready();
    });
const WorkerEntry& FINDS_NO_DESCRIPTOR_LEFT = runtime::register_worker_entry(
    "test.nodes.finds_no_descriptor_left", [](const WorkerContext& c) {
      while (!descriptors_taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Made only after the holder has taken everything, so the early attachment meets a full
      // table and the report has to cope with that.
      NodeReadiness readiness(c);
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      // A descriptor that is free after all means there is nothing to complain about, so the body
      // reports that it is ready.
      if (fd >= 0) {
        ::close(fd);
        return readiness.ready();
      }
      readiness.not_ready(std::string("could not open its inputs: ") + std::strerror(errno));
    });

// Reports once its "verdict" is set: ready (1) or not (0, the model host's refusal). With
// "attach_late" it looks at its readiness queue only then, as a body that found no descriptor
// for it at first does.
const WorkerEntry& REPORTS_ON_VERDICT =
    runtime::register_worker_entry("test.nodes.reports_on_verdict", [](const WorkerContext& c) {
      // Optional so that its construction, which attaches the queue, can be put off until the
      // verdict is known.
      std::optional<NodeReadiness> readiness;
      if (!c.kwargs.contains("attach_late")) readiness.emplace(c);
      // Negative means undecided: the tests create it at -1 to hold the body here, or at 0 to have
      // it refuse at once. A stop request also ends the wait, so that shutdown is not held up.
      const auto verdict = counter(c, "verdict");
      while (verdict.load() < 0 && !c.should_stop()) std::this_thread::sleep_for(1ms);
      // By now the owner may have stopped waiting and left its mark in the queue, which is the
      // case "attach_late" is there to produce.
      if (!readiness) readiness.emplace(c);
      if (verdict.load() == 1) return readiness->ready();
      readiness->not_ready("the model host answered 404");
    });

// The smallest concrete node: its body and arguments come from the test, and add_queue_field is
// made public so that a test can hand it queues to close.
class TestNode final : public SourceNode {
 public:
  static std::unique_ptr<TestNode> create(WorkerRegistry& registry, const PipelineIPC& ipc,
                                          std::string name, const WorkerEntry& body,
                                          Message arguments, bool reports_readiness = false) {
    // Both started() and NodeReadiness rely on this key, the latter to end the pipeline of a node
    // nobody waits for.
    arguments["ipc"] = ipc.to_dto();
    // Built with new because the constructor is not public, so std::make_unique could not call it.
    return std::unique_ptr<TestNode>(
        new TestNode(_create_worker(body, std::move(name), registry, ipc.ws_queue(),
                                    std::move(arguments), true, reports_readiness)));
  }
  std::string_view node_class_name() const override { return "TestNode"; }
  using BaseNode::add_queue_field;

 private:
  using SourceNode::SourceNode;
};

// Gives each test one global flag and one registry, shared by the pipelines it makes, and two
// counters that its workers write to.
class PipelineNodes : public test_support::LogQueueFirst, public test_support::WorkerRegistryTest {
 protected:
  // Adds both counters to the arguments of each node, so a body can attach either without the test
  // passing it. These nodes do not report readiness; tests that need it call TestNode::create
  // themselves.
  std::unique_ptr<TestNode> node(const PipelineIPC& ipc, std::string name, const WorkerEntry& body,
                                 Message arguments = Message::object()) {
    arguments["ready"] = ready.to_dto();
    arguments["result"] = result.to_dto();
    return TestNode::create(registry, ipc, std::move(name), body, std::move(arguments));
  }
  // Each call makes a new shutdown flag but passes the same global flag, so two pipelines of a
  // test can stop separately or together.
  PipelineIPC pipeline() { return PipelineIPC::create(flag, registry.heartbeat_timestamp()); }

  Counter ready = Counter::create(0);
  // -1 is a value no body stores, so it stands for "not written".
  Counter result = Counter::create(-1);
};

TEST_F(PipelineNodes, StartsOnceAndStopsAloneAlsoWhenTheBodyIgnoresItsFlag) {
  auto ipc = pipeline();
  EXPECT_TRUE(std::regex_match(ipc.pipeline_id(), std::regex("[0-9a-f]{6}")));
  auto polite = node(ipc, "polite", LOOPS);
  auto stubborn = node(ipc, "stubborn", IGNORES_FLAGS);
  // Equal records mean one shared flag behind both: raising the node's flag is what the body sees
  // as its context's stop flag.
  EXPECT_EQ(polite->shutdown_self_flag().to_dto(), polite->worker()->stop_flag().to_dto());
  polite->start();
  stubborn->start();
  EXPECT_EQ(error_text<RuntimeError>([&] { polite->start(); }),
            "TestNode worker 'polite' is already running");
  // Both bodies must be in their loops before the shutdowns, or the exit codes and the timing
  // below would describe workers still starting up.
  ASSERT_TRUE(wait_until([&] { return ready.load() == 2; }));

  polite->shutdown();
  EXPECT_FALSE(polite->is_alive());
  // The loop saw its flag and returned within the 3 s that shutdown allows, so no kill was needed.
  EXPECT_EQ(polite->worker()->exitcode(), 0);
  EXPECT_TRUE(stubborn->is_alive());

  // Shutdown waits 3 s for a body before it kills it. The lower bound of 2.9 s leaves a little for
  // timer error and shows that the wait took place; the upper bound of 6 s leaves time for the
  // kill and the reaping.
  const auto before = std::chrono::steady_clock::now();
  stubborn->shutdown();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 6.0);
  // A process ended by a signal reports that signal's number negated, here -9.
  EXPECT_EQ(stubborn->worker()->exitcode(), -SIGKILL);
  // The mark tells the registry that the non-zero exit was wanted; without it the registry would
  // stop the server, and the global flag checked next would not stay clear.
  EXPECT_TRUE(stubborn->worker()->_intentionally_terminated);
  EXPECT_FALSE(runtime::is_set(flag));  // one node stopped, the system runs on
  EXPECT_FALSE(runtime::is_set(ipc.pipeline_shutdown_flag()));
}

TEST_F(PipelineNodes, ShutdownOfANodeThatNeverStartedOnlyMarksAndClosesItsQueues) {
  auto ipc = pipeline();
  auto idle = node(ipc, "idle", LOOPS);
  auto progress =
      std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::create(4));
  idle->add_queue_field(progress);
  idle->shutdown();
  EXPECT_TRUE(runtime::is_set(idle->shutdown_self_flag()));
  EXPECT_TRUE(idle->worker()->_intentionally_terminated);
  // Queue fields are closed even though no worker ever ran.
  EXPECT_FALSE(progress->is_open());
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(PipelineNodes, ShutdownPipelineStopsOnePipelineAndKillEverythingStopsAll) {
  auto first = pipeline();
  auto second = pipeline();
  // Six random hexadecimal digits give 16^6 = 16777216 ids, so two equal ones are very unlikely.
  EXPECT_NE(first.pipeline_id(), second.pipeline_id());
  auto a = node(first, "a", LOOPS);
  auto b = node(second, "b", LOOPS);
  a->start();
  b->start();
  ASSERT_TRUE(wait_until([&] { return ready.load() == 2; }));

  first.shutdown_pipeline();
  // Nobody called shutdown on this node: the pipeline's flag alone ended its loop.
  ASSERT_TRUE(a->worker()->join(30.0));
  EXPECT_EQ(a->worker()->exitcode(), 0);
  EXPECT_FALSE(runtime::is_set(flag));
  // Gives a wrongly stopped node time to show it: the loop looks at its flags about every 5 ms, so
  // some twenty times in this pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b->is_alive());
  EXPECT_TRUE(second.should_continue());

  // One node of the second pipeline stops everything, the first pipeline's late nodes included.
  auto killer = node(second, "killer", KILLS_EVERYTHING);
  killer->start();
  // This node ends through flags raised in another worker's process, not by any call from the
  // test.
  ASSERT_TRUE(b->worker()->join(30.0));
  ASSERT_TRUE(killer->worker()->join(30.0));
  EXPECT_TRUE(runtime::is_set(flag));
  EXPECT_TRUE(runtime::is_set(second.pipeline_shutdown_flag()));
  EXPECT_FALSE(first.should_continue());
  // The workers have already ended, so shutdown only reaps them and closes their queues.
  for (auto* n : {a.get(), b.get(), killer.get()}) n->shutdown();
}

TEST_F(PipelineNodes, AStaleHeartbeatStopsTheSystemAndSignalsTheWorker) {
  auto ipc = pipeline();
  auto checker = node(ipc, "checker", CHECKS_HEARTBEAT);
  checker->start();
  ASSERT_TRUE(checker->worker()->join(30.0));
  EXPECT_EQ(result.load(), 10);  // fresh at 299 s, stale at 301 s
  // The heartbeat itself was recent; only the clock handed to should_continue was moved on. The
  // flag was set in the worker's process and is read here through shared memory.
  EXPECT_TRUE(runtime::is_set(flag));
  EXPECT_EQ(checker->worker()->exitcode(), 0);  // SIGTERM only set the flag
  checker->shutdown();
}

TEST_F(PipelineNodes, FailurePolicies) {
  {  // live: the whole system stops and the worker fails
    auto ipc = pipeline();
    auto live = node(ipc, "live", FAILS_LIVE);
    live->start();
    ASSERT_TRUE(live->worker()->join(30.0));
    // The exception was thrown on after the flags were raised, so the worker did not end normally.
    EXPECT_NE(live->worker()->exitcode(), 0);
    EXPECT_TRUE(runtime::is_set(flag));
    EXPECT_TRUE(runtime::is_set(ipc.pipeline_shutdown_flag()));
    live->shutdown();
  }
  // The live failure above raised the global flag, which the blocks below share. Left set, it
  // would fail their checks that the system runs on.
  flag.store(0);
  {  // live, a message larger than its topic's queue: only this pipeline stops, the worker ends
     // normally
    auto ipc = pipeline();
    auto live = node(ipc, "too_much", PUBLISHES_TOO_MUCH);
    live->start();
    ASSERT_TRUE(live->worker()->join(30.0));
    EXPECT_EQ(live->worker()->exitcode(), 0);
    EXPECT_TRUE(runtime::is_set(ipc.pipeline_shutdown_flag()));
    EXPECT_FALSE(runtime::is_set(flag));
    live->shutdown();
  }
  {  // recorded video: a failed progress detail, only this pipeline stops
    auto ipc = pipeline();
    auto progress =
        std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::create(4));
    // The queue is passed twice: here as the argument the body attaches to, and below as a queue
    // field, which makes the node close it at shutdown.
    auto posthoc = node(ipc, "posthoc", FAILS_POSTHOC, {{"progress", queue_argument(progress)}});
    posthoc->add_queue_field(progress);
    posthoc->start();
    ASSERT_TRUE(posthoc->worker()->join(30.0));
    EXPECT_EQ(posthoc->worker()->exitcode(), 0);
    // Needs no waiting time, because the worker has ended and its record is already in the queue.
    // It must be read before shutdown, which closes the queue.
    auto report = progress->get_message(0.0);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->at("detail"), "FileNotFoundError: no video");
    EXPECT_TRUE(runtime::is_set(ipc.pipeline_shutdown_flag()));
    EXPECT_FALSE(runtime::is_set(flag));
    posthoc->shutdown();
  }
  {  // recorder: saves its buffer and ends alone, no flag
    auto ipc = pipeline();
    auto recorder = node(ipc, "recorder", FAILS_RECORDER);
    recorder->start();
    ASSERT_TRUE(recorder->worker()->join(30.0));
    EXPECT_EQ(recorder->worker()->exitcode(), 0);
    // No earlier block of this test writes this counter, so the 1 can only come from the
    // recorder's crash callback.
    EXPECT_EQ(result.load(), 1);
    EXPECT_FALSE(runtime::is_set(ipc.pipeline_shutdown_flag()));
    EXPECT_FALSE(runtime::is_set(flag));
    recorder->shutdown();
  }
  std::string job_detail;
  // Runs in the test itself: the job policy needs neither a worker nor a pipeline, only a callback
  // for the detail.
  run_job_body([] { throw TimeoutError("ffmpeg hung"); },
               [&](const std::string& d) { job_detail = d; });
  EXPECT_EQ(job_detail, "TimeoutError: ffmpeg hung");
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(PipelineNodes, ANodeWithoutDescriptorsLeftStillSaysWhyItIsNotReady) {
  auto ipc = pipeline();
  auto starved = TestNode::create(registry, ipc, "starved", NOT_READY_WITHOUT_DESCRIPTORS,
                                  Message::object(), /*reports_readiness=*/true);
  starved->start();
  // The callback that could give up returns nothing and there is no deadline, so the wait ends
  // only with the body's report or the body's end. The error carries the reported cause as it
  // stands.
  EXPECT_EQ(
      error_text<RuntimeError>([&] { starved->wait_until_ready([] { return std::nullopt; }); }),
      "could not open its inputs: Too many open files");
  starved->shutdown();
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(PipelineNodes, ThreadNodesRacingForTheLastDescriptorsEachSayWhetherTheyAreReady) {
  // Thread workers share the test process's descriptor table, which is what lets one node starve
  // the other. The registry gets the fixture's global flag, so the last check covers these nodes
  // too.
  runtime::WorkerRegistry threads(flag, runtime::WorkerMode::THREAD);
  auto ipc = pipeline();
  auto holder = TestNode::create(threads, ipc, "holder", HOLDS_THE_LAST_DESCRIPTORS,
                                 Message::object(), /*reports_readiness=*/true);
  auto starved = TestNode::create(threads, ipc, "starved", FINDS_NO_DESCRIPTOR_LEFT,
                                  Message::object(), /*reports_readiness=*/true);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The limit applies to the whole test process, so the original is kept aside and put back before
  // the comparisons.
  rlimit lower = limit;
  lower.rlim_cur = 256;  // the holder's loop stays short
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  // The order of the two starts does not matter, since this body waits until the holder has taken
  // the last descriptor.
  starved->start();
  holder->start();
  // Only collected here and compared further down, once the original limit is back.
  const auto starved_says =
      error_text<RuntimeError>([&] { starved->wait_until_ready([] { return std::nullopt; }); });
  EXPECT_NO_THROW(holder->wait_until_ready([] { return std::nullopt; }));
  ::setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_EQ(starved_says, "could not open its inputs: Too many open files");
  holder->shutdown();
  starved->shutdown();
  EXPECT_FALSE(runtime::is_set(flag));
}

// An owner waits for a node's readiness until a deadline, then lets it go: a node, process or
// thread, that fails after that ends its own pipeline (not the system), one that gets ready ends
// nothing; a failure before the deadline is the owner's to raise, the pipeline left to it.
TEST_F(PipelineNodes, ANodeLetGoByItsOwnerEndsItsPipelineWhenItCannotGetReady) {
  runtime::WorkerRegistry threads(flag, runtime::WorkerMode::THREAD);
  // Never gives up, so only a report, the body's end or the deadline ends a wait.
  const auto no_give_up = [] { return std::optional<std::string>(); };
  struct Late {
    const char* name;
    bool gets_ready, attach_late;
  };
  const Late rows[] = {{"fails", false, false},
                       {"gets ready", true, false},
                       {"fails, its queue attached late", false, true}};
  // Runs the three late rows and the early case once with processes and once with threads, eight
  // nodes in all.
  for (auto* nodes : {&registry, &threads}) {
    for (const auto& [name, gets_ready, attach_late] : rows) {
      SCOPED_TRACE(std::string(nodes == &threads ? "thread, " : "process, ") + name);
      auto ipc = pipeline();
      // -1 keeps the body undecided, so it cannot report before the owner's deadline.
      const Counter verdict = Counter::create(-1);
      Message arguments = {{"verdict", verdict.to_dto()}};
      // The body looks only for the key's presence, so it is added only to the row that wants it;
      // even a false value would count.
      if (attach_late) arguments["attach_late"] = true;
      auto late = TestNode::create(*nodes, ipc, "late", REPORTS_ON_VERDICT, std::move(arguments),
                                   /*reports_readiness=*/true);
      late->start();
      // False means that the 100 ms passed without a report and the node now answers for itself.
      // The verdict is set only afterwards, so the report surely comes too late.
      EXPECT_FALSE(late->wait_until_ready(no_give_up, std::chrono::steady_clock::now() + 100ms));
      verdict.store(gets_ready ? 1 : 0);
      ASSERT_TRUE(late->worker()->join(30.0));
      // A refusal (verdict 0) ends the pipeline because no owner is left to raise it; a node that
      // gets ready (verdict 1) leaves the flag clear.
      EXPECT_EQ(runtime::is_set(ipc.pipeline_shutdown_flag()), !gets_ready);
      EXPECT_FALSE(runtime::is_set(flag));
      late->shutdown();
    }
    auto ipc = pipeline();
    // The verdict is there from the start, so the body refuses at once and the report comes well
    // before the 60 s deadline.
    const Counter verdict = Counter::create(0);
    auto early = TestNode::create(*nodes, ipc, "early", REPORTS_ON_VERDICT,
                                  {{"verdict", verdict.to_dto()}}, /*reports_readiness=*/true);
    early->start();
    EXPECT_EQ(error_text<RuntimeError>([&] {
                early->wait_until_ready(no_give_up, std::chrono::steady_clock::now() + 60s);
              }),
              "the model host answered 404");
    early->shutdown();
    // The waiting owner received the cause as an exception, so ending the pipeline was left to it
    // and the flag stays clear.
    EXPECT_FALSE(runtime::is_set(ipc.pipeline_shutdown_flag()));
    EXPECT_FALSE(runtime::is_set(flag));
  }
}

TEST_F(PipelineNodes, ThePipelineRecordReattachesFromItsStartArgument) {
  auto ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp(), "abc123");
  // Makes the trip a worker's start argument makes, but within one process, so that both ends can
  // be compared.
  const auto copy = PipelineIPC::recreate(ipc.to_dto());
  EXPECT_EQ(copy.pipeline_id(), "abc123");
  EXPECT_EQ(copy.ws_queue()->to_dto(), runtime::get_websocket_log_queue()->to_dto());
  // Raised through the copy and seen through the original: both are attached to the same shared
  // flag. The global flag stays clear, as only the pipeline was told to stop.
  copy.shutdown_pipeline();
  EXPECT_FALSE(ipc.should_continue());
  EXPECT_FALSE(runtime::is_set(flag));
}

}  // namespace
}  // namespace quiltra::processing
