/*
 * Reads, checks and writes the triangulation settings as JSON. A single name table serves both
 * directions, so whatever spelling to_json writes, from_json accepts. Reading checks the type of a
 * value as it is met and the ranges once at the end, through validate.
 */
#include "processing/tasks/triangulation/triangulation_config.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/utilities/json_int.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

struct FieldNames {
  std::string_view name;
  std::string_view alias;
};
// from_json and to_json address these entries by index, so reordering them would tie names to the
// wrong settings.
constexpr std::array<FieldNames, 4> kFields{{
    {"use_outlier_rejection", "useOutlierRejection"},
    {"minimum_cameras_for_triangulation", "minimumCamerasForTriangulation"},
    {"maximum_cameras_to_drop", "maximumCamerasToDrop"},
    {"target_reprojection_error", "targetReprojectionError"},
}};

template <class T>
T read_field(const nlohmann::ordered_json& value, std::string_view key) {
  // Types are checked strictly because the library's own conversion would turn 2.7 into the int 2.
  // An integer is accepted for a double, but 2.0 is refused for an int. A type without a branch
  // here fails to compile, since the lambda would then return nothing.
  const bool ok = [&] {
    if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
    if constexpr (std::is_same_v<T, int>) return value.is_number_integer();
    if constexpr (std::is_same_v<T, double>) return value.is_number();
  }();
  if (!ok)
    throw ValueError(fmt::format("TriangulationConfig: {} has a value of the wrong type: {}", key,
                                 value.dump()));
  if constexpr (std::is_same_v<T, int>) {
    const auto number = runtime::json_int(value);
    if (!number) {
      throw ValueError(
          fmt::format("TriangulationConfig: {} is out of range, got {}", key, value.dump()));
    }
    return *number;
  } else {
    return value.get<T>();
  }
}

}  // namespace

void TriangulationConfig::validate() const {
  if (minimum_cameras_for_triangulation < 2) {
    throw ValueError(fmt::format("minimum_cameras_for_triangulation must be >= 2, got {}",
                                 minimum_cameras_for_triangulation));
  }
  if (maximum_cameras_to_drop < 0) {
    throw ValueError(
        fmt::format("maximum_cameras_to_drop must be >= 0, got {}", maximum_cameras_to_drop));
  }
  // Written as a negated comparison so that NaN is refused as well.
  if (!(target_reprojection_error > 0.0)) {
    throw ValueError(fmt::format("target_reprojection_error must be > 0, got {}",
                                 runtime::py_float_repr(target_reprojection_error)));
  }
}

TriangulationConfig TriangulationConfig::from_json(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw ValueError("TriangulationConfig must be a JSON object");
  // Keys that are absent keep their defaults, so {} gives the default settings. If both spellings
  // of a field appear, the later one wins.
  TriangulationConfig config;
  for (const auto& [key, value] : json.items()) {
    if (key == kFields[0].name || key == kFields[0].alias) {
      config.use_outlier_rejection = read_field<bool>(value, key);
    } else if (key == kFields[1].name || key == kFields[1].alias) {
      config.minimum_cameras_for_triangulation = read_field<int>(value, key);
    } else if (key == kFields[2].name || key == kFields[2].alias) {
      config.maximum_cameras_to_drop = read_field<int>(value, key);
    } else if (key == kFields[3].name || key == kFields[3].alias) {
      config.target_reprojection_error = read_field<double>(value, key);
    } else {
      throw ValueError(fmt::format("TriangulationConfig: unknown field '{}'", key));
    }
  }
  // Runs after the loop, so ranges are judged on the complete settings, defaults included.
  config.validate();
  return config;
}

nlohmann::ordered_json TriangulationConfig::to_json(bool by_alias) const {
  auto name = [&](int i) { return std::string(by_alias ? kFields[i].alias : kFields[i].name); };
  // The ordered type keeps insertion order, so the output lists the fields in the sequence
  // assigned here.
  nlohmann::ordered_json json;
  json[name(0)] = use_outlier_rejection;
  json[name(1)] = minimum_cameras_for_triangulation;
  json[name(2)] = maximum_cameras_to_drop;
  json[name(3)] = target_reprojection_error;
  return json;
}

}  // namespace quiltra::processing
