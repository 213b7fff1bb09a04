/*
 * Passes or holds each named point by comparing its implied speed with a limit. Per-name state
 * carries the last accepted position and the count of holds in a row from call to call, while the
 * result tables are refilled in place each time. A name seen for the first time is accepted
 * unchecked.
 */
#include "skeleton/realtime/point_gate.h"

#include <fmt/format.h>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::skeleton {

RealtimePointGate::RealtimePointGate(double max_velocity_mm_per_s, std::int64_t max_rejected_streak)
    : max_velocity_mm_per_s_(max_velocity_mm_per_s), max_rejected_streak_(max_rejected_streak) {}

const GateResult& RealtimePointGate::gate(double t, const PointMap& points) {
  if (!previous_t_) {
    result_.positions.clear();
    result_.held_names.clear();
    for (const auto& [name, position] : points) {
      states_.set(name, PointState{position, 0});
      result_.positions.set(name, position);
    }
    previous_t_ = t;
    return result_;
  }
  const double dt = t - *previous_t_;
  // Checked before the result is cleared, so a refused time leaves the last result and the streaks
  // intact.
  if (!(dt > 0.0)) {
    throw ValueError(fmt::format("Time must be strictly increasing: prev={}, t={}, dt={}",
                                 runtime::py_float_repr(*previous_t_), runtime::py_float_repr(t),
                                 runtime::py_float_repr(dt)));
  }
  result_.positions.clear();
  result_.held_names.clear();
  for (const auto& [name, position] : points) {
    PointState* state = states_.find(name);
    if (state == nullptr) {
      states_.set(name, PointState{position, 0});
      result_.positions.set(name, position);
      continue;
    }
    // The accepted position of a held point may be several calls old, yet dt covers only the last
    // step. At 50000 mm/s and dt 0.02 s the point must lie within 1000 mm of it, however long it
    // has been held.
    const double speed = (position - state->accepted).norm() / dt;
    // A NaN speed fails the comparison and counts as too fast.
    if (state->streak >= max_rejected_streak_ || speed <= max_velocity_mm_per_s_) {
      *state = PointState{position, 0};
      result_.positions.set(name, position);
    } else {
      ++state->streak;
      result_.positions.set(name, state->accepted);
      result_.held_names.set(name, true);
    }
  }
  previous_t_ = t;
  return result_;
}

void RealtimePointGate::reset() {
  states_.clear();
  previous_t_.reset();
}

}  // namespace quiltra::skeleton
