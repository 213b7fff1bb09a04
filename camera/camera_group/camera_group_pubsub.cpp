/*
 * Carries typed messages between the main process and its workers over one topic per message type,
 * where a topic is a list of subscriber queues. Publishing turns a message into JSON, encodes it
 * once and puts the same bytes into each queue; poll_message takes one out and rebuilds the typed
 * object from its "type" field. Subscriptions have to be made in the main process before to_dto
 * runs, because a worker's manager from from_dto knows just the queues listed there. A finished
 * take's frame metadata goes out in pieces, with the progress kept in the hand-over so that a full
 * queue can be retried. A registry guarded by a mutex maps group ids to the main process's
 * managers.
 */
#include "camera/camera_group/camera_group_pubsub.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "runtime/errors.h"
#include "runtime/ipc/message_codec.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/logging_config.h"
#include "runtime/logs/process_identity.h"
#include "runtime/utilities/waits.h"

namespace quiltra::camera::pubsub {
namespace {

auto& camera_group_pubsub_logger = runtime::get_logger("camera.camera_group.pubsub");

// Subscriber queues have no practical limit: messages are small except a finished take's frame
// metadata (pieces of about 5 MB), so a queue holds 64 KiB and grows by reserved segments only
// while a burst of larger messages waits in it.
constexpr std::size_t SUBSCRIPTION_MAX_MESSAGES = 1'000'000;
// 256 MiB per queue, room for roughly 50 waiting metadata pieces of 5 MB.
constexpr std::size_t SUBSCRIPTION_CAPACITY_BYTES = std::size_t{256} << 20;
constexpr std::size_t SUBSCRIPTION_FIRST_ROOM_BYTES = std::size_t{64} << 10;

// The manager's constructor makes a topic for each entry. A type missing from this list would have
// no topic, and looking it up would throw.
constexpr TopicTypes ALL_TOPIC_TYPES[] = {
    TopicTypes::UPDATE_CAMERA_SETTINGS, TopicTypes::EXTRACTED_CONFIG, TopicTypes::SHM_UPDATES,
    TopicTypes::RECORDING_INFO,         TopicTypes::RECORDING_FINISHED, TopicTypes::LOGS,
};

void require_main_process(const char* text) {
  if (!runtime::is_main_process()) throw RuntimeError(text);
}
constexpr const char* SUBSCRIPTION_OUTSIDE_MAIN =
    "Subscriptions must be created in the main process and passed to children";

// Guards the map returned by registry(); the functions below lock it before they touch the map.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
// The map shares ownership, so a manager lives at least until it is forgotten or replaced under
// its id.
std::map<runtime::CameraGroupIdString, std::shared_ptr<PubSubTopicManager>>& registry() {
  static std::map<runtime::CameraGroupIdString, std::shared_ptr<PubSubTopicManager>> managers;
  return managers;
}

}  // namespace

// These names are also the keys of the manager's DTO, so the process that writes it and the one
// that reads it must agree on them.
std::string_view topic_type_name(TopicTypes type) {
  switch (type) {
    case TopicTypes::UPDATE_CAMERA_SETTINGS: return "UPDATE_CAMERA_SETTINGS";
    case TopicTypes::EXTRACTED_CONFIG: return "EXTRACTED_CONFIG";
    case TopicTypes::SHM_UPDATES: return "SHM_UPDATES";
    case TopicTypes::RECORDING_INFO: return "RECORDING_INFO";
    case TopicTypes::RECORDING_FINISHED: return "RECORDING_FINISHED";
    case TopicTypes::LOGS: return "LOGS";
  }
  // Reached just for a value outside the enum.
  return "UNKNOWN";
}

// As in the other to_message methods, the "type" text selects the branch in message_from_codec, so
// the two must stay equal.
nlohmann::ordered_json UpdateCamerasSettingsMessage::to_message() const {
  return {{"type", type_name()}, {"requested_configs", camera_configs_to_json(requested_configs)}};
}
nlohmann::ordered_json DeviceExtractedConfigMessage::to_message() const {
  // A missing error is sent as null, which message_from_codec reads back as no error.
  return {{"type", type_name()},
          {"extracted_config", extracted_config},
          {"error", error ? nlohmann::ordered_json(*error) : nullptr}};
}
nlohmann::ordered_json SetShmMessage::to_message() const {
  return {{"type", type_name()}, {"camera_group_shm_dto", camera_group_shm_dto}};
}
nlohmann::ordered_json RecordingInfoMessage::to_message() const {
  return {{"type", type_name()}, {"recording_info", recording_info}};
}

// Checks that the records form one unbroken run from a single camera. The receiver builds its
// object through this constructor too, so the same rules hold on both sides of the queue.
RecordingFinishedMessage::RecordingFinishedMessage(RecordingInfo recording_info,
                                                   std::vector<FrameMetadata> frame_metadatas,
                                                   bool final_piece)
    : recording_info_(std::move(recording_info)),
      frame_metadatas_(std::move(frame_metadatas)),
      final_piece_(final_piece) {
  // Typed records cannot be of another layout, so only the content checks remain.
  if (frame_metadatas_.empty()) {
    // Has to come first, because front() on an empty vector is undefined.
    throw ValueError("RecordingFinishedMessage must have at least one frame_metadata.");
  }
  camera_id_ = frame_camera_id(frame_metadatas_.front().camera_info);
  for (const auto& metadata : frame_metadatas_) {
    if (frame_camera_id(metadata.camera_info) != camera_id_) {
      throw ValueError("All frame_metadatas must have the same camera_id.");
    }
  }
  // The run may start at any number, since a later piece of a take begins in the middle: 240, 241,
  // 242 passes, while 240, 242 fails at the second record, where 241 is expected.
  const std::int64_t first = frame_metadatas_.front().frame_number;
  for (std::size_t i = 0; i < frame_metadatas_.size(); ++i) {
    if (frame_metadatas_[i].frame_number != first + static_cast<std::int64_t>(i)) {
      throw ValueError("Frame numbers in frame_metadatas must be sequential.");
    }
  }
}

nlohmann::ordered_json RecordingFinishedMessage::to_message() const {
  // The records travel as one raw block of count times sizeof(FrameMetadata) bytes. Both processes
  // must therefore use the same struct layout, and the struct must stay trivially copyable,
  // without pointers or strings that own memory.
  nlohmann::ordered_json::binary_t::container_type bytes(frame_metadatas_.size() *
                                                         sizeof(FrameMetadata));
  std::memcpy(bytes.data(), frame_metadatas_.data(), bytes.size());
  return {{"type", type_name()},
          {"recording_info", recording_info_},
          {"frame_metadatas", nlohmann::ordered_json::binary(std::move(bytes))},
          {"final_piece", final_piece_}};
}

// A message without the "final_piece" field counts as the last piece, so a take sent in a single
// message is complete.
std::unique_ptr<RecordingFinishedMessage> RecordingFinishedMessage::from_codec(
    const nlohmann::ordered_json& message, std::vector<FrameMetadata> frame_metadatas) {
  return std::make_unique<RecordingFinishedMessage>(
      message.at("recording_info").get<RecordingInfo>(), std::move(frame_metadatas),
      message.value("final_piece", true));
}

// Rebuilds the typed message from decoded JSON. An unknown type gives a ValueError, and a missing
// required field makes at() throw.
std::unique_ptr<TopicMessageABC> message_from_codec(const nlohmann::ordered_json& message) {
  const auto type = message.at("type").get<std::string>();
  if (type == "UpdateCamerasSettingsMessage") {
    return std::make_unique<UpdateCamerasSettingsMessage>(
        camera_configs_from_json(message.at("requested_configs")));
  }
  if (type == "DeviceExtractedConfigMessage") {
    std::optional<std::string> error;
    // Accepts both an absent field and null as no error.
    if (auto found = message.find("error"); found != message.end() && found->is_string()) {
      error = found->get<std::string>();
    }
    return std::make_unique<DeviceExtractedConfigMessage>(
        message.at("extracted_config").get<CameraConfig>(), std::move(error));
  }
  if (type == "SetShmMessage") {
    return std::make_unique<SetShmMessage>(
        message.at("camera_group_shm_dto").get<CameraGroupSharedMemoryDTO>());
  }
  if (type == "RecordingInfoMessage") {
    return std::make_unique<RecordingInfoMessage>(message.at("recording_info").get<RecordingInfo>());
  }
  if (type == "RecordingFinishedMessage") {
    const auto& bytes = message.at("frame_metadatas").get_binary();
    // The record count below rounds down, so with a remainder the copy would write past the end of
    // the vector. Zero bytes pass this test, but the message's constructor then rejects the empty
    // list.
    if (bytes.size() % sizeof(FrameMetadata) != 0) {
      throw ValueError("frame_metadatas is not a whole number of frame metadata records");
    }
    std::vector<FrameMetadata> records(bytes.size() / sizeof(FrameMetadata));
    // Copied rather than cast, because a byte buffer need not have the alignment that
    // FrameMetadata requires.
    std::memcpy(records.data(), bytes.data(), bytes.size());
    return RecordingFinishedMessage::from_codec(message, std::move(records));
  }
  throw ValueError(fmt::format("Unknown camera group message type: {}", type));
}

// Returns null instead of waiting when nothing is there. A message that fails to decode throws
// after it has already left the queue, so the next call moves on to the following one.
std::unique_ptr<TopicMessageABC> poll_message(runtime::TopicSubscriptionQueue& queue) {
  if (queue.empty()) return nullptr;
  auto message = queue.get_message(0.0);
  // The queue can become empty between the two calls when another reader takes the message, so the
  // result is tested as well.
  if (!message) return nullptr;
  return message_from_codec(*message);
}

// Creates a new queue that receives what is published from now on; earlier messages are not
// replayed.
SubscriptionQueue PubSubTopicABC::get_subscription() {
  require_main_process(SUBSCRIPTION_OUTSIDE_MAIN);
  auto queue =
      std::make_shared<runtime::TopicSubscriptionQueue>(runtime::TopicSubscriptionQueue::create(
          SUBSCRIPTION_MAX_MESSAGES, SUBSCRIPTION_CAPACITY_BYTES, SUBSCRIPTION_FIRST_ROOM_BYTES));
  // The topic keeps its own handle to the same queue, which publish writes to and
  // subscriptions_dto passes on to workers.
  subscriptions_.push_back(queue);
  return queue;
}

// Returns false when at least one subscriber missed the message. The wait for room applies to each
// queue in turn, so with two full queues and 0.5 s the call can take about 1 s.
bool PubSubTopicABC::publish(const TopicMessageABC& message, double room_wait_s) {
  // Catches a message sent on the wrong topic here, before it reaches a subscriber that expects
  // another type.
  if (message.type_name() != message_type_) {
    throw TypeError(fmt::format("Expected {} but got {}", message_type_, message.type_name()));
  }
  if (subscriptions_.empty()) {
    camera_group_pubsub_logger.warning(
        "Publishing message of type {} with no subscribers, message will be lost", message_type_);
    // Counts as delivered, so a caller that retries on false does not repeat a message nobody
    // listens for.
    return true;
  }
  camera_group_pubsub_logger.trace("Publishing message of type {} to {} subscribers", message_type_,
                                   subscriptions_.size());
  // Encoded once for all subscribers into a buffer that the topic reuses between calls, so a topic
  // object must be used for publishing by one thread at a time.
  runtime::encode_message(message.to_message(), encoded_);
  bool delivered = true;
  for (const auto& queue : subscriptions_) {
    const bool put =
        room_wait_s > 0 ? queue->put(encoded_, room_wait_s) : queue->put_nowait(encoded_);
    if (!put) {
      camera_group_pubsub_logger.error("Subscriber queue of {} is full: a {} was dropped",
                                       topic_class_, message_type_);
      // The loop goes on, so a full queue does not keep the message from the remaining
      // subscribers.
      delivered = false;
    }
  }
  return delivered;
}

// Sends the frames that are still outstanding, piece by piece. The hand-over remembers how far it
// got, so the caller can call again with the same object after a false result.
bool publish_recording_finished(PubSubTopicManager& pubsub, RecordingHandOver& hand_over,
                                double room_wait_s) {
  auto& topic = pubsub.topic(TopicTypes::RECORDING_FINISHED);
  const std::span<const FrameMetadata> frames = hand_over.frame_metadatas;
  if (frames.empty()) {
    // The message's own check names the problem.
    RecordingFinishedMessage(hand_over.recording_info, {});
  }
  while (!hand_over.done()) {
    const std::size_t start = hand_over.frames_sent;
    // With a piece size of 1000, for example, 2500 frames go out as 0-999, 1000-1999 and
    // 2000-2499. The last piece is cut to the 500 frames left, and it alone gets final_piece,
    // since 2000 + 500 reaches the total.
    const auto piece =
        frames.subspan(start, std::min(RECORDING_FINISHED_PIECE_FRAMES, frames.size() - start));
    const bool final_piece = start + piece.size() == frames.size();
    RecordingFinishedMessage message(hand_over.recording_info, {piece.begin(), piece.end()},
                                     final_piece);
    // Leaves before frames_sent moves on, so the next call starts with this same piece and no
    // frames are skipped.
    if (!topic.publish(message, room_wait_s)) return false;
    hand_over.frames_sent += piece.size();
  }
  return true;
}

bool publish_recording_finished(PubSubTopicManager& pubsub, const RecordingInfo& recording_info,
                                std::span<const FrameMetadata> frame_metadatas,
                                double room_wait_s) {
  // The progress lives in this local copy and is lost on return, so calling this overload again
  // after a false result starts from the first frame. Callers that want to resume use the overload
  // above.
  RecordingHandOver hand_over{recording_info, {frame_metadatas.begin(), frame_metadatas.end()}};
  return publish_recording_finished(pubsub, hand_over, room_wait_s);
}

void PubSubTopicABC::close() {
  camera_group_pubsub_logger.debug("Closing PubSubTopicABC {} with {} subscriptions", topic_class_,
                                   subscriptions_.size());
  // Our queues hold nothing back at process exit, so closing is dropping the handles (the
  // creating process's last handle removes the block's name).
  runtime::wait_100ms();
  // From here on publish finds no subscribers: it logs a warning and returns true.
  subscriptions_.clear();
  camera_group_pubsub_logger.debug("Closed PubSubTopicABC {}", topic_class_);
}

nlohmann::ordered_json PubSubTopicABC::subscriptions_dto() const {
  auto list = nlohmann::ordered_json::array();
  for (const auto& queue : subscriptions_) list.push_back(queue->to_dto());
  return list;
}

// Replaces the current list with queues opened from their DTOs. It does not go through
// get_subscription, which creates new queues and throws outside the main process.
void PubSubTopicABC::attach_subscriptions(const nlohmann::ordered_json& dto) {
  subscriptions_.clear();
  for (const auto& item : dto) {
    subscriptions_.push_back(std::make_shared<runtime::TopicSubscriptionQueue>(
        runtime::TopicSubscriptionQueue::attach(item.get<runtime::InterprocessQueueDTO>())));
  }
}

// The log queue is made in the main process; in a worker publication_ keeps its default value.
LogsTopic::LogsTopic() : PubSubTopicABC(TopicTypes::LOGS, "LogsTopic", "LogRecordModel") {
  if (runtime::is_main_process()) publication_ = runtime::create_websocket_log_queue();
}

// The last argument must equal the type_name() of the message class, because publish compares the
// two texts and throws a TypeError when they differ.
std::unique_ptr<PubSubTopicABC> make_topic(TopicTypes type) {
  switch (type) {
    case TopicTypes::UPDATE_CAMERA_SETTINGS:
      return std::make_unique<PubSubTopicABC>(type, "UpdateCamerasSettingsTopic",
                                              "UpdateCamerasSettingsMessage");
    case TopicTypes::EXTRACTED_CONFIG:
      return std::make_unique<PubSubTopicABC>(type, "DeviceExtractedConfigTopic",
                                              "DeviceExtractedConfigMessage");
    case TopicTypes::SHM_UPDATES:
      return std::make_unique<PubSubTopicABC>(type, "SetShmTopic", "SetShmMessage");
    case TopicTypes::RECORDING_INFO:
      return std::make_unique<PubSubTopicABC>(type, "RecordingInfoTopic", "RecordingInfoMessage");
    case TopicTypes::RECORDING_FINISHED:
      return std::make_unique<PubSubTopicABC>(type, "RecordingFinishedTopic",
                                              "RecordingFinishedMessage");
    case TopicTypes::LOGS: return std::make_unique<LogsTopic>();
  }
  throw ValueError("Unknown topic type");
}

// Runs in workers as well, where the topics start without subscriptions until from_dto attaches
// them.
PubSubTopicManager::PubSubTopicManager() {
  for (TopicTypes type : ALL_TOPIC_TYPES) topics.emplace(type, make_topic(type));
}

// Throws a KeyError after close(), which removes the topics. The returned reference ends with the
// topic, so it must not be kept beyond that.
PubSubTopicABC& PubSubTopicManager::topic(TopicTypes topic_type) {
  auto it = topics.find(topic_type);
  if (it == topics.end()) throw KeyError(fmt::format("'{}'", topic_type_name(topic_type)));
  return *it->second;
}

// Differs from topic() in that a missing topic gives a ValueError, and a call from a worker is
// refused before the lookup.
SubscriptionQueue PubSubTopicManager::get_subscription(TopicTypes topic_type) {
  require_main_process(SUBSCRIPTION_OUTSIDE_MAIN);
  auto it = topics.find(topic_type);
  if (it == topics.end()) {
    throw ValueError(fmt::format("Unknown topic type: {}", topic_type_name(topic_type)));
  }
  auto queue = it->second->get_subscription();
  camera_group_pubsub_logger.trace("Subscribed to topic {} with {} subscriptions",
                                   topic_type_name(topic_type), it->second->subscriptions().size());
  return queue;
}

void PubSubTopicManager::close() {
  camera_group_pubsub_logger.debug("Closing PubSubTopicManager...");
  // Each topic waits about 100 ms while closing, so six topics take about 0.6 s. A second close
  // finds no topics and returns without waiting.
  for (auto& [type, topic] : topics) topic->close();
  topics.clear();
  camera_group_pubsub_logger.debug("PubSubTopicManager closed.");
}

// Topics without subscribers are written as empty arrays. The result is a snapshot: a subscription
// made later does not reach a worker that was given this DTO.
nlohmann::ordered_json PubSubTopicManager::to_dto() const {
  auto dto = nlohmann::ordered_json::object();
  for (const auto& [type, topic] : topics) {
    dto[std::string(topic_type_name(type))] = topic->subscriptions_dto();
  }
  return dto;
}

std::shared_ptr<PubSubTopicManager> PubSubTopicManager::from_dto(const nlohmann::ordered_json& dto) {
  auto manager = std::make_shared<PubSubTopicManager>();
  for (auto& [type, topic] : manager->topics) {
    // A topic absent from the DTO keeps its empty list, so publishing on it in the worker reports
    // no subscribers.
    if (auto it = dto.find(std::string(topic_type_name(type))); it != dto.end()) {
      topic->attach_subscriptions(*it);
    }
  }
  return manager;
}

// Makes the new manager the one registered under this id. An earlier manager with the same id is
// closed first; code that still holds it keeps a valid object, but one without topics.
std::shared_ptr<PubSubTopicManager> create_camera_group_pubsub_manager(
    const runtime::CameraGroupIdString& group_id) {
  require_main_process("PubSubManager can only be created in the main process.");
  // Held through the close of an earlier manager, so no other thread can look up the id while its
  // old manager is being taken apart.
  std::lock_guard lock(registry_mutex());
  if (auto it = registry().find(group_id); it != registry().end()) {
    camera_group_pubsub_logger.debug("Creating PubSubManager for group {}", group_id);
    it->second->close();
  }
  auto manager = std::make_shared<PubSubTopicManager>();
  registry()[group_id] = manager;
  return manager;
}

void forget_camera_group_pubsub_manager(const runtime::CameraGroupIdString& group_id) {
  std::lock_guard lock(registry_mutex());
  // Drops the registry's handle without closing the manager, which lives on while others hold it.
  // An unknown id changes nothing.
  registry().erase(group_id);
}

// Gives null for an unknown id. The returned handle keeps the manager alive even if it is
// forgotten right afterwards.
std::shared_ptr<PubSubTopicManager> registered_pubsub_manager(
    const runtime::CameraGroupIdString& group_id) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(group_id);
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace quiltra::camera::pubsub
