/*
 * Holds the camera groups in a list keyed by group id and runs the server's requests over them as
 * coroutines. The operations that create, update, record, pause or close take one async lock and
 * then visit the groups in list order, awaiting one group before the next. Image and state reads
 * take no lock, so they can run while such an operation is suspended; the closing flag keeps image
 * reads away from groups that are being closed. At shutdown, recordings are finished first, then
 * the workers end, and after that late takes are finalised and the shared memory is removed. The
 * free functions at the end reach the process's one manager and do nothing when none was built.
 */
#include "camera/camera_group/camera_group_manager.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>

#include "camera/recorders/recording_finalizer.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::camera {
namespace {

namespace asio = boost::asio;
auto& camera_group_manager_logger =
    runtime::get_logger("camera.core.camera_group.camera_group_manager");

// Builds a second list without the given id and swaps it in, so the other groups keep their order.
// An unknown id leaves the same groups in place.
void remove_group(KeyedList<std::shared_ptr<CameraGroup>>& groups,
                  const runtime::CameraGroupIdString& group_id) {
  KeyedList<std::shared_ptr<CameraGroup>> kept;
  for (auto& [id, group] : groups) {
    if (id != group_id) kept.try_emplace(id, std::move(group));
  }
  groups = std::move(kept);
}

// The static pointer starts out null and is returned by reference, so
// get_or_create_camera_group_manager can fill it while the exit functions can test whether a
// manager exists without building one.
std::unique_ptr<CameraGroupManager>& process_manager() {
  static std::unique_ptr<CameraGroupManager> manager;
  return manager;
}

}  // namespace

CameraGroupManager::CameraGroupManager(runtime::SharedFlag kill_flag,
                                       std::shared_ptr<runtime::WorkerRegistry> registry)
    : global_kill_flag(std::move(kill_flag)), worker_registry(std::move(registry)) {}

// A destructor cannot await the groups' close coroutines, so it removes just the shared memory.
CameraGroupManager::~CameraGroupManager() { unlink_shared_memory(); }

// Takes no lock itself: create_or_update_camera_group already holds it when it calls this and
// keeps it until the start or the tear-down has ended.
asio::awaitable<std::shared_ptr<CameraGroup>> CameraGroupManager::create_and_start_camera_group(
    CameraConfigs camera_configs) {
  auto group = CameraGroup::create(camera_configs, worker_registry->heartbeat_timestamp(),
                                   global_kill_flag, *worker_registry);
  const auto group_id = group->id();
  // Registered before the start is awaited, so unlink_shared_memory also reaches a group whose
  // start is still suspended.
  camera_groups.try_emplace(group_id, group);
  std::exception_ptr failure;
  try {
    co_await group->start();
  } catch (...) {
    // C++ forbids co_await inside a catch block, so the failure is stored here and the tear-down
    // is awaited after the handler has ended.
    failure = std::current_exception();
  }
  if (failure) {
    camera_group_manager_logger.error("Camera group {} failed to start, tearing it down", group_id);
    // An error from closing is logged and goes no further, so the caller receives the reason the
    // start failed and not a follow-up error.
    try {
      co_await group->close();
    } catch (const std::exception& error) {
      camera_group_manager_logger.error("Error closing failed camera group {}: {}", group_id,
                                        error.what());
    }
    remove_group(camera_groups, group_id);
    std::rethrow_exception(failure);
  }
  camera_group_manager_logger.info("Creating camera group with ID: {} and cameras: {}", group_id,
                                   runtime::py_repr(group->camera_ids()));
  co_return group;
}

