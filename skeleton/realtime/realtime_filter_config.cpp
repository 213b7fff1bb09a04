/*
 * Converts the filter settings to and from a JSON object. Both directions spell out the same keys,
 * so a field added to one must be added to the other for values to survive a round trip.
 */
#include "skeleton/realtime/realtime_filter_config.h"

#include <nlohmann/json.hpp>

namespace quiltra::skeleton {

void to_json(Json& j, const RealtimeFilterConfig& c) {
  j = Json{{"min_cutoff", c.min_cutoff},
           {"beta", c.beta},
           {"d_cutoff", c.d_cutoff},
           {"segment_length_window_s", c.segment_length_window_s},
           {"height_mm", c.height_mm},
           {"max_reprojection_error_px", c.max_reprojection_error_px},
           {"max_velocity_mm_per_s", c.max_velocity_mm_per_s},
           {"max_rejected_streak", c.max_rejected_streak}};
}

void from_json(const Json& j, RealtimeFilterConfig& c) {
  as_object(j, "RealtimeFilterConfig");
  // A default-constructed config supplies the fallbacks, which keeps the default values in the
  // struct alone. An absent key therefore sets its field to the default, not to whatever `c` held
  // before.
  const RealtimeFilterConfig d;
  c.min_cutoff = number_field(j, "min_cutoff", d.min_cutoff);
  c.beta = number_field(j, "beta", d.beta);
  c.d_cutoff = number_field(j, "d_cutoff", d.d_cutoff);
  c.segment_length_window_s = number_field(j, "segment_length_window_s", d.segment_length_window_s);
  c.height_mm = number_field(j, "height_mm", d.height_mm);
  c.max_reprojection_error_px =
      number_field(j, "max_reprojection_error_px", d.max_reprojection_error_px);
  c.max_velocity_mm_per_s = number_field(j, "max_velocity_mm_per_s", d.max_velocity_mm_per_s);
  c.max_rejected_streak = integer_field(j, "max_rejected_streak", d.max_rejected_streak);
}

}  // namespace quiltra::skeleton
