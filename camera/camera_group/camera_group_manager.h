#pragma once
// The single owner of every camera group of the server process: creates or updates groups from
// the front end's settings, records on all groups, hands out the newest images and reports the
// groups' state. Every member runs on the server's event loop thread; the operations that change
// groups or their state run one at a time (a later one waits for the running one to end).

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "camera/camera_group/async_lock.h"
#include "camera/camera_group/camera_group.h"
#include "runtime/ipc/web_app_state.h"

namespace quiltra::camera {

class CameraGroupManager {
 public:
  CameraGroupManager(runtime::SharedFlag global_kill_flag,
                     std::shared_ptr<runtime::WorkerRegistry> worker_registry);
  // Removes the frame rings of the groups still registered.
  ~CameraGroupManager();
  CameraGroupManager(const CameraGroupManager&) = delete;
  CameraGroupManager& operator=(const CameraGroupManager&) = delete;

  runtime::SharedFlag global_kill_flag;
  std::shared_ptr<runtime::WorkerRegistry> worker_registry;
  bool closing = false;  // true exactly while close_all_camera_groups runs
  KeyedList<std::shared_ptr<CameraGroup>> camera_groups;  // group id -> group, creation order

  // Creates, registers and starts a group; a group that fails to start is closed, removed and
  // its failure raised. ValueError for settings that fail their check or name no camera. Not
  // serialised with the other operations: callers go through create_or_update_camera_group.
  boost::asio::awaitable<std::shared_ptr<CameraGroup>> create_and_start_camera_group(
      CameraConfigs camera_configs);
  // Requested cameras that belong to no group: a new group with all requested settings. Cameras
  // of exactly one group: that group's cameras among them are updated, the others are not used.
  // Cameras of two or more groups: NotImplementedError "Cannot update multiple camera groups at
  // once (yet).".
  boost::asio::awaitable<std::shared_ptr<CameraGroup>> create_or_update_camera_group(
      CameraConfigs camera_configs);
  // ValueError "Camera group with ID {camera_group_id} does not exist.".
  std::shared_ptr<CameraGroup> get_camera_group(
      const runtime::CameraGroupIdString& camera_group_id) const;
  boost::asio::awaitable<void> close_all_camera_groups();

  // Every group records into the same recording folder. With more than one group, each group's
  // take-level files carry its id (RecordingInfo::with_group_file_tag) and only the first group
  // records the microphone, so no group overwrites another's files. Refused before any camera is
  // told: ValueError with no group, while a group records or once the server ends,
  // FileExistsError naming the take's folder when it already holds files of an earlier take.
  boost::asio::awaitable<void> start_recording_all_groups(RecordingInfo recording_info);
  // One result per group that was recording (started and not stopped, whether or not its cameras
  // have opened their videos yet), in group order; empty when none was. Every recording group is
  // stopped even when one fails; the first failure is raised afterwards.
  boost::asio::awaitable<std::vector<RecordingResult>> stop_recording_all_groups();
  // An orderly end of the server: a take in progress is stopped and finalised as a stop request
  // does (logged), and no take starts after it. Never fails: a failure is logged.
  boost::asio::awaitable<void> finish_recordings_before_exit();

  // Group id -> the group's newest image message when the reader has not taken that frame yet
  // (`taken`: the reader's last frame of each group); other groups are left out; empty while
  // closing.
  KeyedList<FrontendImageMessage> get_latest_frontend_payloads(
      const LastFrameNumbers& taken, const DisplayImageSizes& display_image_sizes = {});
  boost::asio::awaitable<void> pause_unpause_all_groups(bool await_state_change = true);
  // {"camera_groups": {group id: group state, ...}}.
  nlohmann::ordered_json to_state_dict() const;

  // Removes every registered group's frame rings without ending anything; never fails. The
  // server calls it (through unlink_camera_group_shared_memory) when it ends, after its workers
  // have ended, so rings never outlive it even without a close request. (A capture worker still
  // writing into a removed ring stops the system.)
  void unlink_shared_memory() noexcept;

 private:
  AsyncLock operations_;  // held by every operation that changes groups or their state
  bool server_ending_ = false;  // set by finish_recordings_before_exit
};

// FileExistsError naming the take's folder when it already holds a file a take writes or reads as
// its video: a video, a timestamp table, the videos folder's README, the take's information file
// or audio. Other files (a user's notes) stay and do not stop a take.
void refuse_existing_take(const RecordingInfo& recording_info);

// The process's one manager, built on the first call from the state's global_kill_flag and
// worker_registry; every later call returns the same object.
CameraGroupManager& get_or_create_camera_group_manager(const runtime::WebAppState& app_state);
// unlink_shared_memory of the process's manager, when one was built; never fails.
void unlink_camera_group_shared_memory() noexcept;
// At the server's end, once every worker has ended (groups are not closed one by one then):
// finalises the takes still waiting for their frame metadata, as a close would.
void finish_late_takes_at_exit() noexcept;

}  // namespace quiltra::camera
