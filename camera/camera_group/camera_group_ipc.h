#pragma once
// The communication record of one camera group that every capture worker receives: group id,
// the group's topics, the stop flags, the main-process heartbeat and the group's time base.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "camera/camera_group/camera_group_pubsub.h"
#include "camera/camera_group/camera_status.h"
#include "camera/types/timebase_mapping.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/types/ids.h"

namespace quiltra::camera {

// Six lower-case hexadecimal digits: the start of a random UUID.
runtime::CameraGroupIdString create_camera_group_id();

class CameraGroupIPC {
 public:
  // Makes the group's topic manager and, in the main process, its two subscriptions; takes the
  // time base now.
  static CameraGroupIPC create(runtime::SharedFlag global_kill_flag,
                               runtime::HeartbeatTimestamp heartbeat_timestamp,
                               std::optional<runtime::CameraGroupIdString> group_id = std::nullopt);
  // The worker's copy from to_dto(): plain fields copied, shared values and queues attached.
  static CameraGroupIPC attach(const nlohmann::ordered_json& dto);
  nlohmann::ordered_json to_dto() const;

  runtime::CameraGroupIdString group_id;
  std::shared_ptr<pubsub::PubSubTopicManager> pubsub;
  pubsub::SubscriptionQueue extracted_config_subscription;     // main process only
  pubsub::SubscriptionQueue recording_finished_subscription;   // main process only
  runtime::SharedFlag global_kill_flag;
  runtime::HeartbeatTimestamp heartbeat_timestamp;
  TimebaseMapping timebase_mapping;
  runtime::SharedFlag shutdown_camera_group_flag;

  // The group's flag and the system stop flag are clear and the main process's heartbeat is
  // fresh (a stale heartbeat sets the system stop flag).
  bool should_continue() const;
  void set_should_continue(bool value) const;
  void publish_shm_message(const CameraGroupSharedMemoryDTO& shm_dto) const;
  void kill_everything() const { runtime::set_flag(global_kill_flag); }
};

}  // namespace quiltra::camera
