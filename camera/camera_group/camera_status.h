#pragma once
// The shared flags and frame counter of one camera of a group. Each field is its own
// process-shared value: the capture worker writes its own flags and count, the main process
// writes should_pause and should_close (through request_pause and request_close, which wake a
// worker sleeping in its pause).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "runtime/ipc/futex.h"
#include "runtime/ipc/shared_value.h"

namespace quiltra::camera {

struct CameraStatus {
  runtime::SharedFlag connected;
  runtime::SharedFlag grabbing_frame;
  runtime::SharedFlag closing;
  runtime::SharedFlag closed;
  runtime::SharedFlag recording_in_progress;
  runtime::SharedFlag is_recording_frame;
  runtime::SharedFlag should_pause;
  runtime::SharedFlag should_close;
  runtime::SharedFlag is_paused;
  runtime::SharedFlag updating;
  runtime::SharedFlag error;
  // The worker could not open its video for the take it was told to record (the main process
  // clears it before announcing a take). The camera goes on capturing.
  runtime::SharedFlag recording_failed;
  // The worker holds a finished take's frame metadata that found no room in /dev/shm on its way
  // to the main process; it tries again until it is handed over.
  runtime::SharedFlag hand_over_waiting;
  runtime::SharedValue<std::int64_t> frame_count;
  // Counts the main process's changes of should_pause and should_close: their futex word.
  runtime::SharedValue<std::uint32_t> requests;

  // Every flag false, frame_count -1; owned by the calling process.
  static CameraStatus create();
  // Handles to the values named by to_dto() of another process's status.
  static CameraStatus attach(const nlohmann::ordered_json& dto);
  nlohmann::ordered_json to_dto() const;

  // Publishes the worker's newest frame number and wakes the cameras waiting for their turn.
  void set_frame_count(std::int64_t count) const;
  // A wait (futex) for the next `set_frame_count`, from the count as it is now.
  runtime::FutexWaiter frame_count_waiter() const;

  // Main process: sets should_pause (or should_close) and wakes the worker waiting for requests.
  void request_pause(bool pause) const;
  void request_close() const;
  // A wait (futex) for the next request, from the requests as they are now: taken before looking
  // at the flags, it ends at once for a request made after the look.
  runtime::FutexWaiter request_waiter() const;

  bool ready() const;
  void signal_error() const;
  void signal_closing() const;
  // {"connected", "closed", "recording_in_progress", "is_paused", "error"} as booleans.
  nlohmann::ordered_json serialize() const;
};

// Writes one flag (0 or 1).
inline void set_value(const runtime::SharedFlag& flag, bool value) {
  flag.store(value ? 1 : 0);
}

}  // namespace quiltra::camera
