#pragma once
// One anatomical region of a tracked subject (a body, a face, a hand, a calibration board): its
// validated anatomy, its named trajectories in insertion order, its reprojection error and
// metadata.

#include <optional>
#include <string>
#include <string_view>

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/data_models/json_fields.h"
#include "skeleton/data_models/model_info.h"
#include "skeleton/models/trajectory.h"

namespace quiltra::skeleton {

class Aspect {
 public:
  // `metadata` must be a JSON object (ValueError otherwise).
  Aspect(std::string name, AnatomicalStructure anatomical_structure,
         Json metadata = Json::object());
  static Aspect from_model_info(std::string name, const ModelInfo& model, Json metadata);

  const std::string& name() const { return name_; }
  const AnatomicalStructure& anatomical_structure() const { return anatomical_structure_; }
  const OrderedMap<Trajectory>& trajectories() const { return trajectories_; }
  const std::optional<Error>& reprojection_error() const { return reprojection_error_; }
  const Json& metadata() const { return metadata_; }

  // Stores each trajectory under its key: an existing name is replaced in place, a new one goes
  // last.
  void add_trajectory(const OrderedMap<Trajectory>& trajectories);
  void add_trajectory(const Trajectory& trajectory);
  // Builds and stores the "3d_xyz" trajectory from the raw tracked points (frames × points × 3).
  void add_tracked_points(NdArrayPtr tracked_points);
  // Sets the "reprojection_error" Error (frames × tracked points); with a "3d_xyz" trajectory the
  // frame count and the tracked point count must match it (ValueError). Unchanged on failure.
  void add_reprojection_error(NdArrayPtr errors);
  // Merges the pairs of a JSON object into the metadata (later values win).
  void add_metadata(const Json& metadata);

  const Trajectory* xyz() const { return trajectory(TrajectoryNames::XYZ); }
  const Trajectory* rigid_xyz() const { return trajectory(TrajectoryNames::RIGID_XYZ); }
  const Trajectory* total_body_com() const { return trajectory(TrajectoryNames::TOTAL_BODY_COM); }
  const Trajectory* segment_com() const { return trajectory(TrajectoryNames::SEGMENT_COM); }
  const Trajectory* trajectory(std::string_view name) const;

  std::string summary() const;

 private:
  std::string name_;
  AnatomicalStructure anatomical_structure_;
  OrderedMap<Trajectory> trajectories_;
  std::optional<Error> reprojection_error_;
  Json metadata_;
};

}  // namespace quiltra::skeleton
