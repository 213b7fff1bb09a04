#pragma once
// Velocity gate of live 3-D points: a point that moves faster than the limit since the previous
// call is held at its last accepted position, for at most `max_rejected_streak` consecutive calls.
// Times in seconds, strictly increasing.

#include <cstdint>
#include <optional>

#include "skeleton/realtime/named_table.h"

namespace quiltra::skeleton {

struct GateResult {
  PointMap positions;           // every input name
  NamedTable<bool> held_names;  // names whose position is a held one
};

class RealtimePointGate {
 public:
  RealtimePointGate(double max_velocity_mm_per_s, std::int64_t max_rejected_streak);

  // Gates finite points (name -> position, mm). The result stays valid until the next call.
  // ValueError "Time must be strictly increasing: prev={prev}, t={t}, dt={dt}" (state kept).
  const GateResult& gate(double t, const PointMap& points);
  // Forgets every accepted position, the previous time and every streak.
  void reset();

 private:
  struct PointState {
    Eigen::Vector3d accepted = Eigen::Vector3d::Zero();
    std::int64_t streak = 0;
  };

  double max_velocity_mm_per_s_;
  std::int64_t max_rejected_streak_;
  NamedTable<PointState> states_;
  std::optional<double> previous_t_;
  GateResult result_;
};

}  // namespace quiltra::skeleton
