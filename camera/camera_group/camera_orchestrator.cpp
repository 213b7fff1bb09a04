/*
 * Keeps the cameras of a group in step through shared values that capture workers and the main
 * process both hold. The gate lets a camera grab only while every camera is ready and none has a
 * lower frame count; a camera that must wait sleeps on the others' counts. Two shared frame
 * numbers, -1 while unset, bound the recording. The handshakes change a request flag on every
 * camera first, then poll the answering flags until the cameras have answered or the limit is
 * reached. A group crosses to another process as a DTO: to_dto on one side, attach on the other.
 */
#include "camera/camera_group/camera_orchestrator.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <thread>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::camera {
namespace {

auto& camera_orchestrator_logger = runtime::get_logger("camera.camera_group.orchestrator");
using runtime::is_set;

// Polls `done` every `step` until it holds or the limit passes. A camera whose worker has ended
// counts as answered (reported once, as an error).
bool wait_for_cameras(const CameraStatuses& statuses, const CameraAliveCheck& is_alive,
                      const std::function<bool(const CameraStatus&)>& answered,
                      std::chrono::milliseconds step, double wait_limit_seconds,
                      std::string_view what) {
  // The limit is in fractional seconds, so it is cast to the clock's own ticks. The steady clock
  // keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait_limit_seconds));
  // Kept across polls, so an ended worker is logged on the first poll that finds it and passed
  // over quietly on later ones.
  std::set<std::string> reported_dead;
  while (true) {
    bool all_answered = true;
    for (const auto& [camera_id, status] : statuses) {
      // The flag is looked at before the worker: a camera that answered and then ended, as after a
      // close, is not logged as an error.
      if (answered(status)) continue;
      // An empty is_alive skips this test, and then a camera can only answer through its flag.
      if (is_alive && !is_alive(camera_id)) {
        if (reported_dead.insert(camera_id).second) {
          camera_orchestrator_logger.error(
              "Camera {} process is no longer alive - treating it as {}", camera_id, what);
        }
        continue;
      }
      all_answered = false;
    }
    // Tested before the deadline, so answers that are already there count even with a limit of 0.
    // An empty group is answered at once.
    if (all_answered) return true;
    // Looked at once per poll, so the wait can overrun by about one step: with a limit of 0.025 s
    // and a step of 10 ms it gives up at about 30 ms.
    if (std::chrono::steady_clock::now() >= deadline) {
      camera_orchestrator_logger.error("Cameras did not report {} within {} s", what,
                                       wait_limit_seconds);
      return false;
    }
    std::this_thread::sleep_for(step);
  }
}

}  // namespace

// Takes over the statuses and creates the two frame numbers in shared memory. At -1 neither bound
// is set, so should_record_frame_number answers (false, false) for every frame.
CameraOrchestrator CameraOrchestrator::from_statuses(CameraStatuses camera_statuses) {
  CameraOrchestrator orchestrator;
  orchestrator.camera_statuses = std::move(camera_statuses);
  orchestrator.first_recording_frame_number = runtime::SharedValue<std::int64_t>::create(-1);
  orchestrator.last_recording_frame_number = runtime::SharedValue<std::int64_t>::create(-1);
  return orchestrator;
}

// Builds handles to the values another process created, so a flag or count written on one side is
// seen on the other. The keys must match those of to_dto; a missing one makes at() throw.
CameraOrchestrator CameraOrchestrator::attach(const nlohmann::ordered_json& dto) {
  CameraOrchestrator orchestrator;
  for (const auto& [camera_id, status] : dto.at("camera_statuses").items()) {
    orchestrator.camera_statuses.try_emplace(camera_id, CameraStatus::attach(status));
  }
  orchestrator.first_recording_frame_number = runtime::SharedValue<std::int64_t>::attach(
      dto.at("first_recording_frame_number").get<runtime::SharedValueDTO>());
  orchestrator.last_recording_frame_number = runtime::SharedValue<std::int64_t>::attach(
      dto.at("last_recording_frame_number").get<runtime::SharedValueDTO>());
  return orchestrator;
}

