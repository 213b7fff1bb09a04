#pragma once
// Tuning of the live 3-D filtering: One Euro smoothing, the rigid skeleton's length window and
// seed height, the triangulation error limit and the point gate. Units: Hz, mm, s, px.

#include <cstdint>

#include "skeleton/data_models/json_fields.h"

namespace quiltra::skeleton {

struct RealtimeFilterConfig {
  double min_cutoff = 1.0;                // Hz
  double beta = 0.01;                     // Hz per mm/s
  double d_cutoff = 1.0;                  // Hz
  double segment_length_window_s = 10.0;  // rolling bone-length window
  double height_mm = 1750.0;              // body height seeding the bone lengths
  double max_reprojection_error_px = 60.0;
  double max_velocity_mm_per_s = 50000.0;  // point gate limit
  std::int64_t max_rejected_streak = 5;    // point gate
  bool operator==(const RealtimeFilterConfig&) const = default;
};

// JSON keys are the field names; absent keys keep their defaults, wrong types are a ValueError.
void to_json(Json& j, const RealtimeFilterConfig& config);
void from_json(const Json& j, RealtimeFilterConfig& config);

}  // namespace quiltra::skeleton
