#pragma once
// The lockstep gate of a camera group, its recording window (two frame numbers) and the pause and
// close handshakes with the capture workers, all over the cameras' shared statuses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "camera/camera_group/camera_status.h"
#include "camera/types/keyed_list.h"
#include "runtime/types/ids.h"

namespace quiltra::camera {

using CameraStatuses = KeyedList<CameraStatus>;

// Whether the capture worker of a camera still runs. The handshakes count a camera whose worker
// has ended as having answered, so a crashed worker never holds the main process.
using CameraAliveCheck = std::function<bool(const runtime::CameraIdString& camera_id)>;

// Limits of the handshake waits; on reaching one the wait logs an error and answers false.
inline constexpr double PAUSE_WAIT_LIMIT_SECONDS = 10.0;
inline constexpr double CLOSE_WAIT_LIMIT_SECONDS = 60.0;

class CameraOrchestrator {
 public:
  CameraOrchestrator() = default;
  // Both recording frame numbers -1.
  static CameraOrchestrator from_statuses(CameraStatuses camera_statuses);
  static CameraOrchestrator attach(const nlohmann::ordered_json& dto);
  nlohmann::ordered_json to_dto() const;

  CameraStatuses camera_statuses;
  runtime::SharedValue<std::int64_t> first_recording_frame_number;
  runtime::SharedValue<std::int64_t> last_recording_frame_number;

  std::vector<runtime::CameraIdString> camera_ids() const;
  // KeyError for a camera not in the group.
  const CameraStatus& status(const runtime::CameraIdString& camera_id) const;

  bool all_ready() const;
  bool all_cameras_recording() const;
  bool all_cameras_paused() const;
  bool any_cameras_paused() const;
  bool any_cameras_alive() const;
  // Some camera could not open its video for the announced take.
  bool any_recording_failed() const;
  std::map<runtime::CameraIdString, std::int64_t> camera_frame_counts() const;

  // The lockstep gate: every camera ready and this camera's frame count not above any other's.
  // ValueError "Camera ID {camera_id} not found in orchestrator: ..." for an unknown camera.
  bool should_grab_by_id(const runtime::CameraIdString& camera_id) const;
  // Sleeps until the gate may have opened for this camera (another camera published a frame
  // count), at most `timeout`; returns at once when it is open. Flags are not waited on: the
  // timeout bounds how late a pause or close is seen.
  void wait_for_turn(const runtime::CameraIdString& camera_id,
                     std::chrono::nanoseconds timeout) const;
  // (should_record_frame, should_finish_recording) for a frame number.
  std::pair<bool, bool> should_record_frame_number(std::int64_t frame_number) const;

  // Handshakes; each answers true once every camera answered (or its worker has ended) and false
  // when the wait limit was reached.
  bool pause(bool await_paused = true, const CameraAliveCheck& is_alive = {},
             double wait_limit_seconds = PAUSE_WAIT_LIMIT_SECONDS) const;
  bool unpause(bool await_unpaused = true, const CameraAliveCheck& is_alive = {},
               double wait_limit_seconds = PAUSE_WAIT_LIMIT_SECONDS) const;
  bool close(const CameraAliveCheck& is_alive = {},
             double wait_limit_seconds = CLOSE_WAIT_LIMIT_SECONDS) const;
};

}  // namespace quiltra::camera
