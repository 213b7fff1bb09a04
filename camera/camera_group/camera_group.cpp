/*
 * Drives a set of capture workers as one unit from an event loop, through shared flags, frame
 * numbers and message topics. create makes the queues and the workers, start waits for the
 * devices' settings and then allocates the frame rings, and close takes it all down. A recording
 * is a window of frame numbers that is moved while the cameras are paused; at its end the workers'
 * metadata reports are gathered and written out. A take whose reports or disk space are late stays
 * in late_takes_, to be finished by a background coroutine, a later stop or close.
 */
#include "camera/camera_group/camera_group.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <type_traits>

#include "camera/camera_group/frame_metadata_file.h"
#include "camera/camera_group/recording_reports.h"
#include "camera/recorders/recording_finalizer.h"
#include "camera/recorders/video_retiming.h"
#include "runtime/errors.h"
#include "runtime/ipc/shared_memory_block.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/async_waits.h"
#include "runtime/utilities/off_loop.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::camera {
namespace {

namespace asio = boost::asio;
auto& camera_group_logger = runtime::get_logger("camera.core.camera_group.camera_group");

using runtime::off_loop;

// What the requested cameras reported: the settings each runs with, and why a device refused
// requested settings.
struct ExtractedConfigs {
  CameraConfigs configs;
  // A camera listed here is in configs too, with the settings it reported along with the error.
  std::vector<std::pair<runtime::CameraIdString, std::string>> refusals;
};

// Collects the settings the requested cameras read back from their devices, one message per
// 100 ms pass, until every requested camera has reported or the group stops.
asio::awaitable<ExtractedConfigs> await_extracted_configs(const CameraGroupIPC& ipc,
                                                          const CameraConfigs& requested_configs) {
  // An empty optional marks a camera that has not reported yet. The keys are fixed here, so a
  // report from another camera finds no entry and is ignored.
  KeyedList<std::optional<CameraConfig>> extracted;
  for (const auto& [camera_id, config] : requested_configs) extracted.try_emplace(camera_id);
  ExtractedConfigs result;
  auto missing = [&] {
    std::vector<std::string> ids;
    for (const auto& [camera_id, config] : extracted) {
      if (!config) ids.push_back(camera_id);
    }
    return ids;
  };
  while (!missing().empty() && ipc.should_continue()) {
    if (auto message = pubsub::poll_message(*ipc.extracted_config_subscription)) {
      auto* reported = dynamic_cast<pubsub::DeviceExtractedConfigMessage*>(message.get());
      if (!reported) {
        throw RuntimeError(
            fmt::format("Received unexpected message type: {}", message->type_name()));
      }
      const auto& camera_id = reported->extracted_config.camera_id;
      if (auto entry = extracted.find(camera_id); entry != extracted.end()) {
        // A second report of the same camera replaces the first, so the latest settings win.
        entry->second = reported->extracted_config;
        if (reported->error) result.refusals.emplace_back(camera_id, *reported->error);
      } else {
        camera_group_logger.debug("Ignoring settings reported by camera {}, which was not asked",
                                  camera_id);
      }
    }
    // This wait follows each message, the last one included: with five reports already queued the
    // function takes five passes, about 500 ms.
    co_await runtime::await_100ms();
  }
  // Cameras can be missing here only because the group was told to stop: the loop has no time
  // limit of its own.
  if (const auto ids = missing(); !ids.empty()) {
    throw RuntimeError(fmt::format(
        "Camera(s) {} did not report their settings before the camera group stopped.",
        runtime::py_repr(ids)));
  }
  for (auto& [camera_id, config] : extracted) {
    result.configs.try_emplace(camera_id, std::move(*config));
  }
  // Devices may report other settings than were requested, so the set is checked again before the
  // caller builds on it.
  validate_camera_configs(result.configs);
  co_return result;
}

// The room left for shared memory, in the words of a refused block.
std::string shared_memory_room_left() {
  struct statvfs room {};
  if (::statvfs("/dev/shm", &room) != 0) {
    return fmt::format("the room left there cannot be told ({})", std::strerror(errno));
  }
  // statvfs counts free blocks in units of f_frsize. Widening before the multiplication avoids
  // overflow where the fields are narrower: 256 blocks of 4096 bytes give 1,048,576 bytes, printed
  // as 1.0 MiB.
  const std::uint64_t left = std::uint64_t{room.f_bavail} * room.f_frsize;
  return fmt::format("only {} bytes ({:.1f} MiB) are left there", left, left / 1048576.0);
}

// A failure of the disk a take is written to (no room, mostly) rather than of the take: trying
// again later may succeed.
bool is_disk_failure(const std::exception_ptr& failure) {
  // An exception_ptr does not reveal its type, so the exception is thrown again and sorted by the
  // handlers. Whatever is neither an OSError nor a filesystem_error counts as a failure of the
  // take itself.
  try {
    std::rethrow_exception(failure);
  } catch (const OSError&) {
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string describe_exception(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Measured on the steady clock, so setting the system's time neither shortens nor stretches the
// waits that use it.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const CameraGroupState& state) {
  // Made an object explicitly: a group without cameras is then written as {} and not as null.
  auto cameras = nlohmann::ordered_json::object();
  for (const auto& [camera_id, camera] : state.cameras) cameras[camera_id] = camera;
  json = {{"id", state.id},
          {"configs", camera_configs_to_json(state.configs)},
          {"cameras", std::move(cameras)},
          {"alive", state.alive},
          {"recording_in_progress", state.recording_in_progress},
          {"paused", state.paused}};
}

CameraGroup::CameraGroup(CameraGroupIPC group_ipc, CameraConfigs camera_configs)
    : ipc(std::move(group_ipc)), configs(std::move(camera_configs)) {}

// Covers a group that is dropped without close. After a completed close shm is empty and this does
// nothing.
CameraGroup::~CameraGroup() { unlink_shared_memory(); }

std::shared_ptr<CameraGroup> CameraGroup::create(const CameraConfigs& camera_configs,
                                                 runtime::HeartbeatTimestamp heartbeat_timestamp,
                                                 runtime::SharedFlag global_kill_flag,
                                                 runtime::WorkerRegistry& worker_registry,
                                                 const runtime::WorkerEntry& capture_worker) {
  // Bad settings are the request's fault: they fail it and leave the system running.
  try {
    if (camera_configs.empty()) {
      throw ValueError("No camera settings were given - a camera group needs at least one camera.");
    }
    validate_camera_configs(camera_configs);
    validate_requested_camera_configs(camera_configs);
  } catch (const std::exception& error) {
    camera_group_logger.error("Error creating camera group: {} - {}", exception_kind_name(error),
                              error.what());
    throw;
  }
  // A group that cannot be made (no room for its queues, no worker) fails the request alone and
  // releases what it made; the system stop flag is for faults of a running system.
  std::shared_ptr<CameraGroup> group;
  try {
    group.reset(new CameraGroup(
        CameraGroupIPC::create(global_kill_flag, std::move(heartbeat_timestamp)), camera_configs));
    // The manager is built from the group's own ipc and settings, so the group has to exist first.
    // The workers are not started here; that is left to start().
    group->cameras = CameraManager::create(group->ipc, worker_registry, group->configs,
                                           capture_worker);
    return group;
  } catch (const std::exception& error) {
    camera_group_logger.error("Error creating camera group: {} - {}", exception_kind_name(error),
                              error.what());
    // group is still null when making the queues failed, and then there is no id to forget.
    if (group) pubsub::forget_camera_group_pubsub_manager(group->id());
    throw;
  }
}

std::vector<runtime::CameraIdString> CameraGroup::camera_ids() const { return configs.keys(); }

bool CameraGroup::alive() const {
  // The closing flag is tested first: while it is set, another thread is ending the workers, and
  // they must not be looked at. Unlike the alive field of to_state, this also requires the cameras
  // to be ready.
  if (cameras_closing_ || cameras->camera_workers.empty() || !cameras->all_ready()) return false;
  for (const auto& [camera_id, worker] : cameras->camera_workers) {
    if (!worker.worker->is_alive()) return false;
  }
  return true;
}

// True as soon as one camera is writing. close relies on this, so a recording that only some
// cameras have begun is stopped too.
bool CameraGroup::any_recording_in_progress() const {
  for (const auto& [camera_id, status] : cameras->orchestrator.camera_statuses) {
    if (runtime::is_set(status.recording_in_progress)) return true;
  }
  return false;
}

std::int64_t CameraGroup::lowest_frame_count() const {
  // Without cameras the largest 64-bit number is returned, so a caller that takes this for a real
  // frame number needs at least one camera.
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (const auto& [camera_id, count] : cameras->orchestrator.camera_frame_counts()) {
    lowest = std::min(lowest, count);
  }
  return lowest;
}

std::int64_t CameraGroup::highest_frame_count() const {
  // -1 means that no camera has a frame yet, or that there are none; a recording window computed
  // from it then starts at frame 2.
  std::int64_t highest = -1;
  for (const auto& [camera_id, count] : cameras->orchestrator.camera_frame_counts()) {
    highest = std::max(highest, count);
  }
  return highest;
}

asio::awaitable<bool> CameraGroup::pause_cameras() {
  // The manager's pause runs on the worker thread while the loop goes on. False tells the caller
  // that the cameras did not pause, and the recording window must then stay where it is.
  co_return co_await off_loop(blocking_work_, [this] { return cameras->pause(); });
}

asio::awaitable<bool> CameraGroup::unpause_cameras() {
  co_return co_await off_loop(blocking_work_, [this] { return cameras->unpause(); });
}

asio::awaitable<CameraConfigs> CameraGroup::start() {
  started = true;
  camera_group_logger.info("Starting camera group ID: {} with cameras: {}", id(),
                           runtime::py_repr(camera_ids()));
  // The workers must run before the wait below, as they are the ones that report the settings.
  cameras->start();
  camera_group_logger.debug("Awaiting extracted configs so we can create shared memory...");
  // Refusals are not treated as errors at the start: what the devices report becomes the group's
  // settings, and the rings are laid out from it.
  CameraConfigs extracted = (co_await await_extracted_configs(ipc, configs)).configs;
  // Frame rings of a server that died would otherwise stay until the machine restarts.
  if (const int removed = runtime::remove_stale_shared_memory()) {
    camera_group_logger.debug("Removed {} shared-memory block(s) of servers that no longer run",
                              removed);
  }
  // The rings get their pages now (a gigabyte each), which takes a while: off the event loop.
  std::optional<CameraGroupSharedMemory> rings;
  co_await off_loop(blocking_work_, [&] {
    rings.emplace(
        CameraGroupSharedMemory::create(extracted, ipc.timebase_mapping, /*read_only=*/true));
  });
  // Assigned on the loop once the rings are complete, so code that tests shm does not meet them
  // half made. If anything above throws, shm stays empty, and recordings and setting changes are
  // refused.
  shm = std::move(rings);
  // Sent only now because the message describes rings that must already exist.
  ipc.publish_shm_message(shm->to_dto());
  configs = std::move(extracted);
  co_return configs;
}

asio::awaitable<CameraConfigs> CameraGroup::update_camera_settings(
    CameraConfigs requested_configs) {
  if (!shm || cameras_closing_) {
    throw ValueError(fmt::format(
        "Camera group {} has not finished starting (or is closing) - its settings cannot change "
        "now.",
        id()));
  }
  // All checks come before the publish, so a bad request changes no camera. They work on a copy of
  // the settings, and configs is touched only once the devices have answered.
  validate_requested_camera_configs(requested_configs);
  CameraConfigs updated = configs;
  for (const auto& [camera_id, config] : requested_configs) {
    if (!configs.contains(camera_id)) {
      throw ValueError(
          fmt::format("Camera {} is not in camera group {}: {}", camera_id, id(),
                      runtime::py_repr(camera_ids())));
    }
    updated[camera_id] = config;
  }
  // Checked as the whole group would be, so no camera can take another's device.
  validate_camera_configs(updated);
  // Only the requested cameras are addressed, and the wait below counts only these. Asking for one
  // camera of three does not wait for the other two.
  ipc.pubsub->topic(pubsub::TopicTypes::UPDATE_CAMERA_SETTINGS)
      .publish(pubsub::UpdateCamerasSettingsMessage(requested_configs));
  ExtractedConfigs extracted = co_await await_extracted_configs(ipc, requested_configs);
  // A refusing camera reports the settings it went back to: the group's settings stay true.
  for (auto& [camera_id, config] : extracted.configs) configs[camera_id] = std::move(config);
  // Thrown after configs is updated, and for the whole request: if one of two cameras refuses, the
  // other keeps its new settings although the caller gets an error.
  if (!extracted.refusals.empty()) {
    std::string reasons;
    for (const auto& [camera_id, error] : extracted.refusals) {
      reasons += fmt::format(
          "{}Camera {} refused the requested settings and keeps its former "
          "ones: {}",
          reasons.empty() ? "" : "; ", camera_id, error);
    }
    throw RuntimeError(reasons);
  }
  camera_group_logger.info("Updated camera configs - {}",
                           runtime::py_repr(requested_configs.keys()));
  co_return configs;
}

// Starts a take in a fixed order: reserve recording_info_, pause, start the microphone, set the
// window of frame numbers, publish the take, wait until the cameras have opened their videos, then
// unpause. A failure at one of these steps ends in one place, which stops the sound, clears
// recording_info_, unpauses and throws the error again.
asio::awaitable<void> CameraGroup::start_recording(RecordingInfo recording_info) {
  if (recording_info_) {
    throw ValueError(fmt::format(
        "Camera group {} is already recording '{}' - stop that recording before starting another.",
        id(), recording_info_->recording_name()));
  }
  if (!shm || cameras_closing_) {
    throw ValueError(fmt::format("Camera group {} is not running - start it before recording.", id()));
  }
  recording_info_ = recording_info;  // set before the first wait: a second start is refused
  // co_await is not allowed inside a catch handler, so the error is kept here and the cleanup,
  // which has to wait, runs after the handler.
  std::exception_ptr failure;
  try {
    if (!co_await pause_cameras()) {
      throw RuntimeError(fmt::format(
          "Cameras of camera group {} did not pause - recording not started.", id()));
    }
    camera_group_logger.info("Publishing recording info message...");
    // Read while the cameras are paused. On running cameras the number could be out of date before
    // the window below is set.
    const std::int64_t highest = highest_frame_count();
    // The microphone starts before any camera opens a video: its failure leaves nothing to close.
    if (const int mic = recording_info.mic_device_index(); mic >= 0) {
      // The recorder is given a reference to the backend, which therefore has to be made first and
      // outlive it.
      audio_backend_ = make_audio_input_backend();
      audio_recorder_ = std::make_unique<AudioRecorder>(
          recording_info.audio_file_path(), mic, ipc.timebase_mapping, *audio_backend_);
      audio_recorder_->start();
      camera_group_logger.info("Audio recording started (mic device {})", mic);
    }
    // -1 stands for no end. With a highest count of 120 the first recorded frame is 123, which
    // lies ahead of each camera, so they all begin with the same frame number even if some were a
    // little behind at the pause.
    cameras->orchestrator.last_recording_frame_number.store(-1);
    cameras->orchestrator.first_recording_frame_number.store(highest + 3);
    for (const auto& [camera_id, status] : cameras->orchestrator.camera_statuses) {
      set_value(status.recording_failed, false);  // the workers are paused: nobody else writes
    }
    ipc.pubsub->topic(pubsub::TopicTypes::RECORDING_INFO)
        .publish(pubsub::RecordingInfoMessage(recording_info));
    if (const auto failed = co_await await_recorders(); !failed.empty()) {
      // Withdraws the window before the cameras are unpaused below, so that none starts recording
      // when it reaches the first frame number.
      cameras->orchestrator.first_recording_frame_number.store(-1);
      throw RuntimeError(fmt::format(
          "Camera(s) {} could not open their video for recording '{}' (the server log has the "
          "cause) - recording not started.",
          runtime::py_repr(failed), recording_info.recording_name()));
    }
  } catch (const std::exception& error) {
    camera_group_logger.error("Recording could not start for camera group {}: {} - {}", id(),
                              exception_kind_name(error), error.what());
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // An error while stopping the sound is only logged, so that it neither hides the first
      // failure nor keeps the cameras paused.
      co_await stop_audio_recording();
    } catch (const std::exception& error) {
      camera_group_logger.error("Error stopping audio: {} - {}", exception_kind_name(error),
                                error.what());
    }
    // Cleared so that the next start is not refused as already recording.
    recording_info_.reset();
    co_await unpause_cameras();
    std::rethrow_exception(failure);
  }
  co_await runtime::await_10ms();
  co_await unpause_cameras();
  camera_group_logger.info("Camera group unpaused - Recording successfully started.");
  camera_group_logger.info("Started recording for camera group ID: {} with recording name: {}",
                           id(), recording_info.recording_name());
}

asio::awaitable<std::vector<runtime::CameraIdString>> CameraGroup::await_recorders() {
  // Waits for one of four ends: all cameras record, one has failed, the time is up, or the group
  // stops. The returned list names the cameras to blame and is empty on success.
  const auto& orchestrator = cameras->orchestrator;
  const auto started = std::chrono::steady_clock::now();
  while (!orchestrator.all_cameras_recording() && !orchestrator.any_recording_failed() &&
         seconds_since(started) < RECORDER_OPEN_WAIT_SECONDS && ipc.should_continue()) {
    co_await runtime::await_10ms();
  }
  std::vector<runtime::CameraIdString> failed;
  if (orchestrator.all_cameras_recording()) co_return failed;
  // Read once, before the loop, because the loop sets the same flag. If a camera has refused, only
  // those that refused are named; after a timeout, those that are not recording are. Asking again
  // inside the loop would switch from the second rule to the first after one marked camera.
  const bool refused = orchestrator.any_recording_failed();
  for (const auto& [camera_id, status] : orchestrator.camera_statuses) {
    if (refused ? runtime::is_set(status.recording_failed)
                : !runtime::is_set(status.recording_in_progress)) {
      failed.push_back(camera_id);
      // A camera that has not answered in time is marked: the others stop waiting for it and
      // drop their videos, and so does it once it answers.
      set_value(status.recording_failed, true);
    }
  }
  co_return failed;
}

asio::awaitable<void> CameraGroup::stop_audio_recording(std::optional<PerfCounterSpan> keep) {
  // Without a recorder there is nothing to do, so the cleanup paths can call this without asking
  // whether the take has sound.
  if (!audio_recorder_) co_return;
  // A span cuts the sound to the take, and no span keeps it whole. The wait covers two blocks
  // after the span's end: blocks of 1000 samples at 50,000 samples a second, for instance, would
  // make it 40 ms.
  if (keep) {
    // The block that holds the end reaches the recorder up to a block after it was heard.
    const std::int64_t heard =
        keep->end_ns + 2 * std::int64_t{AUDIO_CHUNK_SIZE} * 1'000'000'000 / AUDIO_SAMPLE_RATE;
    while (perf_counter_ns() < heard) co_await runtime::await_10ms();
  }
  std::exception_ptr failure;
  try {
    co_await off_loop(blocking_work_, [this, keep] { audio_recorder_->stop(keep); });
  } catch (...) {
    failure = std::current_exception();
  }
  // The recorder goes before the backend it refers to. Both go even if stopping failed, and the
  // error is thrown only afterwards, so the next recording starts with neither in place.
  audio_recorder_.reset();
  audio_backend_.reset();
  if (failure) std::rethrow_exception(failure);
}

// Ends a take by setting its last frame number, then lets the cameras run on until they reach it,
// and gathers their reports. recording_info_ stays set all the while, so a new recording is
// refused until this one is dealt with.
asio::awaitable<RecordingResult> CameraGroup::stop_recording() {
  if (!recording_info_) {
    throw ValueError(fmt::format("Camera group {} is not recording.", id()));
  }
  camera_group_logger.debug("Stopping recording for all cameras in orchestrator...");
  if (!co_await pause_cameras()) {
    // The recording window may only move while every camera holds still.
    co_await unpause_cameras();
    // recording_info_ is left in place here: the take goes on and can be stopped again.
    throw RuntimeError(
        fmt::format("Cameras of camera group {} did not pause - recording '{}' not stopped.", id(),
                    recording_info_->recording_name()));
  }
  const std::int64_t highest = highest_frame_count();
  // The first number is withdrawn so that no camera begins anew. With a highest count of 500 the
  // last frame becomes 503, still ahead of each camera, so that all can end on the same frame.
  cameras->orchestrator.first_recording_frame_number.store(-1);
  cameras->orchestrator.last_recording_frame_number.store(highest + 3);
  // The cameras have to run again to reach the last frame; finalize_recording would otherwise wait
  // in vain.
  co_await unpause_cameras();
  std::exception_ptr failure;
  std::optional<RecordingResult> result;
  try {
    result = co_await finalize_recording();
  } catch (...) {
    failure = std::current_exception();
  }
  // Not cleared earlier, because finalize_recording reads it, but cleared before the error goes
  // on, so a failed take does not block the next one.
  recording_info_.reset();
  if (failure) std::rethrow_exception(failure);
  camera_group_logger.info("Stopped recording for camera group ID: {} with recording name: {}",
                           id(), result->info.recording_name());
  co_return std::move(*result);
}

// GCC 12 matches the coroutine frame's operator delete against the operator new inlined from
// Asio's frame allocator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<RecordingResult> CameraGroup::finalize_recording() {
  RecordingReports reports(camera_ids(), *recording_info_);
  // While this coroutine waits, the one for late takes may empty the same queue; through this
  // pointer it finds where this take's pieces belong. reports lives in this coroutine, so the
  // guard below clears the pointer on each way out, exceptions included.
  stopping_reports_ = &reports;
  struct NotStopping {
    RecordingReports*& reports;
    ~NotStopping() { reports = nullptr; }
  } not_stopping{stopping_reports_};
  // The wait is bounded: it runs out once the cameras neither move towards the take's last frame
  // nor send a report for RECORDING_REPORT_WAIT_SECONDS.
  const std::int64_t last_frame = cameras->orchestrator.last_recording_frame_number.load();
  std::int64_t lowest = lowest_frame_count();
  auto progress = std::chrono::steady_clock::now();
  while (ipc.should_continue()) {
    if (take_reports(&reports) > 0) progress = std::chrono::steady_clock::now();
    if (reports.complete()) break;
    // Frames count as progress only until the slowest camera has reached the take's end. The
    // cameras go on capturing after it, and counting those frames would put off the timeout for
    // ever. With last frame 503, a step from 480 to 503 renews the wait, and one from 503 to 504
    // does not.
    if (const auto count = lowest_frame_count(); count > lowest && lowest < last_frame) {
      lowest = count;
      progress = std::chrono::steady_clock::now();
    }
    if (seconds_since(progress) > RECORDING_REPORT_WAIT_SECONDS) break;
    // A camera past the take's end that holds metadata it cannot hand over (this take's, or an
    // earlier one's ahead of it) hands this take over no sooner than there is room.
    if (lowest >= last_frame && std::ranges::all_of(reports.missing(), [this](const auto& camera) {
          return runtime::is_set(cameras->orchestrator.status(camera).hand_over_waiting);
        })) {
      break;
    }
    co_await runtime::await_100ms();
  }
  if (!reports.complete()) {
    const std::vector<runtime::CameraIdString> missing = reports.missing();
    std::string message = fmt::format(
        "Not all cameras finished recording successfully: camera(s) {} did not report the end "
        "of recording '{}'.",
        runtime::py_repr(missing), recording_info_->recording_name());
    // Decides between two outcomes for an incomplete take. One missing camera that waits for room
    // is enough to make the take late and keep it; if none waits, the take fails with the message
    // above.
    std::vector<runtime::CameraIdString> waiting;
    for (const auto& camera_id : missing) {
      if (runtime::is_set(cameras->orchestrator.status(camera_id).hand_over_waiting)) {
        waiting.push_back(camera_id);
      }
    }
    const bool late = !waiting.empty();
    // A late take's sound is cut to its span once its frame times arrive; otherwise the take's
    // end is unknown and the sound is kept whole.
    try {
      // end_stream ends the capture but leaves the recorder in place, because a late take saves
      // its sound from it later.
      if (late && audio_recorder_) {
        co_await off_loop(blocking_work_, [this] { audio_recorder_->end_stream(); });
      } else {
        co_await stop_audio_recording();
      }
    } catch (const std::exception& error) {
      camera_group_logger.error("Error stopping audio: {} - {}", exception_kind_name(error),
                                error.what());
      // After an error the recorder is dropped, and a late take then goes on without sound.
      audio_recorder_.reset();
      audio_backend_.reset();
    }
    // Thrown only after the sound was dealt with, so a failed take still has its audio stopped.
    if (!late) throw RuntimeError(message);
    // Stopped all the same: the answer says when the take is finalised.
    std::string note = fmt::format(
        "Recording '{}' is stopped, but camera(s) {} wait for room in /dev/shm to hand over its "
        "frame metadata: {}. The recording is finalised once there is room (or once the camera "
        "group is closed or the server ends, from what the cameras write beside the take).",
        recording_info_->recording_name(), runtime::py_repr(waiting), shared_memory_room_left());
    camera_group_logger.warning("{}", note);
    // Shared by the returned result and the waiting take: the caller adds actions to it, and
    // settle or close reports the finished recording through it.
    auto finalisation = std::make_shared<LateTakeFinalisation>();
    stopping_reports_ = nullptr;  // its pieces are the late take's from here
    // The take gets its own copies of the recording info and the settings: stop_recording clears
    // the first when this returns, and the second may change before the take is written. Sound
    // backend and recorder move along together.
    late_takes_.push_back(
        LateTake{*recording_info_, std::move(reports), recording_info_->recording_name(),
                 recording_info_->group_file_tag(), configs, std::move(audio_backend_),
                 std::move(audio_recorder_), finalisation});
    // One coroutine serves all late takes, so it is started only if none is running. The flag is
    // set here and not in the coroutine, so a second one cannot be started before the first has
    // run.
    if (!finalizing_late_takes_) {
      finalizing_late_takes_ = true;
      // Two statements: GCC 12 destroys a lambda's captures twice when the lambda is a temporary
      // of an expression that suspends, which would drop the group's last owner early.
      const auto executor = co_await asio::this_coro::executor;
      // The captured owner keeps the group alive for as long as the detached coroutine runs.
      asio::co_spawn(
          executor, [self = shared_from_this()] { return self->finalize_late_takes(); },
          asio::detached);
    }
    co_return RecordingResult{*recording_info_, std::nullopt, std::move(note),
                              std::move(finalisation)};
  }
  stopping_reports_ = nullptr;  // complete: they move on to the finalizer
  // The videos are finalised in any case; a failing microphone is reported afterwards.
  std::exception_ptr audio_failure;
  if (audio_recorder_) {
    try {
      // The sound is cut to the span of the recorded frame times, which have to be read before
      // finalize_reports takes them out of the reports.
      co_await stop_audio_recording(shown_span(take_frame_times_ns(reports.frame_metadatas())));
      camera_group_logger.info("Audio recording stopped.");
    } catch (...) {
      audio_failure = std::current_exception();
    }
  }
  // Takes kept for lack of disk space are tried first, ahead of the new one.
  co_await retry_kept_takes();
  RecordingResult result =
      co_await finalize_reports(reports, recording_info_->group_file_tag(), configs);
  // Reached only if the videos were finalised. If finalising them failed, that error has already
  // left and this one is dropped.
  if (audio_failure) std::rethrow_exception(audio_failure);
  co_return result;
}

// Writes a complete take and returns its statistics. A disk failure turns the take into a kept one
// in late_takes_ and is reported as an OSError; other errors go to the caller unchanged, and
// nothing is kept for them.
asio::awaitable<RecordingResult> CameraGroup::finalize_reports(RecordingReports& reports,
                                                               const std::string& group_file_tag,
                                                               const CameraConfigs& camera_configs) {
  // The description travels without the group's file tag; the take's files keep it.
  auto finalizer =
      RecordingFinalizer::create(reports.description()->with_group_file_tag(group_file_tag),
                                 camera_configs, reports.take_frame_metadatas());
  std::exception_ptr failure;
  try {
    RecordingTimestampsStats stats =
        co_await off_loop(blocking_work_, [&finalizer] { return finalizer.finalize_recording(); });
    co_return RecordingResult{finalizer.recording_info(), std::move(stats), {}, nullptr};
  } catch (...) {
    failure = std::current_exception();
  }
  if (!is_disk_failure(failure)) std::rethrow_exception(failure);
  // Its frame times exist nowhere else: the take is kept, here and in its folder.
  auto& kept = late_takes_.emplace_back(
      LateTake{*recording_info_, std::move(reports), recording_info_->recording_name(),
               group_file_tag, camera_configs, nullptr, nullptr, nullptr, std::move(finalizer)});
  // The flag keeps the other paths away from the take while the worker thread uses it. late_takes_
  // is a std::list, so the reference stays valid during the wait even if other takes are added or
  // removed.
  kept.finalising = true;
  co_await off_loop(blocking_work_, [this, &kept] { keep_frame_metadata(kept); });
  kept.finalising = false;
  std::string cause = describe_exception(failure);
  // The message below puts its own full stop after the cause.
  if (cause.ends_with('.')) cause.pop_back();
  throw OSError(fmt::format(
      "{}. Its frame metadata is kept, and the recording is finalised once there is room (at the "
      "next stop, the camera group's close or the server's end).",
      cause));
}
#pragma GCC diagnostic pop

// Empties the queue and hands each piece to the take it belongs to. Only pieces for the take being
// stopped are counted, because finalize_recording reads the count as that take's progress.
std::size_t CameraGroup::take_reports(RecordingReports* stopping) {
  std::size_t taken = 0;
  // The coroutine for late takes passes null. Falling back to the member keeps it from dropping
  // pieces of a take that is being stopped at the same time.
  if (!stopping) stopping = stopping_reports_;
  while (auto message = pubsub::poll_message(*ipc.recording_finished_subscription)) {
    auto* piece = dynamic_cast<pubsub::RecordingFinishedMessage*>(message.get());
    if (!piece) {
      throw RuntimeError(fmt::format("Received unexpected message type: {}", message->type_name()));
    }
    // Late takes are asked first, as they are older than the one being stopped. A take that has a
    // finalizer already has its reports and expects no more.
    const auto late = std::find_if(late_takes_.begin(), late_takes_.end(), [&](const auto& take) {
      return !take.finalizer && take.reports.expects(*piece);
    });
    if (late != late_takes_.end()) {
      late->reports.add(*piece);
    } else if (stopping) {
      stopping->add(*piece);
      ++taken;
    } else {
      camera_group_logger.warning(
          "Dropping a recording finished message of camera {} for recording '{}': no recording "
          "is being stopped",
          piece->camera_id(), piece->recording_info().recording_name());
    }
  }
  return taken;
}

// GCC 12 matches the coroutine frame's operator delete against the operator new inlined from
// Asio's frame allocator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> CameraGroup::finalize_late_takes() {
  // Finds the oldest take still without its reports written. Takes with a finalizer wait for disk
  // space instead and are left to retry_kept_takes and to close.
  const auto waiting = [this] {
    return std::find_if(late_takes_.begin(), late_takes_.end(),
                        [](const LateTake& take) { return !take.finalizer; });
  };
  // Once the group closes, the takes are its close's to finish (off the loop): not touched here.
  while (ipc.should_continue() && !cameras_closing_ && waiting() != late_takes_.end()) {
    try {
      take_reports(nullptr);
    } catch (const std::exception& error) {
      camera_group_logger.error("Frame metadata of a late recording could not be taken: {} - {}",
                                exception_kind_name(error), error.what());
    }
    // Oldest first: a camera hands its takes over in order.
    const auto take = waiting();
    // take is a real element here: the loop condition has just found one, and take_reports removes
    // none.
    if (take->reports.complete()) {
      // close waits while this is set, and retry_kept_takes passes the take over, so no two
      // threads write it at once.
      take->finalising = true;
      const Written written =
          co_await off_loop(blocking_work_, [this, &take] { return write_late_take(*take); });
      take->finalising = false;
      settle(take, written, true);
      // Goes on without a pause. The loop cannot spin on one take: finished and failed takes are
      // erased, and a kept one has a finalizer, which waiting() skips.
      continue;
    }
    co_await runtime::await_100ms();
  }
  // Lets finalize_recording start a new coroutine for the next late take.
  finalizing_late_takes_ = false;
}

