#pragma once
// The cross-process flags of one pipeline, handed to each of its workers as a start argument:
// the pipeline id, the front-end log queue, the system's stop flag, the main-process heartbeat and
// the pipeline's own shutdown flag. Both flags only ever go from false to true.

#include <memory>
#include <optional>
#include <string>

#include "runtime/ipc/interprocess_queue.h"
#include "runtime/ipc/message_codec.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/types/ids.h"

namespace quiltra::processing {

// Six lower-case hexadecimal digits: the start of a new random UUID's text form.
runtime::PipelineIdString new_pipeline_id();

class PipelineIPC {
 public:
  // ValueError "Websocket log queue not created yet" before the server made the log queue.
  static PipelineIPC create(runtime::SharedFlag global_kill_flag,
                            runtime::HeartbeatTimestamp heartbeat_timestamp,
                            std::optional<runtime::PipelineIdString> pipeline_id = std::nullopt);
  // The start-argument form, and the record attached from it inside a worker.
  runtime::Message to_dto() const;
  static PipelineIPC recreate(const runtime::Message& dto);

  const runtime::PipelineIdString& pipeline_id() const { return pipeline_id_; }
  const std::shared_ptr<runtime::InterprocessQueue>& ws_queue() const { return ws_queue_; }
  const runtime::SharedFlag& global_kill_flag() const { return global_kill_flag_; }
  const runtime::HeartbeatTimestamp& heartbeat_timestamp() const { return heartbeat_timestamp_; }
  const runtime::SharedFlag& pipeline_shutdown_flag() const { return pipeline_shutdown_flag_; }

  // False once the system stops, the pipeline shuts down or the main-process heartbeat is more
  // than 300 s old at `now` (monotonic seconds; the clock when empty), checked in that order. A
  // stale heartbeat also sets the global stop flag and sends SIGTERM to this process.
  bool should_continue(std::optional<double> now = std::nullopt) const;
  // Stops this pipeline's nodes only.
  void shutdown_pipeline() const;
  // Stops this pipeline, then the whole system.
  void kill_everything() const;

 private:
  runtime::PipelineIdString pipeline_id_;
  std::shared_ptr<runtime::InterprocessQueue> ws_queue_;
  runtime::SharedFlag global_kill_flag_;
  runtime::HeartbeatTimestamp heartbeat_timestamp_;
  runtime::SharedFlag pipeline_shutdown_flag_;
};

// The main-loop test of a node body: its pipeline runs on and its own flag is clear.
bool node_should_continue(const PipelineIPC& ipc, const runtime::WorkerContext& context);

}  // namespace quiltra::processing
