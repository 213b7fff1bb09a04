#pragma once
// The landmarker tasks (pose, hands, face mesh) behind one interface. Sessions use this build's
// back end (tasks/onnx_landmarkers.h) by default; tests supply their own factory through the
// session.

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::tracking {

enum class LandmarkerTask { POSE, HAND, FACE };
enum class LandmarkerRunningMode { IMAGE, VIDEO };

// One landmark in coordinates normalised to the image (x, y in [0, 1]; z on the scale of x).
struct NormalizedLandmark {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  std::optional<float> visibility;
  std::optional<float> presence;
};

struct Category {
  std::string category_name;  // "Left" or "Right" for hands
  float score = 0.0f;
};

// One frame's result: landmarks per found pose, hand or face, in the task's order; for hands also
// their handedness categories, best first.
struct LandmarkerResult {
  std::vector<std::vector<NormalizedLandmark>> landmarks;
  std::vector<std::vector<Category>> handedness;
};

struct LandmarkerOptions {
  LandmarkerTask task = LandmarkerTask::POSE;
  std::string model_asset_path;
  LandmarkerRunningMode running_mode = LandmarkerRunningMode::VIDEO;
  int num_results = 1;  // num_poses, num_hands or num_faces
  float min_detection_confidence = 0.5f;
  float min_presence_confidence = 0.5f;
  float min_tracking_confidence = 0.5f;
  // Where it runs, as its session decided: false the CPU; true a GPU, without which its creation
  // fails with a GPU context error (GPU_ERROR_MARKERS).
  bool use_gpu = false;
};

class Landmarker {
 public:
  virtual ~Landmarker() = default;
  // `rgb`: 8-bit, three channels, red-green-blue.
  virtual LandmarkerResult detect(const cv::Mat& rgb) = 0;
  virtual LandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) = 0;
  // Forgets what video mode carries from one frame to the next: the next frame starts afresh,
  // as on a new landmarker.
  virtual void reset() = 0;
  virtual void close() = 0;
};

// A bundle the back end cannot use, the file's own fault: not a task bundle, a member missing or
// damaged, a network it cannot convert or run.
class UnusableBundleError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Creates a landmarker; UnusableBundleError for a bundle at fault, ValueError for options at fault.
using LandmarkerFactory = std::function<std::unique_ptr<Landmarker>(const LandmarkerOptions&)>;

}  // namespace quiltra::tracking
