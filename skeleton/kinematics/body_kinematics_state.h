#pragma once
// Centroidal kinematics of the body in one live frame (mm, mm/s; world frame, z up, ground z = 0).
// The live payload carries the record as an optional field; nothing fills it yet, so it travels as
// null.

#include <optional>

#include "skeleton/data_models/json_fields.h"
#include "skeleton/data_models/trajectory3d.h"

namespace quiltra::skeleton {

struct BodyKinematicsState {
  Point3d center_of_mass;
  std::optional<Point3d> com_velocity;
  std::optional<Point3d> center_of_pressure;  // on the ground
  std::optional<Point3d> xcom;                // extrapolated centre of mass, on the ground
  std::optional<Point3d> cmp;                 // centroidal moment pivot, on the ground
  std::optional<Point3d> ellipsoid_semi_axes;
  std::optional<Point3d> ellipsoid_axis_x;  // unit vectors of the inertia ellipsoid's axes
  std::optional<Point3d> ellipsoid_axis_y;
  std::optional<Point3d> ellipsoid_axis_z;
  bool cop_is_estimated = true;
};

// A JSON object with the fields in declaration order; absent points as null.
void to_json(Json& j, const BodyKinematicsState& state);
void from_json(const Json& j, BodyKinematicsState& state);

}  // namespace quiltra::skeleton
