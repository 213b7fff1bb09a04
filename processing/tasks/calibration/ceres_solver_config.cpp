/*
 * Turns the solver settings into JSON and back, and refuses thresholds that the outlier rounds
 * can't use. Reading starts from a default-constructed struct and overwrites just the fields whose
 * keys are present, so a key left out keeps its default. Plain numbers and switches go through
 * read_into, which checks the JSON type first, while the nested intrinsics object has its own
 * reader. validate runs once the whole object is read; code that fills the struct by hand has to
 * call it itself.
 */
#include "processing/tasks/calibration/ceres_solver_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

// Reads `value` into `field`, refusing a JSON type that does not fit the field.
template <class T>
void read_into(T& field, const nlohmann::ordered_json& value, std::string_view record,
               std::string_view key) {
  // Stays false for a T outside the three branches, so such a field is refused at run time
  // whatever its value.
  bool fits = false;
  if constexpr (std::is_same_v<T, bool>) {
    fits = value.is_boolean();
  } else if constexpr (std::is_same_v<T, int>) {
    // True for signed and unsigned JSON integers alike. A number with a fraction is refused rather
    // than truncated: 2.5 for max_iterations throws.
    fits = value.is_number_integer();
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers fit a double too, so a threshold written as 0 is read as 0.0.
    fits = value.is_number();
  }
  if (!fits) {
    throw ValueError(
        fmt::format("{}: {} has a value of the wrong type: {}", record, key, value.dump()));
  }
  field = value.get<T>();
}

void require_object(const nlohmann::ordered_json& json, std::string_view record) {
  if (!json.is_object()) throw ValueError(fmt::format("{} must be a JSON object", record));
}

[[noreturn]] void unknown_field(std::string_view record, std::string_view key) {
  throw ValueError(fmt::format("{}: unknown field '{}'", record, key));
}

}  // namespace

// Appends in block order, which keeps the result sorted without a sort. With k1 also switched on,
// the default [2, 3, 4, 5, 6, 7] becomes [2, 3, 5, 6, 7]. shared_focal_length has no part here: it
// ties fx to fy but does not hold them constant.
std::vector<int> IntrinsicsOptimizationMode::constant_indices() const {
  std::vector<int> indices;
  if (!optimize_focal_length) indices.insert(indices.end(), {0, 1});
  if (!optimize_principal_point) indices.insert(indices.end(), {2, 3});
  if (!optimize_k1) indices.push_back(4);
  if (!optimize_k2) indices.push_back(5);
  if (!optimize_tangential) indices.insert(indices.end(), {6, 7});
  return indices;
}

IntrinsicsOptimizationMode IntrinsicsOptimizationMode::from_json(
    const nlohmann::ordered_json& json) {
  constexpr std::string_view kRecord = "IntrinsicsOptimizationMode";
  // Needed before the loop: items() on a null runs zero times, which would yield the defaults
  // unnoticed.
  require_object(json, kRecord);
  IntrinsicsOptimizationMode mode;
  for (const auto& [key, value] : json.items()) {
    if (key == "optimize_focal_length") {
      read_into(mode.optimize_focal_length, value, kRecord, key);
    } else if (key == "shared_focal_length") {
      read_into(mode.shared_focal_length, value, kRecord, key);
    } else if (key == "optimize_principal_point") {
      read_into(mode.optimize_principal_point, value, kRecord, key);
    } else if (key == "optimize_k1") {
      read_into(mode.optimize_k1, value, kRecord, key);
    } else if (key == "optimize_k2") {
      read_into(mode.optimize_k2, value, kRecord, key);
    } else if (key == "optimize_tangential") {
      read_into(mode.optimize_tangential, value, kRecord, key);
    } else {
      unknown_field(kRecord, key);
    }
  }
  return mode;
}

// Keys come out in the order assigned here, since ordered_json keeps insertion order.
nlohmann::ordered_json IntrinsicsOptimizationMode::to_json() const {
  nlohmann::ordered_json json;
  json["optimize_focal_length"] = optimize_focal_length;
  json["shared_focal_length"] = shared_focal_length;
  json["optimize_principal_point"] = optimize_principal_point;
  json["optimize_k1"] = optimize_k1;
  json["optimize_k2"] = optimize_k2;
  json["optimize_tangential"] = optimize_tangential;
  return json;
}

