#pragma once
// Test-only: point maps written out as name/position pairs.

#include <Eigen/Core>
#include <initializer_list>
#include <utility>

#include "skeleton/realtime/named_table.h"

namespace quiltra::skeleton::test_support {

inline PointMap points(std::initializer_list<std::pair<const char*, Eigen::Vector3d>> items) {
  PointMap map;
  for (const auto& [name, position] : items) map.set(name, position);
  return map;
}

}  // namespace quiltra::skeleton::test_support
