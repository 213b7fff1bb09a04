/*
 * Pins the exact JSON text of a state with one optional point set, including key order and nulls,
 * and checks that decoding loses nothing.
 */
#include "skeleton/kinematics/body_kinematics_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quiltra::skeleton {
namespace {

TEST(BodyKinematicsState, EncodesEveryFieldInOrderWithNulls) {
  BodyKinematicsState state;
  state.center_of_mass = {1.0, 2.0, 900.0};
  state.xcom = Point3d{1.5, 2.0, 0.0};
  const Json encoded = state;
  EXPECT_EQ(encoded.dump(),
            R"({"center_of_mass":{"x":1.0,"y":2.0,"z":900.0},"com_velocity":null,)"
            R"("center_of_pressure":null,"xcom":{"x":1.5,"y":2.0,"z":0.0},"cmp":null,)"
            R"("ellipsoid_semi_axes":null,"ellipsoid_axis_x":null,"ellipsoid_axis_y":null,)"
            R"("ellipsoid_axis_z":null,"cop_is_estimated":true})");
  const BodyKinematicsState decoded = encoded.get<BodyKinematicsState>();
  // The states are compared through their JSON because the struct defines no equality operator.
  EXPECT_EQ(Json(decoded), encoded);
}

}  // namespace
}  // namespace quiltra::skeleton