nlohmann::ordered_json CameraOrchestrator::to_dto() const {
  auto statuses = nlohmann::ordered_json::object();
  for (const auto& [camera_id, status] : camera_statuses) statuses[camera_id] = status.to_dto();
  return {{"camera_statuses", std::move(statuses)},
          {"first_recording_frame_number", first_recording_frame_number.to_dto()},
          {"last_recording_frame_number", last_recording_frame_number.to_dto()}};
}

std::vector<runtime::CameraIdString> CameraOrchestrator::camera_ids() const {
  std::vector<runtime::CameraIdString> ids;
  for (const auto& [camera_id, status] : camera_statuses) ids.push_back(camera_id);
  return ids;
}

const CameraStatus& CameraOrchestrator::status(const runtime::CameraIdString& camera_id) const {
  return camera_statuses.at(camera_id);
}

// An empty group passes this and the other all_ checks, and fails the any_ checks.
bool CameraOrchestrator::all_ready() const {
  for (const auto& [id, status] : camera_statuses) {
    if (!status.ready()) return false;
  }
  return true;
}
bool CameraOrchestrator::all_cameras_recording() const {
  for (const auto& [id, status] : camera_statuses) {
    if (!is_set(status.recording_in_progress)) return false;
  }
  return true;
}
bool CameraOrchestrator::all_cameras_paused() const {
  for (const auto& [id, status] : camera_statuses) {
    if (!is_set(status.is_paused)) return false;
  }
  return true;
}
bool CameraOrchestrator::any_cameras_paused() const {
  for (const auto& [id, status] : camera_statuses) {
    if (is_set(status.is_paused)) return true;
  }
  return false;
}
bool CameraOrchestrator::any_recording_failed() const {
  for (const auto& [id, status] : camera_statuses) {
    if (is_set(status.recording_failed)) return true;
  }
  return false;
}
// Goes by the closed flag alone, not by the worker process: a worker that ended without raising
// closed still counts as alive here.
bool CameraOrchestrator::any_cameras_alive() const {
  for (const auto& [id, status] : camera_statuses) {
    if (!is_set(status.closed)) return true;
  }
  return false;
}

// The counts are read one after another while workers may be publishing, so the map is not a
// snapshot of one moment. A camera that has published nothing since its status was created shows
// -1.
std::map<runtime::CameraIdString, std::int64_t> CameraOrchestrator::camera_frame_counts() const {
  std::map<runtime::CameraIdString, std::int64_t> counts;
  for (const auto& [id, status] : camera_statuses) counts[id] = status.frame_count.load();
  return counts;
}

// With counts A 7, B 7 and C 6, only C may grab; once C publishes 7 the gate is open to all three.
// Equal counts pass, which lets a new group start with every camera at -1.
bool CameraOrchestrator::should_grab_by_id(const runtime::CameraIdString& camera_id) const {
  auto own = camera_statuses.find(camera_id);
  if (own == camera_statuses.end()) {
    throw ValueError(fmt::format("Camera ID {} not found in orchestrator: {}", camera_id,
                                 runtime::py_repr(camera_ids())));
  }
  // One camera that is paused, updating or in error holds back the whole group, not just itself.
  if (!all_ready()) return false;
  // Counts only grow and each has one writer, so reading them one by one is safe: a stale read
  // can only make this camera wait one more poll.
  const std::int64_t own_count = own->second.frame_count.load();
  for (const auto& [id, status] : camera_statuses) {
    if (own_count > status.frame_count.load()) return false;
  }
  return true;
}