asio::awaitable<void> CameraGroup::retry_kept_takes() {
  for (auto take = late_takes_.begin(); take != late_takes_.end();) {
    // Fetched before settle, which may erase take and so invalidate its iterator.
    const auto next = std::next(take);
    if (take->finalizer && !take->finalising) {
      take->finalising = true;
      const Written written =
          co_await off_loop(blocking_work_, [this, &take] { return write_late_take(*take); });
      take->finalising = false;
      settle(take, written, true);
    }
    take = next;
  }
}
#pragma GCC diagnostic pop

// Takes the outcome of write_late_take to the list: a kept take stays, a finished or failed one is
// removed, and only a finished one is announced. Off the loop the announcement is put into
// finalised_, and close delivers it on the loop. The erase comes last because the announcement
// reads the take's finalizer.
void CameraGroup::settle(std::list<LateTake>::iterator take, Written written, bool on_loop) {
  if (written == Written::KEPT) return;
  if (written == Written::FINALISED && take->finalisation) {
    if (on_loop) {
      take->finalisation->finalised(take->finalizer->recording_info());
    } else {
      finalised_.emplace_back(take->finalisation, take->finalizer->recording_info());
    }
  }
  late_takes_.erase(take);
}

// Called by close on the worker thread once the cameras have ended, so no new pieces will come.
// What is still queued is taken first, then the files left beside the take fill the gaps, and each
// take is written with what has been found. Being noexcept, it must not let an error out.
void CameraGroup::finish_late_takes_after_workers() noexcept {
  if (late_takes_.empty()) return;
  try {
    take_reports(nullptr);  // what the cameras handed over before they ended
  } catch (const std::exception& error) {
    camera_group_logger.error("Frame metadata of the late recordings could not be taken: {} - {}",
                              exception_kind_name(error), error.what());
  }
  for (auto take = late_takes_.begin(); take != late_takes_.end();) {
    const auto next = std::next(take);
    if (take->finalising) {
      take = next;
      continue;
    }
    // A take with a finalizer needs no files read: its reports were complete when the finalizer
    // was made.
    for (const auto& camera_id :
         take->finalizer ? std::vector<runtime::CameraIdString>{} : take->reports.missing()) {
      try {
        const auto path = frame_metadata_file_path(take->recording_info, camera_id);
        auto piece = read_frame_metadata_file(path);
        // Without a file for this camera the take stays incomplete, and write_late_take then saves
        // its sound and gives it up.
        if (!piece) continue;
        // Noted so that write_late_take removes the file once the take is finalised.
        take->metadata_files.push_back(path);
        if (piece->camera_id() == camera_id) take->reports.add(*piece);
      } catch (const std::exception& error) {
        // A refused file stays beside the take: it may be the only copy of the take's timestamps.
        camera_group_logger.error(
            "Frame metadata of camera {} for recording '{}' could not be read, its file is kept: "
            "{} - {}",
            camera_id, take->recording_name, exception_kind_name(error), error.what());
      }
    }
    settle(take, write_late_take(*take), false);
    take = next;
  }
  for (const auto& take : late_takes_) {
    camera_group_logger.error(
        "Recording '{}' is not finalised: its disk still has no room. Its frame metadata stays in "
        "the take ({}).",
        take.recording_name, take.recording_info.full_recording_path());
  }
}

