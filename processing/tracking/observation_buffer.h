#pragma once
// One camera's tracking results of a whole video, in the order added, turned into
// frames × points × 3 arrays for triangulation and board models.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skeleton/data_models/nd_array.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/ordered_map.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

class ObservationBuffer {
 public:
  void add_observation(tracking::Observation observation);
  void clear() { observations_.clear(); }
  std::size_t size() const { return observations_.size(); }
  bool empty() const { return observations_.empty(); }
  const std::vector<tracking::Observation>& observations() const { return observations_; }

  // F × N × 3: every observation's whole stage tree flattened ("<stage>.<point>"), coordinates as
  // they are (visibility not applied). ValueError for an empty buffer or differing point counts.
  skeleton::NdArray to_keypoints_array() const;
  // F × n × 3 from one top-level stage, cut to the first `n_points` rows when given; rows whose
  // visibility is 0 or below are NaN. ValueError for an empty buffer, or when an observation lacks
  // the stage or its keypoints (naming the stage and that observation's frame number), or when
  // the observations give different row counts.
  skeleton::NdArray to_stage_array(std::string_view stage_name,
                                   std::optional<int> n_points = std::nullopt) const;

 private:
  std::vector<tracking::Observation> observations_;
};

// Camera id → that camera's buffer, in camera order.
using ObservationBuffers = tracking::OrderedMap<ObservationBuffer>;

// x and y of a frames × points × 3 array: frames × points × 2, C order.
std::vector<double> pixel_xy(const skeleton::NdArray& xyz);

// Per camera, in the map's order, the board's corners of every frame (F × n_corners × 3, NaN where
// unseen) from the "charuco" stage. ValueError "No observation buffers provided to process." for
// an empty map; TypeError "Buffer for camera ID {id} contains non-charuco observations." when an
// observation has no "charuco" stage.
std::vector<std::pair<std::string, skeleton::NdArray>> charuco_corner_arrays(
    const ObservationBuffers& observation_buffers, const tracking::CharucoBoardDefinition& board);

}  // namespace quiltra::processing
