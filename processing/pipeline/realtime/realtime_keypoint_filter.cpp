/*
 * Smooths named points call by call and fills short gaps with predictions. An accepted call first
 * runs the measured names through their tracks, then walks the tracks for names the call left out.
 * The index maps a name to its place in the track list; the two grow together and are cleared
 * together, so stored places stay valid. The call counter, stamped on a track when it is measured,
 * tells the second pass which tracks to skip.
 */
#include "processing/pipeline/realtime/realtime_keypoint_filter.h"

#include <algorithm>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

auto& realtime_keypoint_filter_logger =
    runtime::get_logger("processing.pipeline.realtime.keypoint_filter");

}  // namespace

bool FilteredKeypoints::is_predicted(std::string_view name) const {
  return std::find(predicted_names.begin(), predicted_names.end(), name) != predicted_names.end();
}

RealtimeKeypointFilter::RealtimeKeypointFilter(RealtimeKeypointFilterConfig config)
    : config_(config) {
  if (config_.dims != 2 && config_.dims != 3) {
    throw ValueError("RealtimeKeypointFilter dims must be 2 or 3, got " +
                     std::to_string(config_.dims));
  }
}

void RealtimeKeypointFilter::reset() {
  tracks_.clear();
  index_.clear();
  last_t_.reset();
}

FilteredKeypoints RealtimeKeypointFilter::filter(double t, const KeypointPositions& raw_keypoints) {
  FilteredKeypoints out;
  // The negated greater-than also refuses a NaN time once a last time exists, which `t <=
  // *last_t_` would let through.
  if (last_t_ && !(t > *last_t_)) {
    realtime_keypoint_filter_logger.warning(
        "Non-monotonic timestamp: t={} <= last_t={}. Skipping filter for this frame.",
        runtime::py_float_repr(t), runtime::py_float_repr(*last_t_));
    out.positions = raw_keypoints;
    return out;
  }
  last_t_ = t;
  ++calls_;
  const int dims = config_.dims;
  out.positions.reserve(std::max(raw_keypoints.size(), tracks_.size()));

  for (const auto& [name, value] : raw_keypoints) {
    std::array<double, 3> position{};
    auto found = index_.find(name);
    if (found == index_.end()) {
      // The first sample seeds the filters with zero velocity and is returned unsmoothed; the
      // current stamp keeps the second pass from predicting it again.
      Track track{name, {}, 0, calls_};
      track.axes.reserve(dims);
      for (int axis = 0; axis < dims; ++axis) {
        track.axes.emplace_back(t, value[axis], 0.0, config_.min_cutoff, config_.beta,
                                config_.d_cutoff);
        position[axis] = value[axis];
      }
      index_.emplace(name, tracks_.size());
      tracks_.push_back(std::move(track));
    } else {
      Track& track = tracks_[found->second];
      for (int axis = 0; axis < dims; ++axis) position[axis] = track.axes[axis](t, value[axis]);
      track.prediction_count = 0;
      track.last_measured_call = calls_;
    }
    out.positions.append_new(name, position);  // names of a map are unique
  }

  for (Track& track : tracks_) {
    if (track.last_measured_call == calls_) continue;
    // With a limit of 3, counts 0, 1 and 2 predict and 3 skips; only a new measurement sets the
    // count back.
    if (track.prediction_count >= config_.max_prediction_frames) continue;
    std::array<double, 3> position{};
    for (int axis = 0; axis < dims; ++axis) {
      position[axis] = track.axes[axis].predict(t, config_.prediction_velocity_decay);
    }
    ++track.prediction_count;
    out.positions.append_new(track.name, position);
    out.predicted_names.push_back(track.name);
  }
  return out;
}

}  // namespace quiltra::processing
