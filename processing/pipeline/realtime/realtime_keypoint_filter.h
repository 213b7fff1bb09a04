#pragma once
// Per-name One Euro smoothing of live keypoints with short gap prediction: in 3-D (millimetres) in
// the aggregator, in 2-D (pixels) in the camera node. Each name keeps one component filter per
// axis from its first appearance until reset; a name missing from a frame is extrapolated for at
// most `max_prediction_frames` consecutive frames, its velocity decayed after each, then left out
// until it is measured again (it then continues from its filters' last state). Times are seconds
// of the monotonic clock and must increase: a call at a time not after the last accepted one is
// passed through unfiltered with a warning and changes nothing.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "skeleton/realtime/one_euro_filter.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

// Name → position; only the first `dims` values count (a 2-D position leaves the third at 0).
using KeypointPositions = tracking::OrderedMap<std::array<double, 3>>;

struct FilteredKeypoints {
  // The measured names first, in the order given, then the predicted ones.
  KeypointPositions positions;
  // Names whose position this frame is a prediction, in output order.
  std::vector<std::string> predicted_names;

  bool is_predicted(std::string_view name) const;
};

struct RealtimeKeypointFilterConfig {
  int dims = 3;  // 2 or 3
  double min_cutoff = 1.0;
  double beta = 0.007;
  double d_cutoff = 1.0;
  int max_prediction_frames = 3;
  double prediction_velocity_decay = 0.5;
};

class RealtimeKeypointFilter {
 public:
  // ValueError unless dims is 2 or 3.
  explicit RealtimeKeypointFilter(RealtimeKeypointFilterConfig config = {});

  // `raw_keypoints`: the points measured at `t`, none with a NaN coordinate.
  FilteredKeypoints filter(double t, const KeypointPositions& raw_keypoints);
  // Forgets every name and the last time.
  void reset();

  const RealtimeKeypointFilterConfig& config() const { return config_; }

 private:
  struct Track {
    std::string name;
    std::vector<skeleton::OneEuroFilter1D> axes;  // `dims` filters
    int prediction_count = 0;
    std::size_t last_measured_call = 0;
  };

  RealtimeKeypointFilterConfig config_;
  std::vector<Track> tracks_;  // order of first appearance
  std::unordered_map<std::string, std::size_t> index_;
  std::optional<double> last_t_;
  std::size_t calls_ = 0;  // accepted calls, to tell which tracks this call measured
};

}  // namespace quiltra::processing
