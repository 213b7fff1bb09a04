/*
 * Makes the factory that turns options into a pose, hand or face landmarker. The order of its
 * steps sorts the errors: a ValueError from the options check reaches the caller unchanged, while
 * one from opening the bundle or making the landmarker becomes an UnusableBundleError.
 */
#include "tracking/detectors/mediapipe/tasks/onnx_landmarkers.h"

#include "tracking/detectors/mediapipe/tasks/task_landmarker.h"

namespace quiltra::tracking {

LandmarkerFactory onnx_landmarker_factory() {
  return [](const LandmarkerOptions& options) -> std::unique_ptr<Landmarker> {
    using namespace mediapipe_tasks;
    const TaskDevice device = landmarker_device(options.use_gpu);
    check_landmarker_options(options);
    // With the options sound, what is left to refuse is the bundle.
    try {
      const TaskBundle bundle(options.model_asset_path);
      switch (options.task) {
        case LandmarkerTask::POSE:
          return make_pose_landmarker(options, bundle, device);
        case LandmarkerTask::HAND:
          return make_hand_landmarker(options, bundle, device);
        case LandmarkerTask::FACE:
          return make_face_landmarker(options, bundle, device);
      }
    } catch (const ValueError& fault) {
      throw UnusableBundleError(fault.what());
    }
    // Reached only when the task matches none of the cases.
    return nullptr;
  };
}

}  // namespace quiltra::tracking
