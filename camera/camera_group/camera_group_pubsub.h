#pragma once
// The small publish/subscribe facility of one camera group: typed control messages between the
// main process and the group's capture workers. A publisher puts a message straight into every
// subscriber's queue (no relay thread). Subscriber queues are made in the main process before the
// workers start; a worker gets the topics with their subscriber lists as DTOs.
// The pipeline bus has classes of the same names; these stay in their own namespace.

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera_group/camera_group_shared_memory.h"
#include "camera/recorders/recording_info.h"
#include "camera/types/camera_config.h"
#include "camera/types/frame_record.h"
#include "runtime/ipc/interprocess_queue.h"
#include "runtime/types/ids.h"

namespace quiltra::camera::pubsub {

using SubscriptionQueue = std::shared_ptr<runtime::TopicSubscriptionQueue>;

enum class TopicTypes {
  UPDATE_CAMERA_SETTINGS,
  EXTRACTED_CONFIG,
  SHM_UPDATES,
  RECORDING_INFO,
  RECORDING_FINISHED,
  LOGS,
};
std::string_view topic_type_name(TopicTypes type);  // "UPDATE_CAMERA_SETTINGS", ...

class TopicMessageABC {
 public:
  virtual ~TopicMessageABC() = default;
  virtual std::string_view type_name() const = 0;
  // The message as one codec value; its "type" key names the class.
  virtual nlohmann::ordered_json to_message() const = 0;
};
// Any message of this facility from its codec form (ValueError for an unknown type).
std::unique_ptr<TopicMessageABC> message_from_codec(const nlohmann::ordered_json& message);

struct UpdateCamerasSettingsMessage final : TopicMessageABC {
  CameraConfigs requested_configs;
  explicit UpdateCamerasSettingsMessage(CameraConfigs configs)
      : requested_configs(std::move(configs)) {}
  std::string_view type_name() const override { return "UpdateCamerasSettingsMessage"; }
  nlohmann::ordered_json to_message() const override;
};

struct DeviceExtractedConfigMessage final : TopicMessageABC {
  CameraConfig extracted_config;
  // Set when the device refused requested settings: why. `extracted_config` then holds the
  // settings the camera went back to and goes on capturing with.
  std::optional<std::string> error;
  explicit DeviceExtractedConfigMessage(CameraConfig config,
                                        std::optional<std::string> refusal = std::nullopt)
      : extracted_config(std::move(config)), error(std::move(refusal)) {}
  std::string_view type_name() const override { return "DeviceExtractedConfigMessage"; }
  nlohmann::ordered_json to_message() const override;
};

struct SetShmMessage final : TopicMessageABC {
  CameraGroupSharedMemoryDTO camera_group_shm_dto;
  explicit SetShmMessage(CameraGroupSharedMemoryDTO dto) : camera_group_shm_dto(std::move(dto)) {}
  std::string_view type_name() const override { return "SetShmMessage"; }
  nlohmann::ordered_json to_message() const override;
};

struct RecordingInfoMessage final : TopicMessageABC {
  RecordingInfo recording_info;
  explicit RecordingInfoMessage(RecordingInfo info) : recording_info(std::move(info)) {}
  std::string_view type_name() const override { return "RecordingInfoMessage"; }
  nlohmann::ordered_json to_message() const override;
};

// One camera's finished take travels in pieces of consecutive frames, so a take of any length fits
// the bounded queues; the last piece is marked final.
class RecordingFinishedMessage final : public TopicMessageABC {
 public:
  // ValueError "RecordingFinishedMessage must have at least one frame_metadata.", "All
  // frame_metadatas must have the same camera_id." or "Frame numbers in frame_metadatas must be
  // sequential.".
  RecordingFinishedMessage(RecordingInfo recording_info, std::vector<FrameMetadata> frame_metadatas,
                           bool final_piece = true);
  // The message whose codec form is `message`, with `frame_metadatas` as its records (read
  // apart from the rest of the message).
  static std::unique_ptr<RecordingFinishedMessage> from_codec(
      const nlohmann::ordered_json& message, std::vector<FrameMetadata> frame_metadatas);

  const RecordingInfo& recording_info() const { return recording_info_; }
  const std::vector<FrameMetadata>& frame_metadatas() const { return frame_metadatas_; }
  std::vector<FrameMetadata>& frame_metadatas() { return frame_metadatas_; }
  const std::string& camera_id() const { return camera_id_; }
  bool final_piece() const { return final_piece_; }

  std::string_view type_name() const override { return "RecordingFinishedMessage"; }
  nlohmann::ordered_json to_message() const override;  // the records travel as raw bytes

 private:
  RecordingInfo recording_info_;
  std::vector<FrameMetadata> frame_metadatas_;
  std::string camera_id_;
  bool final_piece_ = true;
};

// One topic: its subscriber queues and the message class it accepts.
class PubSubTopicABC {
 public:
  PubSubTopicABC(TopicTypes topic_type, std::string topic_class, std::string message_type)
      : topic_type_(topic_type),
        topic_class_(std::move(topic_class)),
        message_type_(std::move(message_type)) {}
  virtual ~PubSubTopicABC() = default;

