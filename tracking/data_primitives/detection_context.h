#pragma once
// Per-frame facts handed from the tracker through every stage to every detector, and the records a
// detector's pre-processing hands to its post-processing.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "tracking/data_primitives/processing_timer.h"

namespace quiltra::tracking {

struct DetectionContext {
  std::int64_t frame_number = 0;
  // Increasing from frame to frame; absent: a detector that needs a time uses the monotonic clock.
  std::optional<std::int64_t> timestamp_ms;
  // When set, the batched stage run records its section durations here (not owned).
  ProcessingTimer* timings = nullptr;
};

struct YoloxMetadata {
  double ratio = 1.0;                      // image scaled by this into the model input
  std::array<int, 2> original_size{};      // height, width of the image
  bool is_prenms = false;
};

struct RTMPoseMetadata {
  std::array<double, 2> center{};  // x, y of the source region's centre
  std::array<double, 2> scale{};   // width, height of the source region
};

struct EmptyMetadata {};

using DetectorMetadata = std::variant<EmptyMetadata, YoloxMetadata, RTMPoseMetadata>;

}  // namespace quiltra::tracking
