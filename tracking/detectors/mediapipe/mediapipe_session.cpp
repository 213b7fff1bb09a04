/*
 * Settles the CPU or GPU choice for a session while creating it. The configuration is validated
 * first, then the back end is wrapped and stored, and only then may the probe run, because it uses
 * the stored back end and running mode.
 */
#include "tracking/detectors/mediapipe/mediapipe_session.h"

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "tracking/detectors/charuco/type_checks.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"

namespace quiltra::tracking {

namespace {

auto& mediapipe_session_logger = runtime::get_logger("tracking.mediapipe.session");

}  // namespace

void MediaPipeSessionConfig::validate() const {
  if (running_mode != "video" && running_mode != "image") {
    throw ValueError("running_mode must be 'video' or 'image', got '" + running_mode + "'");
  }
}

bool mediapipe_gpu_available(const LandmarkerFactory& landmarkers, LandmarkerRunningMode mode) {
  LandmarkerOptions options;
  options.task = LandmarkerTask::POSE;
  // Outside the try block, so a failed download propagates and is not mistaken for a missing GPU.
  // The first probe may have to download this bundle.
  options.model_asset_path = get_pose_model_path("lite").string();
  options.running_mode = mode;
  options.num_results = 1;
  options.use_gpu = true;
  try {
    landmarkers(options)->close();
  } catch (const std::runtime_error& error) {
    const std::string_view text = error.what();
    // One marker anywhere in the message is enough: a text containing "EGL" selects the CPU.
    for (const auto marker : GPU_ERROR_MARKERS) {
      if (text.find(marker) != std::string_view::npos) {
        mediapipe_session_logger.info(
            "MediaPipe GPU context unavailable ({}); falling back to CPU mode.",
            class_name_of(typeid(error)));
        return false;
      }
    }
    throw;
  }
  mediapipe_session_logger.debug("MediaPipe GPU probe succeeded — using GPU mode.");
  return true;
}

std::shared_ptr<MediaPipeSession> MediaPipeSession::create(const MediaPipeSessionConfig& config,
                                                           LandmarkerFactory landmarkers) {
  config.validate();
  // Wrapped before the probe, so a damaged lite bundle found by the trial also leaves the cache.
  auto session = std::shared_ptr<MediaPipeSession>(new MediaPipeSession(
      config.running_mode, discarding_unusable_bundles(std::move(landmarkers))));
  // An explicit setting skips the probe: true gives CPU, false gives GPU untested.
  session->use_gpu_ =
      config.disable_gpu.has_value()
          ? !*config.disable_gpu
          : mediapipe_gpu_available(session->landmarkers_, session->landmarker_running_mode());
  return session;
}

}  // namespace quiltra::tracking