// Tries to finish one take and reports failures through its return value. FINALISED means its
// tables are written, KEPT that the disk failed and a later try may succeed, and FAILED that there
// is nothing left to retry. The caller passes the result to settle.
CameraGroup::Written CameraGroup::write_late_take(LateTake& take) noexcept {
  // Sound errors are logged and do not stop the frame times from being written. The recorder is
  // dropped in either case, so a later try does not save the sound again.
  const auto save_sound = [&take](std::optional<PerfCounterSpan> keep) {
    if (!take.audio_recorder) return;
    try {
      take.audio_recorder->save(keep);
    } catch (const std::exception& error) {
      camera_group_logger.error("Error saving the audio of recording '{}': {} - {}",
                                take.recording_name, exception_kind_name(error), error.what());
    }
    take.audio_recorder.reset();
  };
  if (!take.finalizer && !take.reports.complete()) {
    camera_group_logger.error(
        "Camera group {} ended before the frame metadata of recording '{}' arrived from camera(s) "
        "{}: the take keeps its videos and whole sound without timestamps",
        id(), take.recording_name, runtime::py_repr(take.reports.missing()));
    save_sound(std::nullopt);
    return Written::FAILED;
  }
  // Read before the finalizer may be made below; afterwards a first try would look like a retry in
  // the log.
  const bool waited_for_room = take.finalizer.has_value();
  std::exception_ptr failure;
  try {
    // Done once per take: the finalizer takes over the reports, so a retry uses the existing one
    // and goes straight to writing.
    if (!take.finalizer) {
      save_sound(shown_span(take_frame_times_ns(take.reports.frame_metadatas())));
      take.finalizer = RecordingFinalizer::create(
          take.reports.description()->with_group_file_tag(take.group_file_tag), take.configs,
          take.reports.take_frame_metadatas());
    }
    take.finalizer->finalize_recording();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // Their content is in the take's tables now.
    std::error_code ignored;
    for (const auto& file : take.metadata_files) std::filesystem::remove(file, ignored);
    camera_group_logger.success("Recording '{}' finalised once its {}", take.recording_name,
                                waited_for_room ? "disk had room" : "frame metadata arrived");
    return Written::FINALISED;
  }
  // A failure before the finalizer exists cannot be retried from it, and keep_frame_metadata reads
  // the finalizer, so such a take counts as failed even if the disk was the cause.
  if (take.finalizer && is_disk_failure(failure)) {
    camera_group_logger.error("Recording '{}' waits for room on its disk: {}", take.recording_name,
                              describe_exception(failure));
    keep_frame_metadata(take);
    return Written::KEPT;
  }
  camera_group_logger.error("Finalising recording '{}' failed: {}", take.recording_name,
                            describe_exception(failure));
  return Written::FAILED;
}