// Sorts the requested cameras by the group that already has them and picks the action from the
// number of groups found. With group A holding cameras 0 and 1 and group B holding 2: a request
// for 5 creates a group, a request for 0 and 5 updates camera 0 in A, and a request for 0 and 2 is
// refused.
asio::awaitable<std::shared_ptr<CameraGroup>> CameraGroupManager::create_or_update_camera_group(
    CameraConfigs camera_configs) {
  if (camera_configs.empty()) {
    throw ValueError("No camera settings were given - a camera group needs at least one camera.");
  }
  // The checks come before the lock, so an invalid request fails at once and does not wait for a
  // running operation.
  validate_camera_configs(camera_configs);
  validate_requested_camera_configs(camera_configs);
  // Held until this coroutine ends, which covers both the lookup and the create or update that
  // follows. Otherwise two requests for the same new camera could both find no group and both
  // create one.
  const auto held = co_await operations_.acquire();
  // Requested settings sorted by the group their camera belongs to, in group order.
  KeyedList<CameraConfigs> configs_by_group;
  for (const auto& [group_id, group] : camera_groups) {
    CameraConfigs own;
    for (const auto& [camera_id, config] : camera_configs) {
      if (group->configs.contains(camera_id)) own.try_emplace(camera_id, config);
    }
    // Groups without a requested camera are left out, so the size of this list is the number of
    // groups the request touches.
    if (!own.empty()) configs_by_group.try_emplace(group_id, std::move(own));
  }
  if (configs_by_group.empty()) {
    co_return co_await create_and_start_camera_group(std::move(camera_configs));
  }
  if (configs_by_group.size() > 1) {
    throw NotImplementedError("Cannot update multiple camera groups at once (yet).");
  }
  auto& [group_id, own_configs] = *configs_by_group.begin();
  // Copies the handle, so the group stays alive while its update is suspended.
  auto group = camera_groups.at(group_id);
  co_await group->update_camera_settings(own_configs);
  co_return group;
}

std::shared_ptr<CameraGroup> CameraGroupManager::get_camera_group(
    const runtime::CameraGroupIdString& camera_group_id) const {
  auto found = camera_groups.find(camera_group_id);
  if (found == camera_groups.end()) {
    throw ValueError(fmt::format("Camera group with ID {} does not exist.", camera_group_id));
  }
  return found->second;
}

asio::awaitable<void> CameraGroupManager::close_all_camera_groups() {
  const auto held = co_await operations_.acquire();
  // Set before the first await, because get_latest_frontend_payloads takes no lock and could
  // otherwise ask a half-closed group for an image.
  closing = true;
  if (camera_groups.empty()) {
    camera_group_manager_logger.warning("No camera groups to close.");
    closing = false;
    co_return;
  }
  std::exception_ptr failure;
  try {
    const auto groups = camera_groups;  // the handles, kept while each group closes
    for (const auto& [group_id, group] : groups) co_await group->close();
  } catch (...) {
    // A failed close ends the loop. The list is not cleared in that case, so the groups stay
    // registered.
    failure = std::current_exception();
  }
  // Reset before the rethrow, so images are handed out again after a failure as well as after a
  // success.
  closing = false;
  if (failure) std::rethrow_exception(failure);
  // Logged before the clear, which empties the list of ids.
  camera_group_manager_logger.success("Successfully closed all camera groups ids - {}",
                                      runtime::py_repr(camera_groups.keys()));
  camera_groups.clear();
}

namespace {

// Whether a take named `recording_name` would write `file` (relative to its folder) or read it as
// one of its videos.
bool belongs_to_a_take(const std::filesystem::path& file, const std::string& recording_name) {
  if (has_video_extension(file)) return true;
  // A prefix test on the relative folder path, so files in folders nested below the timestamps
  // folder match too. A file directly in the recording folder has an empty parent path and does
  // not match here.
  if (file.parent_path().string().starts_with(TIMESTAMPS_FOLDER_NAME)) return true;
  const std::string name = file.filename().string();
  if (name == SYNCHRONIZED_VIDEOS_FOLDER_README_FILENAME) return true;
  // "<name>_info.json", "<name>.group-<id>_info.json", "<name>.audio.wav", ...
  for (const char* take_file : {"_info", ".group-", ".audio"}) {
    // The suffix is part of the comparison: for a take named "walk", "walk_info.json" matches,
    // while "walk_notes.txt" and "walk2_info.json" do not.
    if (name.starts_with(recording_name + take_file)) return true;
  }
  return false;
}

}  // namespace

