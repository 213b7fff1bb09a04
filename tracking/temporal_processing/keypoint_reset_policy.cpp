/*
 * Turns miss and reset counts supplied by the caller into a yes-or-no reset decision, without
 * changing either count.
 */
#include "tracking/temporal_processing/keypoint_reset_policy.h"

#include <algorithm>
#include <cmath>

namespace quiltra::tracking {

KeypointResetPolicy KeypointResetPolicy::from_config(const KeypointResetPolicyConfig& config) {
  return KeypointResetPolicy{config.max_consecutive_misses, config.backoff_multiplier,
                             config.max_backoff_misses};
}

bool KeypointResetPolicy::should_reset(std::int64_t consecutive_misses,
                                       std::int64_t consecutive_resets) const {
  if (!max_consecutive_misses) return false;
  // A limit of 10 with multiplier 2 gives 10, 20, then 40 misses after 0, 1 and 2 resets; a cap of
  // 30 lowers the last to 30.
  double threshold = static_cast<double>(*max_consecutive_misses) *
                     std::pow(backoff_multiplier, static_cast<double>(consecutive_resets));
  if (max_backoff_misses) threshold = std::min(threshold, static_cast<double>(*max_backoff_misses));
  return static_cast<double>(consecutive_misses) >= threshold;
}

}  // namespace quiltra::tracking