// Writes one file for each camera beside the take, as a copy that outlives the server. The take
// must have a finalizer. Cameras whose file is already listed are skipped, so a repeated try
// writes only what is missing.
void CameraGroup::keep_frame_metadata(LateTake& take) noexcept {
  for (const auto& [camera_id, frames] : take.finalizer->frame_metadatas_by_camera()) {
    const auto path = frame_metadata_file_path(take.recording_info, camera_id);
    if (std::ranges::find(take.metadata_files, path) != take.metadata_files.end()) continue;
    // Caught for each camera, so a file that does not fit does not keep a smaller one from being
    // written.
    try {
      write_frame_metadata_file(take.recording_info, frames, camera_id);
      take.metadata_files.push_back(path);
    } catch (const std::exception& error) {
      camera_group_logger.error(
          "The frame metadata of camera {} for recording '{}' is kept by the server alone (the "
          "take has no room for it either): {}",
          camera_id, take.recording_name, error.what());
    }
  }
}

// Runs the action at once if the take is already finalised, and otherwise keeps it for later, so a
// caller need not know which came first.
void LateTakeFinalisation::then(Action action) {
  if (finalised_) {
    action(*finalised_);
  } else {
    actions_.push_back(std::move(action));
  }
}

void LateTakeFinalisation::finalised(const RecordingInfo& info) {
  // Set before the actions run: one that calls then() again is served at once and does not add to
  // a list being walked. The exchange empties the list first, so each action runs a single time.
  finalised_ = info;
  for (auto& action : std::exchange(actions_, {})) action(info);
}

