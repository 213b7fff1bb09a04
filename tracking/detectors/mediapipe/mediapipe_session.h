#pragma once
// The "mediapipe" session: decides once, at creation, whether its landmarkers run on the GPU (by
// the configuration or by a trial landmarker) and hands that decision, with the landmarker back
// end, to the detectors, which pass it to every landmarker they create. It changes no process
// state, so sessions and landmarkers may be created on any threads at once.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tracking/detectors/mediapipe/landmarker.h"
#include "tracking/detectors/mediapipe/tasks/onnx_landmarkers.h"
#include "tracking/sessions/session.h"

namespace quiltra::tracking {

// Texts that identify a failure to create a GPU context.
inline constexpr std::array<std::string_view, 4> GPU_ERROR_MARKERS{"kGpuService", "NSOpenGLContext",
                                                                   "GlContext", "EGL"};

class MediaPipeSessionConfig : public SessionConfig {
 public:
  std::string_view backend() const override { return "mediapipe"; }
  std::string running_mode = "video";  // "video" or "image"
  std::optional<bool> disable_gpu;     // absent: decided by the GPU probe
  // ValueError for a running mode other than "video" or "image".
  void validate() const;
};

class MediaPipeSession : public Session {
 public:
  // `landmarkers` is the back end (by default this build's ONNX Runtime landmarkers).
  static std::shared_ptr<MediaPipeSession> create(
      const MediaPipeSessionConfig& config = {},
      LandmarkerFactory landmarkers = onnx_landmarker_factory());
  void close() override {}

  const std::string& running_mode() const { return running_mode_; }
  LandmarkerRunningMode landmarker_running_mode() const {
    return running_mode_ == "video" ? LandmarkerRunningMode::VIDEO : LandmarkerRunningMode::IMAGE;
  }
  const LandmarkerFactory& landmarkers() const { return landmarkers_; }
  // Whether its landmarkers run on the GPU (LandmarkerOptions::use_gpu).
  bool use_gpu() const { return use_gpu_; }

 private:
  MediaPipeSession(std::string running_mode, LandmarkerFactory landmarkers)
      : running_mode_(std::move(running_mode)), landmarkers_(std::move(landmarkers)) {}

  std::string running_mode_;
  LandmarkerFactory landmarkers_;
  bool use_gpu_ = false;
};

// Whether a trial pose landmarker (lite bundle) asked for on the GPU gets a GPU context: false when
// its creation fails with one of GPU_ERROR_MARKERS; other failures propagate.
bool mediapipe_gpu_available(const LandmarkerFactory& landmarkers, LandmarkerRunningMode mode);

}  // namespace quiltra::tracking
