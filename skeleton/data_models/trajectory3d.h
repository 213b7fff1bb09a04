#pragma once
// The 3-D point of the front-end payload, the triangulated-trajectory record of a recording and the
// settings of its two post-processing steps (gap filling, low-pass filtering).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skeleton/data_models/json_fields.h"
#include "skeleton/data_models/nd_array.h"

namespace quiltra::skeleton {

// Millimetres in the system. JSON: {"x": .., "y": .., "z": ..}.
struct Point3d {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  bool operator==(const Point3d&) const = default;
};
void to_json(Json& j, const Point3d& p);
void from_json(const Json& j, Point3d& p);

// A recording's triangulated markers. Arrays are held as passed in (shared, not copied):
// triangulated_data frames × markers × 3 (mm, NaN where not triangulated), reprojection_error
// frames × markers (px), reprojection_error_by_camera cameras × frames × markers (px).
struct Trajectory3d {
  std::int64_t start_frame = 0;
  std::int64_t end_frame = 0;
  NdArrayPtr triangulated_data;
  NdArrayPtr reprojection_error;
  NdArrayPtr reprojection_error_by_camera;
};

// One frame's triangulated markers.
struct Observation3d {
  std::int64_t frame_number = 0;
  std::vector<std::string> names;
  NdArray triangulated_data;                            // markers × 3
  std::optional<NdArray> reprojection_error;            // markers
  std::optional<NdArray> reprojection_error_by_camera;  // cameras × markers
};

// A Trajectory3d from per-frame records, sorted by frame number; the first and last frame numbers
// become start_frame and end_frame. ValueError "Observations are not contiguous" when frames are
// missing in between, and for an empty list. Missing errors become NaN.
Trajectory3d trajectory_from_observations(std::vector<Observation3d> observations);

// Writes "{prefix}3d_data_spatial_xyz.npy", "{prefix}reprojection_error.npy" and
// "{prefix}reprojection_error_by_camera.npy" into `folder` (created when missing); a non-empty
// prefix gets a trailing "_" when it lacks one.
void save_to_arrays(const Trajectory3d& trajectory, const std::filesystem::path& folder,
                    std::string_view prefix = "");

struct Trajectory2d {
  std::int64_t start_frame = 0;
  std::int64_t end_frame = 0;
  NdArrayPtr points_2d;  // frames × markers × 2
};

enum class FilterMethod { butter_low_pass };
enum class InterpolationMethod { linear };

std::string_view to_string(FilterMethod method);
std::string_view to_string(InterpolationMethod method);

// JSON keys as the field names; keys not defined here are ignored, a method outside the
// enumeration is a ValueError.
struct FilterConfig {
  FilterMethod method = FilterMethod::butter_low_pass;
  double cutoff = 6.0;          // Hz
  double sampling_rate = 30.0;  // Hz
  int order = 4;
};
void to_json(Json& j, const FilterConfig& config);
void from_json(const Json& j, FilterConfig& config);

struct InterpolationConfig {
  InterpolationMethod method = InterpolationMethod::linear;
};
void to_json(Json& j, const InterpolationConfig& config);
void from_json(const Json& j, InterpolationConfig& config);

}  // namespace quiltra::skeleton