asio::awaitable<void> CameraGroup::pause_unpause(bool await_state_change) {
  co_await off_loop(blocking_work_,
                    [this, await_state_change] { cameras->pause_unpause(await_state_change); });
}

std::int64_t last_frame_number_of(const LastFrameNumbers& taken, std::string_view group_id) {
  const auto found = taken.find(group_id);
  // -1 stands for no frame taken yet, so even frame 0 counts as newer.
  return found == taken.end() ? -1 : found->second;
}

const FrameRecords* CameraGroup::get_latest_frames() {
  // Null until start has made the rings and again after close, so callers have to test the result.
  if (!shm || !shm->valid()) return nullptr;
  return shm->get_latest_multiframe();
}

std::optional<FrontendImageMessage> CameraGroup::get_latest_frontend_payload(
    std::int64_t /*if_newer_than*/, const DisplayImageSizes& display_image_sizes) {
  // Tested first because the workers are being ended on another thread while the flag is set.
  if (cameras_closing_ || !cameras->all_ready()) return std::nullopt;
  const FrameRecords* frames = get_latest_frames();
  if (!frames) return std::nullopt;
  return create_frontend_payload(*frames, display_image_sizes);
}

std::optional<FrontendImageMessage> CameraGroup::get_frontend_payload_by_frame_number(
    std::int64_t frame_number, const DisplayImageSizes& display_image_sizes) {
  if (cameras_closing_ || !cameras->all_ready() || !shm || !shm->valid()) return std::nullopt;
  // A frame that has not been captured yet gives no payload; the call does not wait for it.
  if (frame_number > shm->latest_multiframe_number()) return std::nullopt;
  // frame_records_ is a member filled anew by each call, so two of these calls must not overlap.
  shm->get_images_by_frame_number(frame_number, frame_records_);
  if (frame_records_.empty()) return std::nullopt;
  FrontendImageMessage message = create_frontend_payload(frame_records_, display_image_sizes);
  // A differing number is only logged. The message is still returned and carries the number of the
  // frames it holds, so a caller that needs the exact frame has to compare.
  if (message.frame_number != frame_number) {
    camera_group_logger.warning("Requested frame number {} but got {}", frame_number,
                                message.frame_number);
  }
  return message;
}

