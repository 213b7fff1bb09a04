/*
 * Builds a camera group's communication record, turns it into JSON handles and rebuilds it from
 * them in a worker. Both sides then share the stop flags, the heartbeat and the topics, while the
 * group id and timebase mapping travel as plain values.
 */
#include "camera/camera_group/camera_group_ipc.h"

#include "camera/recorders/recording_info.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/process_identity.h"

namespace quiltra::camera {
namespace {
auto& camera_group_ipc_logger = runtime::get_logger("camera.camera_group.ipc");
}

// The first six characters lie before a UUID's first dash, so they are all hex digits: 16^6, about
// 16.8 million possible ids.
runtime::CameraGroupIdString create_camera_group_id() { return new_uuid4().substr(0, 6); }

CameraGroupIPC CameraGroupIPC::create(runtime::SharedFlag global_kill_flag,
                                      runtime::HeartbeatTimestamp heartbeat_timestamp,
                                      std::optional<runtime::CameraGroupIdString> group_id) {
  CameraGroupIPC ipc;
  ipc.group_id = group_id ? *group_id : create_camera_group_id();
  ipc.pubsub = pubsub::create_camera_group_pubsub_manager(ipc.group_id);
  try {
    if (runtime::is_main_process()) {
      ipc.extracted_config_subscription =
          ipc.pubsub->get_subscription(pubsub::TopicTypes::EXTRACTED_CONFIG);
      ipc.recording_finished_subscription =
          ipc.pubsub->get_subscription(pubsub::TopicTypes::RECORDING_FINISHED);
    }
    ipc.shutdown_camera_group_flag = runtime::SharedFlag::create(0);
  } catch (...) {
    // The registered channels would otherwise keep their queues until the server ends.
    pubsub::forget_camera_group_pubsub_manager(ipc.group_id);
    throw;
  }
  ipc.global_kill_flag = std::move(global_kill_flag);
  ipc.heartbeat_timestamp = std::move(heartbeat_timestamp);
  // Sampled once per group; workers receive these numbers through the DTO instead of sampling
  // again, so that every process converts timestamps alike.
  ipc.timebase_mapping = TimebaseMapping::now();
  return ipc;
}

nlohmann::ordered_json CameraGroupIPC::to_dto() const {
  return {{"group_id", group_id},
          {"pubsub", pubsub->to_dto()},
          {"global_kill_flag", global_kill_flag.to_dto()},
          {"heartbeat_timestamp", heartbeat_timestamp.to_dto()},
          {"timebase_mapping",
           {timebase_mapping.utc_time_ns, timebase_mapping.perf_counter_ns,
            timebase_mapping.local_time_utc_offset}},
          {"shutdown_camera_group_flag", shutdown_camera_group_flag.to_dto()}};
}

// The two subscription members stay unset, being the main process's reading ends. A missing key
// throws.
CameraGroupIPC CameraGroupIPC::attach(const nlohmann::ordered_json& dto) {
  CameraGroupIPC ipc;
  ipc.group_id = dto.at("group_id").get<std::string>();
  ipc.pubsub = pubsub::PubSubTopicManager::from_dto(dto.at("pubsub"));
  ipc.global_kill_flag =
      runtime::SharedFlag::attach(dto.at("global_kill_flag").get<runtime::SharedValueDTO>());
  ipc.heartbeat_timestamp = runtime::HeartbeatTimestamp::attach(
      dto.at("heartbeat_timestamp").get<runtime::SharedValueDTO>());
  const auto& mapping = dto.at("timebase_mapping");
  // Read by position, so the order must match the array written in `to_dto`.
  ipc.timebase_mapping = {mapping.at(0).get<std::int64_t>(), mapping.at(1).get<std::int64_t>(),
                          mapping.at(2).get<std::int32_t>()};
  ipc.shutdown_camera_group_flag = runtime::SharedFlag::attach(
      dto.at("shutdown_camera_group_flag").get<runtime::SharedValueDTO>());
  return ipc;
}

// Evaluated left to right: the heartbeat is looked at only while both flags are clear. That check
// can itself raise the global kill flag, so one process noticing a stale heartbeat stops every
// holder of the flag.
bool CameraGroupIPC::should_continue() const {
  return !runtime::is_set(shutdown_camera_group_flag) && !runtime::is_set(global_kill_flag) &&
         runtime::check_main_process_heartbeat(heartbeat_timestamp, global_kill_flag);
}

// The stored flag has the opposite sense, hence the negation. Passing true clears this group's
// flag only; with the global one set, `should_continue` stays false.
void CameraGroupIPC::set_should_continue(bool value) const {
  camera_group_ipc_logger.info("Setting should_continue to {} for camera group {}", value,
                               group_id);
  set_value(shutdown_camera_group_flag, !value);
}

void CameraGroupIPC::publish_shm_message(const CameraGroupSharedMemoryDTO& shm_dto) const {
  pubsub->topic(pubsub::TopicTypes::SHM_UPDATES).publish(pubsub::SetShmMessage(shm_dto));
}

}  // namespace quiltra::camera
