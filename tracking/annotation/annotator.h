#pragma once
// Annotators draw one frame's tracking result onto a copy of the frame, or onto the frame itself
// for a caller that needs it no more, with OpenCV's raster primitives. Colours are 8-bit (blue,
// green, red) triples, the channel order of camera frames; coordinates are truncated toward zero to
// whole pixels and clipped by OpenCV at the image edge.

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <string_view>

#include "tracking/data_primitives/observation.h"

namespace quiltra::tracking {

using BgrColor = std::array<int, 3>;

inline cv::Scalar to_scalar(const BgrColor& color) {
  return {static_cast<double>(color[0]), static_cast<double>(color[1]), static_cast<double>(color[2])};
}

// Base of every annotator configuration; an annotator's create() checks the concrete kind.
class AnnotatorConfig {
 public:
  virtual ~AnnotatorConfig() = default;
};

class Annotator {
 public:
  virtual ~Annotator() = default;
  // A new image with the drawing; `image` is never changed.
  virtual cv::Mat annotate(const cv::Mat& image, const Observation& observation) = 0;
  // The same drawing onto `canvas` itself, which spares a copy of every frame. The annotators here
  // draw in place; this fallback draws on a copy and takes it.
  virtual void draw(cv::Mat& canvas, const Observation& observation) {
    canvas = annotate(canvas, observation);
  }
};

// The keypoints of the top-level stage `stage_name`, or null when the stage or its points are absent.
inline const Keypoints* stage_keypoints(const Observation& observation, std::string_view stage_name) {
  const StageObservation* stage = observation.stages.get(stage_name);
  return stage != nullptr && stage->keypoints ? &*stage->keypoints : nullptr;
}

// A marker annotator (which draws one stage's keypoints and keeps a trail) behind the Annotator
// interface: draws the top-level stage `stage_name`; without that stage or its points the image is
// returned unchanged and the inner annotator is not called, so its trail does not advance.
template <class MarkerAnnotator>
class StageKeypointsAnnotator : public Annotator {
 public:
  StageKeypointsAnnotator(MarkerAnnotator annotator, std::string stage_name)
      : annotator(std::move(annotator)), stage_name(std::move(stage_name)) {}

  cv::Mat annotate(const cv::Mat& image, const Observation& observation) override {
    cv::Mat canvas = image.clone();
    draw(canvas, observation);
    return canvas;
  }
  void draw(cv::Mat& canvas, const Observation& observation) override {
    if (const Keypoints* keypoints = stage_keypoints(observation, stage_name)) {
      annotator.draw(canvas, *keypoints);
    }
  }

  MarkerAnnotator annotator;
  std::string stage_name;
};

}  // namespace quiltra::tracking
