#pragma once
// What one detection stage, and one whole tracker, found in one frame.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tracking/data_primitives/bounding_box.h"
#include "tracking/data_primitives/keypoints.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::tracking {

struct StageObservation {
  std::string name;
  // As produced this frame: the object detector's list, the predicted box or the whole-image box.
  std::vector<BoundingBox> bounding_boxes{};
  // The merged points of the stage's keypoint detectors; absent without keypoint detectors.
  std::optional<Keypoints> keypoints{};
  OrderedMap<StageObservation> children{};
  bool detector_ran = true;
};

struct Observation {
  std::int64_t frame_number = 0;
  std::array<int, 2> image_size{};  // height, width
  OrderedMap<StageObservation> stages{};
  std::optional<double> timestamp{};

  // Every stage's points, depth first, named "<stage>.<point>" with the immediate stage name.
  Keypoints to_keypoints() const;
};

}  // namespace quiltra::tracking