// Walks the take's folder with all its subfolders and throws at the first file that belongs to a
// take.
void refuse_existing_take(const RecordingInfo& recording_info) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::path(recording_info.recording_directory()) / recording_info.recording_name();
  std::error_code error;
  // The error-code overloads do not throw: for a folder that does not exist yet the loop body
  // never runs and the name is accepted.
  for (auto entry = fs::recursive_directory_iterator(folder, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    // Folders do not count by themselves, so empty ones do not block a name; the files inside them
    // are still visited.
    if (entry->is_directory(error)) continue;
    if (!belongs_to_a_take(fs::relative(entry->path(), folder), recording_info.recording_name()))
      continue;
    throw FileExistsError(fmt::format(
        "Recording folder {} already holds an earlier take ({}) - choose another recording name",
        folder.string(), fs::relative(entry->path(), folder).string()));
  }
}

// GCC 12 matches the coroutine frame's operator delete against the operator new inlined from
// Asio's frame allocator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> CameraGroupManager::start_recording_all_groups(RecordingInfo recording_info) {
  const auto held = co_await operations_.acquire();
  // Tested after the lock is obtained, so a start that was waiting when the shutdown began is
  // refused as well.
  if (server_ending_) throw ValueError("The server is shutting down - no recording starts now.");
  if (camera_groups.empty()) {
    throw ValueError("No camera group to record with - create one (group apply) first.");
  }
  // Every group is checked before the first one is started, so this refusal leaves no group
  // recording on its own.
  for (const auto& [group_id, group] : camera_groups) {
    if (group->is_recording()) {
      throw ValueError(fmt::format(
          "Camera group {} is already recording - stop that recording before starting another.",
          group_id));
    }
  }
  refuse_existing_take(recording_info);
  const bool several = camera_groups.size() > 1;
  bool first = true;
  for (const auto& [group_id, group] : camera_groups) {
    RecordingInfo group_info = recording_info;
    if (several) {
      // One microphone track per take, recorded by the first group.
      if (!first && recording_info.mic_device_index() >= 0) {
        // Rebuilds the info with the same name, folder, UUID and start time but microphone index
        // -1, which means no microphone. With two groups and index 2, the first group gets 2 and
        // the second gets -1.
        group_info = RecordingInfo::create(
            recording_info.recording_name(), recording_info.recording_directory(),
            recording_info.recording_uuid(), -1, recording_info.recording_start_timestamp());
      }
      // Applied with two or more groups, so the files of a single group keep their plain names.
      group_info = group_info.with_group_file_tag(group_id);
    }
    first = false;
    co_await group->start_recording(std::move(group_info));
    camera_group_manager_logger.info("Started recording for camera group ID: {}", group_id);
  }
}
#pragma GCC diagnostic pop

asio::awaitable<std::vector<RecordingResult>> CameraGroupManager::stop_recording_all_groups() {
  const auto held = co_await operations_.acquire();
  std::vector<RecordingResult> results;
  std::exception_ptr failure;
  for (const auto& [group_id, group] : camera_groups) {
    if (!group->is_recording()) continue;
    // The catch sits inside the loop so that one group's failure does not leave the later groups
    // recording.
    try {
      results.push_back(co_await group->stop_recording());
      camera_group_manager_logger.info("Stopped recording for camera group ID: {}", group_id);
    } catch (const std::exception& error) {
      camera_group_manager_logger.error("Stopping the recording of camera group {} failed: {}",
                                        group_id, error.what());
      if (!failure) failure = std::current_exception();
    }
  }
  // After a failure the caller receives the exception alone; the results of the groups that did
  // stop are not returned.
  if (failure) std::rethrow_exception(failure);
  co_return results;
}