// A wake is only a hint: it may come from a camera that was not the one lagging, or the timeout
// may have passed. The caller has to ask should_grab_by_id again before grabbing.
void CameraOrchestrator::wait_for_turn(const runtime::CameraIdString& camera_id,
                                       std::chrono::nanoseconds timeout) const {
  std::array<runtime::FutexWaiter, runtime::FUTEX_WAIT_ANY_MAX> waiters;
  std::size_t count = 0;
  for (const auto& [id, status] : camera_statuses) {
    // The camera's own count is left out, since only the others can open the gate. In a group with
    // more other cameras than the futex call takes, those beyond the maximum wake nobody here and
    // the timeout covers them.
    if (id != camera_id && count < waiters.size()) waiters[count++] = status.frame_count_waiter();
  }
  // Looked at after taking the waits, so a count published in between ends the wait at once.
  if (should_grab_by_id(camera_id)) return;
  runtime::futex_wait_any(std::span(waiters.data(), count), timeout);
}

// The first number is inclusive and the last exclusive. With first 100 and last unset, frame 99
// gives (false, false) and frame 100 gives (true, false). Once last is 150, frame 149 gives (true,
// false) and frame 150 gives (false, true).
std::pair<bool, bool> CameraOrchestrator::should_record_frame_number(
    std::int64_t frame_number) const {
  bool should_record_frame = false;
  bool should_finish_recording = false;
  // Each number is loaded once, so the tests below work on the same values even if the other
  // process changes them meanwhile.
  const std::int64_t first = first_recording_frame_number.load();
  const std::int64_t last = last_recording_frame_number.load();
  if (first != -1 && frame_number >= first) should_record_frame = true;
  if (last != -1) {
    if (frame_number < last) {
      should_record_frame = true;
    } else {
      should_record_frame = false;
      // Holds for every frame from last onwards, so a worker that skips past the exact number
      // still learns that the take is over.
      should_finish_recording = true;
    }
  }
  return {should_record_frame, should_finish_recording};
}

bool CameraOrchestrator::pause(bool await_paused, const CameraAliveCheck& is_alive,
                               double wait_limit_seconds) const {
  camera_orchestrator_logger.info("Pausing all cameras...");
  // All requests go out before the first wait, so the cameras pause side by side and share one
  // time limit.
  for (const auto& [id, status] : camera_statuses) status.request_pause(true);
  // True here only means that the requests were made, not that a camera has paused.
  if (!await_paused) return true;
  camera_orchestrator_logger.info("Waiting for all cameras to pause...");
  const bool done = wait_for_cameras(
      camera_statuses, is_alive, [](const CameraStatus& s) { return is_set(s.is_paused); },
      std::chrono::milliseconds(10), wait_limit_seconds, "paused");
  if (done) camera_orchestrator_logger.trace("All cameras paused.");
  return done;
}

bool CameraOrchestrator::unpause(bool await_unpaused, const CameraAliveCheck& is_alive,
                                 double wait_limit_seconds) const {
  camera_orchestrator_logger.info("Unpausing all cameras...");
  for (const auto& [id, status] : camera_statuses) status.request_pause(false);
  if (!await_unpaused) return true;
  camera_orchestrator_logger.info("Waiting for all cameras to unpause...");
  // A camera that had not yet paused has is_paused down already and counts as answered on the
  // first poll.
  const bool done = wait_for_cameras(
      camera_statuses, is_alive, [](const CameraStatus& s) { return !is_set(s.is_paused); },
      std::chrono::milliseconds(10), wait_limit_seconds, "unpaused");
  if (done) camera_orchestrator_logger.trace("All cameras unpaused.");
  return done;
}

// Unlike pause, it has no form that skips the wait. It polls every 100 ms instead of every 10.
bool CameraOrchestrator::close(const CameraAliveCheck& is_alive, double wait_limit_seconds) const {
  for (const auto& [id, status] : camera_statuses) status.request_close();
  camera_orchestrator_logger.info("Waiting for all cameras to close...");
  const bool done = wait_for_cameras(
      camera_statuses, is_alive, [](const CameraStatus& s) { return is_set(s.closed); },
      std::chrono::milliseconds(100), wait_limit_seconds, "closed");
  if (done) camera_orchestrator_logger.info("All cameras closed.");
  return done;
}

}  // namespace quiltra::camera
