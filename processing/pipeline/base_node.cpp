#include "processing/pipeline/base_node.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

auto& base_node_logger = runtime::get_logger("processing.pipeline.base_node");

// Test-only: with QUILTRA_TEST_NODE_START_FAILURES naming a folder, a node whose file
// "{class name}.fail" is there fails to start as a spawn that cannot be made would.
bool start_fails_for_test(std::string_view node_class) {
  const char* folder = std::getenv("QUILTRA_TEST_NODE_START_FAILURES");
  return folder != nullptr &&
         std::filesystem::exists(std::filesystem::path(folder) / fmt::format("{}.fail", node_class));
}

}  // namespace

BaseNode::CreatedWorker BaseNode::_create_worker(
    const runtime::WorkerEntry& target, std::string name, runtime::WorkerRegistry& worker_registry,
    std::shared_ptr<runtime::InterprocessQueue> log_queue, runtime::Message start_arguments,
    bool daemon) {
  auto worker = worker_registry.create_worker(target, std::move(name), std::move(log_queue), daemon,
                                              std::move(start_arguments));
  return {worker->stop_flag(), worker, {}};
}

BaseNode::BaseNode(CreatedWorker created)
    : shutdown_self_flag_(std::move(created.shutdown_self_flag)),
      worker_(std::move(created.worker)),
      subscriptions_(std::move(created.subscriptions)) {}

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
}

}  // namespace quiltra::processing
