#pragma once
// Matching a camera id from one source (live frames, solver settings) against the ids of another
// (a calibration file). An exact match always wins; otherwise the camera number that both ids
// carry ("cam_1", "Camera_One", "video_01", "1") pairs them, but only when exactly one candidate
// carries that number. The heuristic pairing is logged, never silent.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::processing {

// An id that cannot be matched; a lookup failure, so callers catching KeyError see it.
class CameraIdMismatchError : public KeyError {
 public:
  using KeyError::KeyError;
};

// The camera number an id carries: a plain number of at most 20 ("007" → 7), else a "cam"/"camera"
// prefix with digits or a number word ("webcam3" → 3, "Camera_Two" → 2, "cam100" → 100), else a
// stand-alone one- or two-digit number of at most 20 ("video_03_sync" → 3); none otherwise.
std::optional<long long> camera_number_from_id(std::string_view camera_id);

// The matching candidate, or none (no match, or several candidates carry the query's number).
std::optional<std::string> resolve_camera_id(std::string_view query,
                                             std::span<const std::string> candidates);

// As above, but raises CameraIdMismatchError naming the query, the candidates and the context.
std::string resolve_camera_id_or_raise(std::string_view query,
                                       std::span<const std::string> candidates,
                                       std::string_view context = "");

// ['a', 'b'] — the system's way of listing names in messages.
std::string format_name_list(std::span<const std::string> names);

}  // namespace quiltra::processing