asio::awaitable<void> CameraGroupManager::finish_recordings_before_exit() {
  // Set before anything is awaited and even when nothing is recording, so
  // start_recording_all_groups refuses from here on.
  server_ending_ = true;
  bool recording = false;
  for (const auto& [group_id, group] : camera_groups) {
    recording = recording || group->is_recording();
  }
  if (!recording) co_return;
  // Checked before stopping, because an orderly stop needs capture workers that still respond.
  if (runtime::is_set(global_kill_flag)) {
    // A fault already stopped the system: the capture workers are ending without waiting.
    camera_group_manager_logger.error(
        "The system stopped during a recording - it cannot be stopped and finalised");
    co_return;
  }
  camera_group_manager_logger.info(
      "The server is shutting down during a recording - stopping and finalising it first...");
  try {
    for (const auto& result : co_await stop_recording_all_groups()) {
      // A result without stats belongs to a take that is not finalised yet;
      // finish_late_takes_at_exit deals with such takes once the workers have ended.
      if (result.stats) {
        camera_group_manager_logger.success("Recording '{}' stopped and finalised before the end",
                                            result.info.recording_name());
      } else {
        camera_group_manager_logger.warning(
            "Recording '{}' stopped before the end; it is finalised once the cameras have ended",
            result.info.recording_name());
      }
    }
  } catch (const std::exception& error) {
    // Logged and not raised, so the rest of the shutdown goes on.
    camera_group_manager_logger.error("Stopping the recording before the end failed: {}",
                                      error.what());
  }
}

KeyedList<FrontendImageMessage> CameraGroupManager::get_latest_frontend_payloads(
    const LastFrameNumbers& taken, const DisplayImageSizes& display_image_sizes) {
  KeyedList<FrontendImageMessage> payloads;
  if (closing) return payloads;
  for (const auto& [group_id, group] : camera_groups) {
    // The newest frame is new to the reader unless the reader took that very frame (nothing is
    // encoded then); one older than the reader's counts as new: the group began its numbers again.
    const std::int64_t last = last_frame_number_of(taken, group_id);
    // A group may have no valid shared memory yet, so the pointer and its state are tested before
    // the frame number is read. A match skips the group before any image is encoded.
    if (group->shm && group->shm->valid() && group->shm->latest_multiframe_number() == last)
      continue;
    auto payload = group->get_latest_frontend_payload(last, display_image_sizes);
    // Compared again on the payload itself, since the test above does not apply without valid
    // shared memory. The test is for difference, not for greater: a reader at frame 500 still gets
    // frame 3 of a group that restarted.
    if (payload && payload->frame_number != last)
      payloads.try_emplace(group_id, std::move(*payload));
  }
  return payloads;
}

asio::awaitable<void> CameraGroupManager::pause_unpause_all_groups(bool await_state_change) {
  // Waits for a running create, update, recording or close request, so the pause state does not
  // change in the middle of one.
  const auto held = co_await operations_.acquire();
  for (const auto& [group_id, group] : camera_groups) {
    co_await group->pause_unpause(await_state_change);
  }
}

nlohmann::ordered_json CameraGroupManager::to_state_dict() const {
  auto groups = nlohmann::ordered_json::object();
  for (const auto& [group_id, group] : camera_groups) groups[group_id] = group->to_state();
  return {{"camera_groups", std::move(groups)}};
}

// Can run twice in one process: once through unlink_camera_group_shared_memory and again from the
// destructor. The groups stay registered after it.
void CameraGroupManager::unlink_shared_memory() noexcept {
  for (const auto& [group_id, group] : camera_groups) group->unlink_shared_memory();
}

// The state is read on the first call alone; a later call with another state still returns the
// manager built from the first.
CameraGroupManager& get_or_create_camera_group_manager(const runtime::WebAppState& app_state) {
  auto& manager = process_manager();
  if (!manager) {
    manager = std::make_unique<CameraGroupManager>(app_state.global_kill_flag,
                                                   app_state.worker_registry);
  }
  return *manager;
}

void unlink_camera_group_shared_memory() noexcept {
  if (auto& manager = process_manager()) manager->unlink_shared_memory();
}

// Must run after the workers have ended and while the groups are still registered, since it walks
// the manager's list.
void finish_late_takes_at_exit() noexcept {
  if (auto& manager = process_manager()) {
    for (const auto& [group_id, group] : manager->camera_groups) {
      group->finish_late_takes_after_workers();
    }
  }
}

}  // namespace quiltra::camera
