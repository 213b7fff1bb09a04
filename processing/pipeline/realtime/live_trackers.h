#pragma once
// The trackers of the live camera and inference nodes, built from the camera-node settings, and
// the confidence gate both apply to the skeleton points they publish.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "processing/pipeline/realtime/realtime_pipeline_config.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/sessions/execution_provider.h"
#include "tracking/tracker/tracker.h"

namespace quiltra::processing {

// Closes the tracker (and with it its sessions) when it is dropped.
struct TrackerCloser {
  void operator()(tracking::Tracker* tracker) const;
};
using LiveTracker = std::unique_ptr<tracking::Tracker, TrackerCloser>;

// The board tracker of the settings' ChArUco tracker configuration (its board, else the default).
LiveTracker build_live_charuco_tracker(const CameraNodeConfig& config);
// The MediaPipe tracker for "mediapipe", else the RTMPose tracker on a session warmed up at
// `batch_size`. The factory's errors propagate; a model download (or the wait for another's) is
// given up with DownloadStopped once `stop_requested` answers true (asked every 10 ms).
LiveTracker build_live_skeleton_tracker(
    const CameraNodeConfig& config, int batch_size,
    std::optional<tracking::ExecutionProviderName> execution_provider = std::nullopt,
    const std::function<bool()>& stop_requested = {});

// What build_live_skeleton_tracker builds from the settings, for messages: "model
// 'rtmw-x-l_384x288'" or "MediaPipe (model complexity 1)".
std::string live_skeleton_tracker_description(const CameraNodeConfig& config);

// One OpenCV thread for a node running as a process of its own (camera::use_one_opencv_thread);
// as a thread of the main process a node leaves the process-wide setting alone.
void use_one_opencv_thread_in_node_process();

// Sets x and y of every "body" point whose visibility is below `threshold` to NaN (third value and
// visibility kept). Returns how many points were dropped.
int apply_confidence_gate(tracking::Observation& observation, double threshold);

}  // namespace quiltra::processing
