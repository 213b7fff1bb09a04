/*
 * Bundles the flags that decide whether a pipeline's workers keep running, and carries them
 * between processes. The owner calls create, sends to_dto as a start argument, and the worker
 * calls recreate, which attaches to the same shared flags instead of copying their values. A flag
 * raised on either side is therefore seen on the other at its next should_continue.
 */
#include "processing/pipeline/pipeline_ipc.h"

#include "camera/recorders/recording_info.h"
#include "runtime/logs/logging_config.h"

namespace quiltra::processing {

// A UUID's text begins with eight hexadecimal digits, so the first six stop short of its first
// hyphen.
runtime::PipelineIdString new_pipeline_id() { return camera::new_uuid4().substr(0, 6); }

PipelineIPC PipelineIPC::create(runtime::SharedFlag global_kill_flag,
                                runtime::HeartbeatTimestamp heartbeat_timestamp,
                                std::optional<runtime::PipelineIdString> pipeline_id) {
  PipelineIPC ipc;
  ipc.ws_queue_ = runtime::get_websocket_log_queue();
  ipc.pipeline_id_ = pipeline_id.value_or(new_pipeline_id());
  ipc.global_kill_flag_ = std::move(global_kill_flag);
  ipc.heartbeat_timestamp_ = std::move(heartbeat_timestamp);
  // Only this flag is made anew; the stop flag and heartbeat come from the caller, so pipelines
  // given the same ones stop together.
  ipc.pipeline_shutdown_flag_ = runtime::SharedFlag::create(0);
  return ipc;
}

runtime::Message PipelineIPC::to_dto() const {
  return {{"pipeline_id", pipeline_id_},
          {"ws_queue", ws_queue_ ? runtime::Message(ws_queue_->to_dto()) : runtime::Message()},
          {"global_kill_flag", global_kill_flag_.to_dto()},
          {"heartbeat_timestamp", heartbeat_timestamp_.to_dto()},
          {"pipeline_shutdown_flag", pipeline_shutdown_flag_.to_dto()}};
}

PipelineIPC PipelineIPC::recreate(const runtime::Message& dto) {
  using runtime::SharedValueDTO;
  PipelineIPC ipc;
  ipc.pipeline_id_ = dto.at("pipeline_id").get<std::string>();
  // A null entry is what to_dto writes for a record without a log queue, and it leaves the pointer
  // empty here too.
  if (!dto.at("ws_queue").is_null()) {
    ipc.ws_queue_ = std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::attach(
        dto.at("ws_queue").get<runtime::InterprocessQueueDTO>()));
  }
  ipc.global_kill_flag_ =
      runtime::SharedFlag::attach(dto.at("global_kill_flag").get<SharedValueDTO>());
  ipc.heartbeat_timestamp_ =
      runtime::HeartbeatTimestamp::attach(dto.at("heartbeat_timestamp").get<SharedValueDTO>());
  ipc.pipeline_shutdown_flag_ =
      runtime::SharedFlag::attach(dto.at("pipeline_shutdown_flag").get<SharedValueDTO>());
  return ipc;
}

bool PipelineIPC::should_continue(std::optional<double> now) const {
  // The heartbeat comes last: once either flag is set it is not looked at, so a pipeline that is
  // already stopping sends no SIGTERM.
  return !runtime::is_set(global_kill_flag_) && !runtime::is_set(pipeline_shutdown_flag_) &&
         runtime::check_main_process_heartbeat(heartbeat_timestamp_, global_kill_flag_,
                                               runtime::HeartbeatCheckForm::PIPELINE, now);
}

void PipelineIPC::shutdown_pipeline() const { runtime::set_flag(pipeline_shutdown_flag_); }

void PipelineIPC::kill_everything() const {
  runtime::set_flag(pipeline_shutdown_flag_);
  runtime::set_flag(global_kill_flag_);
}

bool node_should_continue(const PipelineIPC& ipc, const runtime::WorkerContext& context) {
  return ipc.should_continue() && !runtime::is_set(context.stop_flag);
}

}  // namespace quiltra::processing
