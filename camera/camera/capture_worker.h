#pragma once
// The capture worker: one process per camera of a group. It opens the device, reports the settings
// it reads back, attaches its camera's frame ring, waits for the whole group, then grabs in
// lockstep with the other cameras, writes each frame record into the ring and hands the frames
// inside the group's recording window to its video recorder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "camera/camera/capture_device.h"
#include "camera/camera/device_control.h"
#include "camera/camera_group/camera_group_ipc.h"
#include "camera/camera_group/camera_orchestrator.h"
#include "camera/types/camera_config.h"
#include "camera/types/frame_record.h"
#include "runtime/errors.h"
#include "runtime/ipc/worker_entries.h"

namespace quiltra::camera {

// The worker could not open its device or join its group.
class CameraSetupFailedException : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

inline constexpr int MAX_FAIL_COUNT = 30;
inline constexpr double TARGET_FRAME_DURATION_MS = 1000.0 / 30.0;
inline constexpr double SLOW_FRAME_LIMIT_MS = 2 * TARGET_FRAME_DURATION_MS;
inline constexpr std::int64_t STALL_CHECK_AFTER_FRAME = 100;
inline constexpr int STALL_TRIGGER_COUNT = 30;
inline constexpr std::size_t FRAME_INTERVAL_WINDOW = 1000;
inline constexpr std::size_t MIN_FRAME_INTERVALS = 30;

// What one capture worker receives.
struct CaptureWorkerArgs {
  runtime::CameraIdString camera_id;
  CameraConfig config;  // the requested settings
  CameraGroupIPC ipc;
  CameraOrchestrator orchestrator;
  pubsub::SubscriptionQueue update_camera_settings_subscription;
  pubsub::SubscriptionQueue shm_subscription;
  pubsub::SubscriptionQueue recording_info_subscription;
  // The worker's own stop flag (ManagedWorker::stop_alone ends this worker alone through it).
  std::optional<runtime::SharedFlag> worker_stop_flag;

  nlohmann::ordered_json to_kwargs() const;
  static CaptureWorkerArgs from_kwargs(const nlohmann::ordered_json& kwargs);
  // from_kwargs of the context's arguments, with the worker's own stop flag.
  static CaptureWorkerArgs from_context(const runtime::WorkerContext& context);
};

// Seams of the worker: the device back end and a step run inside each frame's timed publishing
// (tests inject faults and slow steps through them).
struct CaptureWorkerOptions {
  CaptureDeviceFactory device_factory = make_capture_device;
  std::chrono::milliseconds open_retry_wait = std::chrono::seconds(1);
  std::function<void(const FrameRecord&)> after_frame_published{};
};

// The worker body. A setup failure ends it quietly (logged, group stopped); a failure of the frame
// loop sets the system stop flag and is raised. What a request or the disk causes stays with the
// camera, which goes on capturing: settings the device refuses are undone and reported with the
// read-back settings, a video that cannot be opened sets the status's recording_failed.
// Only a broken device or ring ends the system.
void opencv_camera_worker_method(const CaptureWorkerArgs& args,
                                 const CaptureWorkerOptions& options = {});

// The registered worker entry running opencv_camera_worker_method with the default options.
const runtime::WorkerEntry& capture_worker_entry();
// An entry body for a worker entry with other options.
runtime::WorkerFunction capture_worker_function(CaptureWorkerOptions options);

// Grabs and retrieves one frame into the record, stamps it, raises its frame number and burns in
// the label. `label_prefix` is "camera.id{camera_id}.idx{camera_index}.fr"; `label` is reused.
bool opencv_get_frame(CaptureDevice& capture, FrameRecord& record, cv::Mat& image,
                      const std::string& label_prefix, std::string& label);

}  // namespace quiltra::camera