void CeresCalibrationSolverConfig::validate() const {
  // The rounds' thresholds are spaced on a logarithmic scale: they must be positive.
  for (const auto& [name, value] :
       {std::pair{"initial_outlier_threshold_px", initial_outlier_threshold_px},
        std::pair{"final_outlier_threshold_px", final_outlier_threshold_px}}) {
    // The negated comparison refuses NaN as well: NaN > 0.0 is false, whereas a test for value <=
    // 0.0 would let it through.
    if (!(value > 0.0)) {
      throw ValueError(fmt::format("{} must be > 0, got {}", name, runtime::py_float_repr(value)));
    }
  }
  // Equal thresholds pass, such as 2.0 and 2.0. NaN is already ruled out above.
  if (initial_outlier_threshold_px < final_outlier_threshold_px) {
    throw ValueError(
        fmt::format("initial_outlier_threshold_px ({}) must be >= final_outlier_threshold_px ({})",
                    runtime::py_float_repr(initial_outlier_threshold_px),
                    runtime::py_float_repr(final_outlier_threshold_px)));
  }
}

CeresCalibrationSolverConfig CeresCalibrationSolverConfig::from_json(
    const nlohmann::ordered_json& json) {
  constexpr std::string_view kRecord = "CeresCalibrationSolverConfig";
  require_object(json, kRecord);
  CeresCalibrationSolverConfig config;
  for (const auto& [key, value] : json.items()) {
    if (key == "max_iterations") {
      read_into(config.max_iterations, value, kRecord, key);
    } else if (key == "function_tolerance") {
      read_into(config.function_tolerance, value, kRecord, key);
    } else if (key == "parameter_tolerance") {
      read_into(config.parameter_tolerance, value, kRecord, key);
    } else if (key == "gradient_tolerance") {
      read_into(config.gradient_tolerance, value, kRecord, key);
    } else if (key == "intrinsics_mode") {
      config.intrinsics_mode = IntrinsicsOptimizationMode::from_json(value);
    } else if (key == "intrinsics_prior_weight") {
      read_into(config.intrinsics_prior_weight, value, kRecord, key);
    } else if (key == "pin_camera_0") {
      read_into(config.pin_camera_0, value, kRecord, key);
    } else if (key == "pin_camera_id") {
      // Handled apart from read_into, which has no string case. Null means no chosen id, the same
      // state as leaving the key out.
      if (value.is_null()) {
        config.pin_camera_id.reset();
      } else if (value.is_string()) {
        config.pin_camera_id = value.get<std::string>();
      } else {
        throw ValueError(
            fmt::format("{}: {} has a value of the wrong type: {}", kRecord, key, value.dump()));
      }
    } else if (key == "outlier_rejection_iterations") {
      read_into(config.outlier_rejection_iterations, value, kRecord, key);
    } else if (key == "initial_outlier_threshold_px") {
      read_into(config.initial_outlier_threshold_px, value, kRecord, key);
    } else if (key == "final_outlier_threshold_px") {
      read_into(config.final_outlier_threshold_px, value, kRecord, key);
    } else if (key == "min_corners_per_frame") {
      read_into(config.min_corners_per_frame, value, kRecord, key);
    } else if (key == "verbose") {
      read_into(config.verbose, value, kRecord, key);
    } else {
      unknown_field(kRecord, key);
    }
  }
  // Has to wait until the loop ends, since the two thresholds are judged together and may come in
  // either order. An initial threshold of 1.0 given alone is refused against the default final one
  // of 2.0.
  config.validate();
  return config;
}

nlohmann::ordered_json CeresCalibrationSolverConfig::to_json() const {
  nlohmann::ordered_json json;
  json["max_iterations"] = max_iterations;
  json["function_tolerance"] = function_tolerance;
  json["parameter_tolerance"] = parameter_tolerance;
  json["gradient_tolerance"] = gradient_tolerance;
  json["intrinsics_mode"] = intrinsics_mode.to_json();
  json["intrinsics_prior_weight"] = intrinsics_prior_weight;
  json["pin_camera_0"] = pin_camera_0;
  // Written as null when unset, so the key is always present and from_json maps it back to an
  // empty optional. Both arms are wrapped because the conditional needs one common type.
  json["pin_camera_id"] =
      pin_camera_id ? nlohmann::ordered_json(*pin_camera_id) : nlohmann::ordered_json(nullptr);
  json["outlier_rejection_iterations"] = outlier_rejection_iterations;
  json["initial_outlier_threshold_px"] = initial_outlier_threshold_px;
  json["final_outlier_threshold_px"] = final_outlier_threshold_px;
  json["min_corners_per_frame"] = min_corners_per_frame;
  json["verbose"] = verbose;
  return json;
}

}  // namespace quiltra::processing
