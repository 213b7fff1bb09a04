#pragma once
// Nodes: one background worker (a process, or a thread when its registry is in thread mode) with
// the flag that tells it alone to stop, and the marker bases that classify nodes, pipelines and
// their managers.
//
// A node's body is a registered worker entry run inside the worker with named start arguments
// (its PipelineIPC, its queues, its configuration). The node's own stop flag is the worker's:
// the body reads it as WorkerContext::stop_flag. The body attaches to shared memory and builds its
// heavy objects inside the worker, loops while node_should_continue(ipc, context), and releases
// what it built when the loop ends. Failures follow one of the policies of node_failure_policy.h.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ipc/interprocess_queue.h"
#include "runtime/ipc/managed_worker.h"
#include "runtime/ipc/message_codec.h"
#include "runtime/ipc/worker_registry.h"

namespace quiltra::processing {

// Pause between node starts: Windows needs 0.25 s between process spawns, other platforms none.
inline constexpr double _SPAWN_STAGGER_SECONDS = 0.0;

class BaseNode {
 public:
  virtual ~BaseNode() = default;
  BaseNode(const BaseNode&) = delete;
  BaseNode& operator=(const BaseNode&) = delete;

  // The node's class name in messages ("CameraNode", ...).
  virtual std::string_view node_class_name() const = 0;

  const runtime::SharedFlag& shutdown_self_flag() const { return shutdown_self_flag_; }
  const std::shared_ptr<runtime::ManagedWorker>& worker() const { return worker_; }

  // RuntimeError "{class} worker '{name}' is already running" when the worker is alive; the
  // worker's failure to spawn passes through. A node starts at most once. (Tests make a start fail
  // with QUILTRA_TEST_NODE_START_FAILURES naming a folder that holds "{class}.fail".)
  void start();
  // Stops this node alone, never the system: raises its flag and the worker's mark, waits up to
  // 3 s for the body to end, then kills a process worker that did not (RuntimeError "ManagedWorker
  // {name} (PID: {pid}) could not be stopped!" for a thread worker that will not end). A node that
  // never started or already ended is only reaped. Then the node's queue fields are closed.
  void shutdown();
  bool is_alive() const { return worker_->is_alive(); }
  // For a node made to report readiness: true once its body is ready (its models fetched, its
  // session built). RuntimeError with the cause the body reported, or naming the node when it ended
  // without a report; `give_up`, asked every 0.1 s meanwhile, ends the wait with its own text.
  // At `until` the wait lets the node go and gives false: from then on the node answers for
  // itself, a body that cannot get ready ending its pipeline (NodeReadiness). True at once for
  // other nodes.
  bool wait_until_ready(const std::function<std::optional<std::string>()>& give_up,
                        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // The bus subscriptions made for this node; whoever owns the bus releases them once the node
  // has left its pipeline.
  const std::vector<std::shared_ptr<runtime::InterprocessQueue>>& subscriptions() const {
    return subscriptions_;
  }

 protected:
  struct CreatedWorker {
    runtime::SharedFlag shutdown_self_flag;
    std::shared_ptr<runtime::ManagedWorker> worker;
    std::vector<std::shared_ptr<runtime::InterprocessQueue>> subscriptions;
    std::shared_ptr<runtime::InterprocessQueue> readiness;
  };
  // A registered, unstarted worker running `target` with `start_arguments`, its log records going
  // through `log_queue` (the pipeline's ws_queue). `daemon` is false only for a node whose body
  // starts processes of its own. With `reports_readiness` the body gets a queue on which it says
  // once whether it is ready (NodeReadiness).
  static CreatedWorker _create_worker(const runtime::WorkerEntry& target, std::string name,
                                      runtime::WorkerRegistry& worker_registry,
                                      std::shared_ptr<runtime::InterprocessQueue> log_queue,
                                      runtime::Message start_arguments, bool daemon = true,
                                      bool reports_readiness = false);

  explicit BaseNode(CreatedWorker created);
  // A process-shared queue the node holds (progress and result queues): closed by shutdown.
  void add_queue_field(std::shared_ptr<runtime::InterprocessQueue> queue);

 private:
  runtime::SharedFlag shutdown_self_flag_;
  std::shared_ptr<runtime::ManagedWorker> worker_;
  std::vector<std::shared_ptr<runtime::InterprocessQueue>> queue_fields_;
  std::vector<std::shared_ptr<runtime::InterprocessQueue>> subscriptions_;
  std::shared_ptr<runtime::InterprocessQueue> readiness_;
};

// Test-only: with QUILTRA_TEST_NODE_START_FAILURES naming a folder, whether it holds the file
// "{what}.fail", which makes that start (a node's, by its class name) fail as one that cannot be
// made would.
bool start_fails_for_test(std::string_view what);

// A body's one report on the readiness queue of its node, when its owner waits for it: ready, or
// not (the cause, which the waiting owner raises). Made first in the body, it attaches the queue
// at once (and again at the report if that failed), so that a body that fails for want of
// descriptors can still say why. Failures to report are logged, never raised.
//
// The queue has one slot, which decides who has the last word: the body's report, or the mark of
// an owner that stopped waiting (BaseNode::wait_until_ready's `until`). A node nobody waits for
// (none was made to, or the owner let it go first) that cannot get ready logs the cause as an
// error and ends its pipeline (its "ipc" argument), unless it was told to stop meanwhile.
class NodeReadiness {
 public:
  explicit NodeReadiness(const runtime::WorkerContext& context);
  void ready();
  void not_ready(std::string_view cause);

 private:
  // False when the owner no longer waits (no queue, its mark in the slot, or the queue gone).
  bool report(const runtime::Message& report);
  void end_pipeline(std::string_view cause);

  const runtime::WorkerContext& context_;
  std::string name_;
  std::optional<runtime::InterprocessQueueDTO> dto_;  // none without a queue, or once reported
  std::optional<runtime::InterprocessQueue> queue_;
};

// Nodes that produce observations.
class SourceNode : public BaseNode {
 protected:
  using BaseNode::BaseNode;
};

// Nodes that gather other nodes' outputs.
class AggregatorNode : public BaseNode {
 protected:
  using BaseNode::BaseNode;
};

class PipelineABC {
 public:
  virtual ~PipelineABC() = default;
};

class PipelineManagerABC {
 public:
  virtual ~PipelineManagerABC() = default;
};

}  // namespace quiltra::processing