// GCC 12 matches the coroutine frame's operator delete against the operator new inlined from
// Asio's frame allocator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> CameraGroup::close() {
  camera_group_logger.debug("Closing camera group");
  // Asks for any camera, not all, so a take that only part of the group is writing is ended
  // properly as well. An error is logged and closing goes on.
  if (any_recording_in_progress()) {
    camera_group_logger.info("Recording in progress — stopping recording before closing cameras");
    try {
      co_await stop_recording();
    } catch (const std::exception& error) {
      camera_group_logger.error("Error stopping recording during close: {} - {}",
                                exception_kind_name(error), error.what());
    }
  }
  if (audio_recorder_) {
    try {
      co_await stop_audio_recording();
    } catch (const std::exception& error) {
      camera_group_logger.error("Error stopping audio during close: {} - {}",
                                exception_kind_name(error), error.what());
    }
  }
  // Cleared here too, for the case that no stop took place or that it threw before clearing.
  recording_info_.reset();
  // Ends the waits that test this flag, among them the loop for late takes. It comes after the
  // stop above, whose wait for reports would otherwise end at once.
  ipc.set_should_continue(false);
  // The takes still waiting for their frame metadata are finished once the cameras have ended
  // (they leave what they still hold beside them); one being written now is let finish first.
  const auto finalising = [this] {
    return std::ranges::any_of(late_takes_, [](const LateTake& take) { return take.finalising; });
  };
  while (finalising()) co_await runtime::await_100ms();

  // The camera manager ends its workers on the worker thread; meanwhile the loop shows the state
  // from before and reads no images.
  closing_state_ = to_state();
  // Set right after the state was copied, with no wait between: from here on to_state answers from
  // the copy, and the image getters return nothing.
  cameras_closing_ = true;
  std::exception_ptr failure;
  try {
    // An error is kept until the late takes are finished and the closing state is undone.
    co_await off_loop(blocking_work_, [this] { cameras->close(); });
  } catch (...) {
    failure = std::current_exception();
  }
  // Has to follow the end of the workers, which until then may still hand over pieces or write
  // metadata files.
  co_await off_loop(blocking_work_, [this] { finish_late_takes_after_workers(); });
  // Delivered here because the actions belong on the loop and the call above ran on the worker
  // thread.
  for (auto& [finalisation, info] : std::exchange(finalised_, {})) finalisation->finalised(info);
  closing_state_.reset();
  cameras_closing_ = false;
  if (failure) std::rethrow_exception(failure);

  if (shm) {
    // Goes before shm->close() because it removes the rings only while they are still valid.
    unlink_shared_memory();
    shm->close();
    shm.reset();
    camera_group_logger.success("Shared memory closed and unlinked if applicable.");
  }
  pubsub::forget_camera_group_pubsub_manager(id());
  camera_group_logger.success("Camera group closed successfully.");
}
#pragma GCC diagnostic pop

