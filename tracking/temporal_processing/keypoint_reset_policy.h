#pragma once
// Reset of a keypoint detector's internal tracking after a run of empty results, with the threshold
// growing by `backoff_multiplier` for every reset since the last real detection.

#include <cstdint>
#include <optional>

#include "tracking/temporal_processing/temporal_config.h"

namespace quiltra::tracking {

class KeypointResetPolicy {
 public:
  static KeypointResetPolicy from_config(const KeypointResetPolicyConfig& config);

  // False when `max_consecutive_misses` is absent; otherwise whether the misses reached
  // max_consecutive_misses * backoff_multiplier ^ consecutive_resets (capped at max_backoff_misses).
  bool should_reset(std::int64_t consecutive_misses, std::int64_t consecutive_resets = 0) const;

  std::optional<std::int64_t> max_consecutive_misses;
  double backoff_multiplier = 2.0;
  std::optional<std::int64_t> max_backoff_misses;
};

}  // namespace quiltra::tracking