  TopicTypes topic_type() const { return topic_type_; }
  const std::string& topic_class() const { return topic_class_; }
  const std::string& message_type() const { return message_type_; }
  const std::vector<SubscriptionQueue>& subscriptions() const { return subscriptions_; }

  // Main process only (RuntimeError "Subscriptions must be created in the main process and
  // passed to children"): a new unbounded queue, appended and returned.
  SubscriptionQueue get_subscription();
  // TypeError "Expected {message_type} but got {type}" for another message class. A full
  // subscriber queue is waited on at most `room_wait_s` seconds; false when a subscriber's copy
  // was dropped (logged). OSError naming the room left when a queue must grow and /dev/shm has
  // no room for it.
  bool publish(const TopicMessageABC& message, double room_wait_s = 0.0);
  void close();

  // The subscriber list by name, and a topic rebuilt from it in another process.
  nlohmann::ordered_json subscriptions_dto() const;
  void attach_subscriptions(const nlohmann::ordered_json& dto);

 private:
  TopicTypes topic_type_;
  std::string topic_class_;
  std::string message_type_;
  std::vector<SubscriptionQueue> subscriptions_;
  std::vector<std::uint8_t> encoded_;  // reused encoding buffer
};

// The LOGS topic also carries the process-wide log queue (main process only; empty elsewhere).
class LogsTopic final : public PubSubTopicABC {
 public:
  LogsTopic();
  const std::shared_ptr<runtime::InterprocessQueue>& publication() const { return publication_; }

 private:
  std::shared_ptr<runtime::InterprocessQueue> publication_;
};

std::unique_ptr<PubSubTopicABC> make_topic(TopicTypes type);

class PubSubTopicManager {
 public:
  PubSubTopicManager();  // one fresh topic of each kind
  PubSubTopicManager(const PubSubTopicManager&) = delete;
  PubSubTopicManager& operator=(const PubSubTopicManager&) = delete;

  std::map<TopicTypes, std::unique_ptr<PubSubTopicABC>> topics;

  // Main process only; ValueError "Unknown topic type: {topic_type}" for a topic not held.
  SubscriptionQueue get_subscription(TopicTypes topic_type);
  // KeyError for a topic not held.
  PubSubTopicABC& topic(TopicTypes topic_type);
  void close();

  // Every topic's subscriber list by name; a worker's copy is built from it.
  nlohmann::ordered_json to_dto() const;
  static std::shared_ptr<PubSubTopicManager> from_dto(const nlohmann::ordered_json& dto);
};

// Main process only (RuntimeError "PubSubManager can only be created in the main process.").
// Replaces (and closes) a manager already registered for the group.
std::shared_ptr<PubSubTopicManager> create_camera_group_pubsub_manager(
    const runtime::CameraGroupIdString& group_id);
// Drops the process's hold on a closed group's channels; their queues go with the group's last
// handle instead of staying until the server ends.
void forget_camera_group_pubsub_manager(const runtime::CameraGroupIdString& group_id);
// The registered manager of a group, or null.
std::shared_ptr<PubSubTopicManager> registered_pubsub_manager(
    const runtime::CameraGroupIdString& group_id);

// Frames per piece of a finished take (about 5 MB of metadata).
inline constexpr std::size_t RECORDING_FINISHED_PIECE_FRAMES = 8192;
// How long one piece waits for room in the main process's queue, which is drained while a take
// is being stopped.
inline constexpr double RECORDING_FINISHED_ROOM_WAIT_S = 30.0;

// One camera's finished take on its way to the main process: the pieces before `frames_sent`
// have been delivered.
struct RecordingHandOver {
  RecordingInfo recording_info;
  std::vector<FrameMetadata> frame_metadatas;
  std::size_t frames_sent = 0;
  bool done() const { return frames_sent == frame_metadatas.size(); }
};

// Publishes the pieces of a finished take not yet sent on the RECORDING_FINISHED topic, moving
// frames_sent past each delivered piece; the metadata must not be empty. False when a piece found
// no room in a full queue (logged; later pieces are not sent); the OSError of publish when a queue
// could not grow. Either way, publishing again goes on from the piece that was not delivered.
bool publish_recording_finished(PubSubTopicManager& pubsub, RecordingHandOver& hand_over,
                                double room_wait_s = RECORDING_FINISHED_ROOM_WAIT_S);
// The whole take at once.
bool publish_recording_finished(PubSubTopicManager& pubsub, const RecordingInfo& recording_info,
                                std::span<const FrameMetadata> frame_metadatas,
                                double room_wait_s = RECORDING_FINISHED_ROOM_WAIT_S);

// Takes one message from a subscriber queue when it holds one.
std::unique_ptr<TopicMessageABC> poll_message(runtime::TopicSubscriptionQueue& queue);

}  // namespace quiltra::camera::pubsub
