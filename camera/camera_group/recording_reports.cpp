/*
 * Assembles the frame metadata of one take, camera by camera, from pieces that may arrive
 * interleaved. take_available drains the queue into add, which also accepts a piece obtained
 * elsewhere; both routes fill the same per-camera lists and the list of finished cameras. missing
 * compares the two, so the take is complete once each camera of the group has delivered its final
 * piece.
 */
#include "camera/camera_group/recording_reports.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {
namespace {

auto& recording_reports_logger = runtime::get_logger("camera.core.camera_group.recording_reports");

}  // namespace

RecordingReports::RecordingReports(const std::vector<runtime::CameraIdString>& camera_ids,
                                   RecordingInfo expected)
    : expected_(std::move(expected)) {
  // These empty entries define the group: add ignores ids without one, and missing can name a
  // camera that never reported.
  for (const auto& camera_id : camera_ids) frame_metadatas_.try_emplace(camera_id);
}

std::vector<runtime::CameraIdString> RecordingReports::missing() const {
  std::vector<runtime::CameraIdString> ids;
  for (const auto& [camera_id, metadatas] : frame_metadatas_) {
    if (std::find(finished_.begin(), finished_.end(), camera_id) == finished_.end()) {
      ids.push_back(camera_id);
    }
  }
  return ids;
}

std::size_t RecordingReports::take_available(runtime::TopicSubscriptionQueue& queue) {
  std::size_t taken = 0;
  // A throw here or in add ends the drain early; pieces already added stay, and later messages are
  // not polled.
  while (auto message = pubsub::poll_message(queue)) {
    ++taken;
    auto* piece = dynamic_cast<pubsub::RecordingFinishedMessage*>(message.get());
    if (!piece) {
      throw RuntimeError(fmt::format("Received unexpected message type: {}", message->type_name()));
    }
    add(*piece);
  }
  return taken;
}

void RecordingReports::add(pubsub::RecordingFinishedMessage& piece) {
  const auto& camera_id = piece.camera_id();
  // Tested first, so a late piece of another take is dropped even if its camera has already
  // finished, rather than raising an error.
  if (!(piece.recording_info() == expected_)) {
    recording_reports_logger.warning(
        "Dropping a recording finished message of camera {} for recording '{}', not "
        "the recording being stopped ('{}')",
        camera_id, piece.recording_info().recording_name(), expected_.recording_name());
    return;
  }
  auto entry = frame_metadatas_.find(camera_id);
  if (entry == frame_metadatas_.end()) {
    recording_reports_logger.warning(
        "Ignoring a recording finished message of camera {}, not in the group", camera_id);
    return;
  }
  if (std::find(finished_.begin(), finished_.end(), camera_id) != finished_.end()) {
    throw RuntimeError(
        fmt::format("Received multiple recording finished messages for camera {}.", camera_id));
  }
  auto& frames = entry->second;
  auto& incoming = piece.frame_metadatas();
  // Only the seam is checked: after frames up to 1001 the next piece must start at 1002, and 1003
  // throws before anything is inserted. A camera's first piece may start at any number.
  if (!frames.empty() && incoming.front().frame_number != frames.back().frame_number + 1) {
    throw ValueError("Frame numbers in frame_metadatas must be sequential.");
  }
  frames.insert(frames.end(), incoming.begin(), incoming.end());
  if (!description_) description_ = piece.recording_info();
  if (piece.final_piece()) {
    recording_reports_logger.debug("Received recording finished message for camera {}.", camera_id);
    finished_.push_back(camera_id);
  }
}

}  // namespace quiltra::camera
