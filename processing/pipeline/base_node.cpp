#include "processing/pipeline/base_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/text_cut.h"

namespace quiltra::processing {
namespace {

auto& base_node_logger = runtime::get_logger("processing.pipeline.base_node");

constexpr const char* READINESS_ARGUMENT = "node_readiness_pub";
constexpr double READINESS_POLL_SECONDS = 0.1;
constexpr std::size_t READINESS_CAUSE_BYTES = 8 * 1024;
constexpr auto READINESS_ATTACH_PATIENCE = std::chrono::seconds(5);
constexpr auto READINESS_ATTACH_RETRY = std::chrono::milliseconds(10);

}  // namespace

bool start_fails_for_test(std::string_view what) {
  const char* folder = std::getenv("QUILTRA_TEST_NODE_START_FAILURES");
  return folder != nullptr &&
         std::filesystem::exists(std::filesystem::path(folder) / fmt::format("{}.fail", what));
}

NodeReadiness::NodeReadiness(const runtime::WorkerContext& context)
    : context_(context), name_(context.name) {
  const auto found = context.kwargs.find(READINESS_ARGUMENT);
  if (found == context.kwargs.end()) return;
  dto_ = found->get<runtime::InterprocessQueueDTO>();
  try {
    queue_ = runtime::InterprocessQueue::attach(*dto_);
  } catch (const std::exception&) {
    // Tried again at the report, once the body has let go of what it took.
  }
}

void NodeReadiness::ready() { report({{"ready", true}}); }

void NodeReadiness::not_ready(std::string_view cause) {
  if (!report({{"ready", false}, {"cause", runtime::truncated_text(cause, READINESS_CAUSE_BYTES)}}))
    end_pipeline(cause);
}

void NodeReadiness::end_pipeline(std::string_view cause) {
  const std::string message = fmt::format("{} could not start: {} — ending the pipeline", name_,
                                          runtime::truncated_text(cause, READINESS_CAUSE_BYTES));
  const auto ipc_dto = context_.kwargs.find("ipc");
  if (ipc_dto == context_.kwargs.end()) {
    base_node_logger.error("{}", message);
    return;
  }
  try {
    const auto ipc = PipelineIPC::recreate(*ipc_dto);
    if (!node_should_continue(ipc, context_)) {  // told to stop while it started: no failure
      base_node_logger.debug("{} stopped while it started: {}", name_, cause);
      return;
    }
    end_live_pipeline(ipc, message);
  } catch (const std::exception& error) {
    // Without its flags (no descriptor left) the node still ends, so the pipeline is not alive.
    base_node_logger.error("{} (its pipeline's flags could not be reached: {})", message,
                           error.what());
  }
}

bool NodeReadiness::report(const runtime::Message& report) {
  if (!dto_) return false;
  // Undelivered for another reason, the report is still the owner's: it sees the body end.
  bool owner_waits = true;
  try {
    // Thread nodes share the server's descriptors: one that raced another for the last of them
    // gets it back once the other has let go (its transient use ends, or it ends and reports).
    // The report waits for it a bounded while, unless the node is told to stop.
    const auto deadline = std::chrono::steady_clock::now() + READINESS_ATTACH_PATIENCE;
    while (!queue_) {
      try {
        queue_ = runtime::InterprocessQueue::attach(*dto_);
      } catch (const FileNotFoundError&) {
        throw;
      } catch (const std::exception&) {
        if (context_.should_stop() || std::chrono::steady_clock::now() >= deadline) throw;
        std::this_thread::sleep_for(READINESS_ATTACH_RETRY);
      }
    }
    // A full slot holds the mark of an owner that stopped waiting.
    owner_waits = queue_->put_message_nowait(report);
  } catch (const FileNotFoundError&) {
    owner_waits = false;  // the owner let the queue go: it waits no more
  } catch (const std::exception& error) {
    base_node_logger.error("{} could not report its readiness: {}", name_, error.what());
  }
  if (!owner_waits) base_node_logger.debug("{}: its owner no longer waits for it", name_);
  queue_.reset();  // one report: the body holds no block of it while it runs
  dto_.reset();
  return owner_waits;
}

BaseNode::CreatedWorker BaseNode::_create_worker(
    const runtime::WorkerEntry& target, std::string name, runtime::WorkerRegistry& worker_registry,
    std::shared_ptr<runtime::InterprocessQueue> log_queue, runtime::Message start_arguments,
    bool daemon, bool reports_readiness) {
  std::shared_ptr<runtime::InterprocessQueue> readiness;
  if (reports_readiness) {
    readiness = std::make_shared<runtime::InterprocessQueue>(
        runtime::InterprocessQueue::create(1, 4 * READINESS_CAUSE_BYTES));
    start_arguments[READINESS_ARGUMENT] = readiness->to_dto();
  }
  auto worker = worker_registry.create_worker(target, std::move(name), std::move(log_queue), daemon,
                                              std::move(start_arguments));
  return {worker->stop_flag(), worker, {}, std::move(readiness)};
}

BaseNode::BaseNode(CreatedWorker created)
    : shutdown_self_flag_(std::move(created.shutdown_self_flag)),
      worker_(std::move(created.worker)),
      subscriptions_(std::move(created.subscriptions)),
      readiness_(std::move(created.readiness)) {}

bool BaseNode::wait_until_ready(const std::function<std::optional<std::string>()>& give_up,
                                std::optional<std::chrono::steady_clock::time_point> until) {
  if (!readiness_) return true;
  const auto check = [&](const std::optional<runtime::Message>& report) {
    if (!report) return false;
    // Its one report is in: the queue's block goes, as a node nobody waits for has none.
    readiness_.reset();
    if (!report->value("ready", false)) throw RuntimeError(report->value("cause", "not ready"));
    return true;
  };
  while (true) {
    double poll = READINESS_POLL_SECONDS;
    if (until) {
      const std::chrono::duration<double> left = *until - std::chrono::steady_clock::now();
      poll = std::clamp(left.count(), 0.0, poll);
    }
    if (check(readiness_->get_message(poll))) return true;
    if (!worker_->is_alive()) {
      if (check(readiness_->get_message(0.0))) return true;  // reported just before it ended
      throw RuntimeError(fmt::format("{} worker '{}' ended before it was ready", node_class_name(),
                                     worker_->name()));
    }
    if (auto reason = give_up()) throw RuntimeError(*reason);
    if (until && std::chrono::steady_clock::now() >= *until) {
      // The mark takes the one slot unless the body's report took it first; a body that could
      // not attach the queue yet finds it gone.
      if (readiness_->put_message_nowait({{"owner_waits", false}})) {
        readiness_.reset();
        return false;
      }
      if (check(readiness_->get_message(0.0))) return true;
    }
  }
}

void BaseNode::add_queue_field(std::shared_ptr<runtime::InterprocessQueue> queue) {
  queue_fields_.push_back(std::move(queue));
}

void BaseNode::start() {
  if (worker_->is_alive()) {
    throw RuntimeError(
        fmt::format("{} worker '{}' is already running", node_class_name(), worker_->name()));
  }
  if (start_fails_for_test(node_class_name())) {
    throw RuntimeError(fmt::format("{} worker '{}' could not be spawned (test failure)",
                                   node_class_name(), worker_->name()));
  }
  if (_SPAWN_STAGGER_SECONDS > 0.0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(_SPAWN_STAGGER_SECONDS));
  }
  worker_->start();
  base_node_logger.debug("{} worker '{}' started", node_class_name(), worker_->name());
}

void BaseNode::shutdown() {
  runtime::set_flag(shutdown_self_flag_);
  worker_->_intentionally_terminated = true;
  if (worker_->is_alive()) {
    base_node_logger.debug("Shutting down {} worker '{}'", node_class_name(), worker_->name());
  }
  worker_->stop_alone();  // only reaps a worker that is not alive
  for (auto& queue : queue_fields_) {
    if (queue) *queue = runtime::InterprocessQueue();
  }
  if (readiness_) *readiness_ = runtime::InterprocessQueue();
}

}  // namespace quiltra::processing
