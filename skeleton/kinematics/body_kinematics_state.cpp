/*
 * Converts the body's kinematic state to and from JSON. Both directions walk the same table of key
 * and member pointer, so an optional point added there is written and read without further code.
 * Reading is more lenient than writing: optional points may be missing or null, while
 * center_of_mass is required.
 */
#include "skeleton/kinematics/body_kinematics_state.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/errors.h"

namespace quiltra::skeleton {
namespace {

using OptionalPoint = std::optional<Point3d> BodyKinematicsState::*;

// The optional points in field order, after center_of_mass.
constexpr std::array<std::pair<const char*, OptionalPoint>, 8> kOptionalPoints{{
    {"com_velocity", &BodyKinematicsState::com_velocity},
    {"center_of_pressure", &BodyKinematicsState::center_of_pressure},
    {"xcom", &BodyKinematicsState::xcom},
    {"cmp", &BodyKinematicsState::cmp},
    {"ellipsoid_semi_axes", &BodyKinematicsState::ellipsoid_semi_axes},
    {"ellipsoid_axis_x", &BodyKinematicsState::ellipsoid_axis_x},
    {"ellipsoid_axis_y", &BodyKinematicsState::ellipsoid_axis_y},
    {"ellipsoid_axis_z", &BodyKinematicsState::ellipsoid_axis_z},
}};

}  // namespace

void to_json(Json& j, const BodyKinematicsState& state) {
  j = Json::object();
  j["center_of_mass"] = state.center_of_mass;
  // Insertion follows the table, so its order is the key order of the encoded text.
  for (const auto& [key, field] : kOptionalPoints) {
    const auto& point = state.*field;
    j[key] = point ? Json(*point) : Json(nullptr);
  }
  j["cop_is_estimated"] = state.cop_is_estimated;
}

void from_json(const Json& j, BodyKinematicsState& state) {
  as_object(j, "BodyKinematicsState");
  // Clears points left from an earlier use of the object, since absent keys are skipped below.
  state = BodyKinematicsState{};
  state.center_of_mass = required_field(j, "center_of_mass", "BodyKinematicsState").get<Point3d>();
  for (const auto& [key, field] : kOptionalPoints) {
    const auto it = j.find(key);
    if (it != j.end() && !it->is_null()) state.*field = it->get<Point3d>();
  }
  if (const auto it = j.find("cop_is_estimated"); it != j.end()) {
    // Unlike the points, an explicit null is rejected here; only a missing key keeps the default
    // of true.
    if (!it->is_boolean()) throw ValueError("cop_is_estimated: Input should be a valid boolean");
    state.cop_is_estimated = it->get<bool>();
  }
}

}  // namespace quiltra::skeleton
