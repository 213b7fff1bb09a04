/*
 * Merges per-frame marker records into dense arrays for a whole recording, writes such arrays as
 * .npy files, and converts points and processing settings to and from JSON. The merge sorts and
 * checks the frame numbers first, so a record's place in the sorted list can serve as its frame
 * index in the output arrays. Those arrays start as NaN and are overwritten only where a record
 * supplies data of a fitting size. The settings readers go back to the defaults before they apply
 * the keys they find, and the method names they accept come from the same to_string functions that
 * the writers use.
 */
#include "runtime/types/numbers.h"
#include "skeleton/data_models/trajectory3d.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "runtime/utilities/npy.h"

namespace quiltra::skeleton {
namespace {

using runtime::NaN;

}  // namespace

void to_json(Json& j, const Point3d& p) { j = Json{{"x", p.x}, {"y", p.y}, {"z", p.z}}; }

void from_json(const Json& j, Point3d& p) {
  as_object(j, "Point3d");
  p.x = as_number(required_field(j, "x", "Point3d"), "x");
  p.y = as_number(required_field(j, "y", "Point3d"), "y");
  p.z = as_number(required_field(j, "z", "Point3d"), "z");
}

// Takes the records by value because it sorts them in place; the caller's order is left alone when
// a copy is passed.
Trajectory3d trajectory_from_observations(std::vector<Observation3d> observations) {
  if (observations.empty()) throw ValueError("Observations are not contiguous");
  std::stable_sort(observations.begin(), observations.end(),
                   [](const Observation3d& a, const Observation3d& b) {
                     return a.frame_number < b.frame_number;
                   });
  for (std::size_t i = 1; i < observations.size(); ++i) {
    // Frames 10, 11, 12 pass. 10, 12 fails, and so does a duplicate 10, 10, because the second is
    // not 11.
    if (observations[i].frame_number != observations[i - 1].frame_number + 1) {
      throw ValueError("Observations are not contiguous");
    }
  }
  const auto frames = static_cast<std::int64_t>(observations.size());
  // The first frame sets the marker count that the later frames are checked against.
  const std::int64_t markers = observations.front().triangulated_data.dim(0);
  // The largest camera count decides the size; frames with fewer cameras keep NaN in the rest.
  // Without any per-camera errors the array has the shape {0, frames, markers}.
  std::int64_t cameras = 0;
  for (const Observation3d& o : observations) {
    if (o.reprojection_error_by_camera)
      cameras = std::max(cameras, o.reprojection_error_by_camera->dim(0));
  }
  Trajectory3d result;
  result.start_frame = observations.front().frame_number;
  result.end_frame = observations.back().frame_number;
  result.triangulated_data = make_array(std::vector<std::int64_t>{frames, markers, 3}, NaN);
  result.reprojection_error = make_array(std::vector<std::int64_t>{frames, markers}, NaN);
  result.reprojection_error_by_camera =
      make_array(std::vector<std::int64_t>{cameras, frames, markers}, NaN);
  for (std::int64_t f = 0; f < frames; ++f) {
    const Observation3d& o = observations[static_cast<std::size_t>(f)];
    // Must come before the copy below, since indexing an NdArray does no bounds check.
    if (o.triangulated_data.dim(0) != markers || o.triangulated_data.dim(1) != 3) {
      throw ValueError(fmt::format("Frame {} has a different number of markers", o.frame_number));
    }
    for (std::int64_t m = 0; m < markers; ++m) {
      for (int k = 0; k < 3; ++k) (*result.triangulated_data)(f, m, k) = o.triangulated_data(m, k);
      // An error array of another size is skipped without an exception, which leaves this frame's
      // errors at NaN.
      if (o.reprojection_error && o.reprojection_error->size() == markers) {
        (*result.reprojection_error)(f, m) =
            o.reprojection_error->values()[static_cast<std::size_t>(m)];
      }
      if (o.reprojection_error_by_camera && o.reprojection_error_by_camera->dim(1) == markers) {
        for (std::int64_t c = 0; c < o.reprojection_error_by_camera->dim(0); ++c) {
          (*result.reprojection_error_by_camera)(c, f, m) = (*o.reprojection_error_by_camera)(c, m);
        }
      }
    }
  }
  return result;
}

void save_to_arrays(const Trajectory3d& trajectory, const std::filesystem::path& folder,
                    std::string_view prefix) {
  std::string stem(prefix);
  // "take" becomes "take_", "take_" stays as it is, and an empty prefix adds nothing.
  if (!stem.empty() && !stem.ends_with('_')) stem += '_';
  std::filesystem::create_directories(folder);
  const auto save = [&](const NdArrayPtr& array, std::string_view name) {
    // A default-constructed Trajectory3d holds null pointers, so this has to run before the
    // dereference.
    if (!array) throw ValueError(fmt::format("Trajectory has no array for {}", name));
    runtime::save_npy(folder / fmt::format("{}{}", stem, name), array->values(), array->shape());
  };
  save(trajectory.triangulated_data, "3d_data_spatial_xyz.npy");
  save(trajectory.reprojection_error, "reprojection_error.npy");
  save(trajectory.reprojection_error_by_camera, "reprojection_error_by_camera.npy");
}

std::string_view to_string(FilterMethod method) {
  switch (method) {
    case FilterMethod::butter_low_pass:
      return "butter_low_pass";
  }
  return "";
}

std::string_view to_string(InterpolationMethod method) {
  switch (method) {
    case InterpolationMethod::linear:
      return "linear";
  }
  return "";
}

void to_json(Json& j, const FilterConfig& config) {
  j = Json{{"method", to_string(config.method)},
           {"cutoff", config.cutoff},
           {"sampling_rate", config.sampling_rate},
           {"order", config.order}};
}

void from_json(const Json& j, FilterConfig& config) {
  as_object(j, "FilterConfig");
  // Keys absent from the JSON end up at their defaults, not at what the caller's object held
  // before.
  config = FilterConfig{};
  if (j.contains("method")) {
    const std::string method = as_text(j.at("method"), "method");
    if (method != to_string(FilterMethod::butter_low_pass)) {
      throw ValueError(fmt::format("method: Input should be 'butter_low_pass', got '{}'", method));
    }
  }
  config.cutoff = number_field(j, "cutoff", config.cutoff);
  config.sampling_rate = number_field(j, "sampling_rate", config.sampling_rate);
  const std::int64_t order = integer_field(j, "order", config.order);
  // The value is read as 64 bits so that one too large for int is rejected here instead of being
  // changed by the cast below.
  if (order < std::numeric_limits<int>::min() || order > std::numeric_limits<int>::max()) {
    throw ValueError(fmt::format("order: Input should be a valid integer, got {}", order));
  }
  config.order = static_cast<int>(order);
}

void to_json(Json& j, const InterpolationConfig& config) {
  j = Json{{"method", to_string(config.method)}};
}

void from_json(const Json& j, InterpolationConfig& config) {
  as_object(j, "InterpolationConfig");
  config = InterpolationConfig{};
  if (j.contains("method")) {
    const std::string method = as_text(j.at("method"), "method");
    if (method != to_string(InterpolationMethod::linear)) {
      throw ValueError(fmt::format("method: Input should be 'linear', got '{}'", method));
    }
  }
}

}  // namespace quiltra::skeleton