CameraGroupState CameraGroup::to_state() const {
  if (closing_state_) return *closing_state_;
  CameraGroupState state{id(), configs, {}, false, false, false};
  // Starts as false for a group without cameras, so an empty group is not reported as alive.
  bool every_worker_runs = !cameras->camera_workers.empty();
  for (const auto& [camera_id, worker] : cameras->camera_workers) {
    CameraState camera = worker.to_state();
    every_worker_runs = every_worker_runs && camera.alive;
    state.cameras.try_emplace(camera_id, std::move(camera));
  }
  state.alive = every_worker_runs;
  // Recording needs all cameras, paused needs only one. With two of three cameras writing, this is
  // false while any_recording_in_progress() is true.
  state.recording_in_progress = cameras->orchestrator.all_cameras_recording();
  state.paused = cameras->orchestrator.any_cameras_paused();
  return state;
}

// Removes the names of the rings; memory that is still mapped stays usable until it is closed.
// Errors are logged and go no further, as the destructor calls this too.
void CameraGroup::unlink_shared_memory() noexcept {
  if (!shm) return;
  try {
    if (shm->valid()) shm->unlink();
  } catch (const std::exception& error) {
    camera_group_logger.error("Could not remove the frame rings of camera group {}: {}", id(),
                              error.what());
  }
}

}  // namespace quiltra::camera
