/*
 * Holds what is known about one tracked region and guards how it changes. Positions enter as
 * tracked points, calculations read them through name lookups and add derived trajectories under
 * further names. Adding under an existing name replaces that entry alone, so nothing derived from
 * it is refreshed.
 */
#include "skeleton/models/aspect.h"

#include <fmt/format.h>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::skeleton {

Aspect::Aspect(std::string name, AnatomicalStructure anatomical_structure, Json metadata)
    : name_(std::move(name)),
      anatomical_structure_(std::move(anatomical_structure)),
      metadata_(std::move(metadata)) {
  // Checks the member, since the parameter has already been moved from.
  as_object(metadata_, "metadata");
}

Aspect Aspect::from_model_info(std::string name, const ModelInfo& model, Json metadata) {
  // Built in its own statement because it reads `name`, which the next line moves away.
  AnatomicalStructure structure = AnatomicalStructure::from_model_info(model, name);
  return Aspect(std::move(name), std::move(structure), std::move(metadata));
}

// The map key decides where a trajectory is stored, even if its own name() differs.
void Aspect::add_trajectory(const OrderedMap<Trajectory>& trajectories) {
  for (const auto& [name, trajectory] : trajectories) {
    const auto it = trajectories_.find(name);
    if (it != trajectories_.end()) {
      it->second = trajectory;
    } else {
      trajectories_.emplace(name, Trajectory(trajectory));
    }
  }
}

void Aspect::add_trajectory(const Trajectory& trajectory) {
  OrderedMap<Trajectory> single;
  single.emplace(trajectory.name(), Trajectory(trajectory));
  add_trajectory(single);
}

void Aspect::add_tracked_points(NdArrayPtr tracked_points) {
  add_trajectory(Trajectory::from_tracked_points_data(
      std::string(TrajectoryNames::XYZ), std::move(tracked_points), anatomical_structure_));
}

// Shapes are compared only when positions are already stored, so tracked points should be added
// first. The second dimension is held against the tracked points, not against the trajectory's own
// columns.
void Aspect::add_reprojection_error(NdArrayPtr errors) {
  const auto& tracked = anatomical_structure_.tracked_point_names();
  if (const Trajectory* positions = xyz()) {
    if (errors->dim(0) != positions->num_frames()) {
      throw ValueError(
          "First dimension of reprojection error must match the number of frames in the "
          "trajectory.");
    }
    if (errors->dim(1) != static_cast<std::int64_t>(tracked.size())) {
      throw ValueError(
          "Second dimension of reprojection error must match the number of landmark names in the "
          "trajectory.");
    }
  }
  // Built completely before the assignment, so an exception here leaves the earlier error in
  // place.
  Error error("reprojection_error", std::move(errors), tracked);
  reprojection_error_ = std::move(error);
}

// Merges the top level only: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, and a nested object
// is replaced whole.
void Aspect::add_metadata(const Json& metadata) {
  for (const auto& [key, value] : as_object(metadata, "metadata").items()) metadata_[key] = value;
}

// The pointer refers into this aspect's own map and is null for an unknown name, so callers must
// test it and must not keep it beyond the aspect.
const Trajectory* Aspect::trajectory(std::string_view name) const {
  const auto it = trajectories_.find(std::string(name));
  return it == trajectories_.end() ? nullptr : &it->second;
}

std::string Aspect::summary() const {
  std::vector<std::string> names;
  for (const auto& [name, trajectory] : trajectories_) names.push_back(name);
  return fmt::format(
      "Aspect: {}\n  Anatomical structure:\n{}\n  {} trajectories: {}\n  Reprojection error: {}\n"
      "  Metadata: {}",
      name_, anatomical_structure_.summary(), names.size(), runtime::py_repr(Json(names)),
      reprojection_error_ ? "yes" : "no", runtime::py_repr(metadata_));
}

}  // namespace quiltra::skeleton
