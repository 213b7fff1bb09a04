#include "tracking/detectors/charuco/charuco_board_definition.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::tracking {

CharucoBoardDefinition::CharucoBoardDefinition(int squares_x, int squares_y,
                                               double square_length_mm, double marker_length_ratio,
                                               int aruco_dictionary_enum)
    : squares_x(squares_x),
      squares_y(squares_y),
      square_length_mm(square_length_mm),
      marker_length_ratio(marker_length_ratio),
      aruco_dictionary_enum(aruco_dictionary_enum) {
  if (aruco_marker_length_mm() >= square_length_mm) {
    throw ValueError(fmt::format("aruco_marker_length_mm ({}) must be < square_length_mm ({})",
                                 runtime::py_float_repr(aruco_marker_length_mm()),
                                 runtime::py_float_repr(square_length_mm)));
  }
  if (squares_x < 2 || squares_y < 2) {
    throw ValueError(
        fmt::format("Board must have at least 2x2 squares, got {}x{}", squares_x, squares_y));
  }
}

Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>
CharucoBoardDefinition::corner_positions_board_frame() const {
  const int columns = squares_x - 1;
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> corners(n_corners(), 3);
  for (int k = 0; k < n_corners(); ++k) {
    corners.row(k) << (k % columns) * square_length_mm, (k / columns) * square_length_mm, 0.0;
  }
  return corners;
}

cv::Ptr<cv::aruco::Dictionary> CharucoBoardDefinition::aruco_dictionary() const {
  return cv::aruco::getPredefinedDictionary(aruco_dictionary_enum);
}

nlohmann::ordered_json CharucoBoardDefinition::to_json() const {
  return {{"squares_x", squares_x},
          {"squares_y", squares_y},
          {"square_length_mm", square_length_mm},
          {"marker_length_ratio", marker_length_ratio},
          {"aruco_dictionary_enum", aruco_dictionary_enum},
          {"aruco_marker_length_mm", aruco_marker_length_mm()}};
}

CharucoBoardDefinition CharucoBoardDefinition::from_json(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw ValueError("CharucoBoardDefinition must be a JSON object");
  constexpr std::array<std::string_view, 5> kKnown{"squares_x", "squares_y", "square_length_mm",
                                                   "marker_length_ratio", "aruco_dictionary_enum"};
  for (const auto& [key, value] : json.items()) {
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end()) {
      throw ValueError(fmt::format("CharucoBoardDefinition: unknown field '{}'", key));
    }
  }
  auto integer = [&](std::string_view key) -> int {
    if (!json.contains(key))
      throw ValueError(fmt::format("CharucoBoardDefinition: field '{}' is required", key));
    if (!json.at(key).is_number_integer()) {
      throw ValueError(fmt::format("CharucoBoardDefinition: {} must be an integer", key));
    }
    return json.at(key).get<int>();
  };
  auto real = [&](std::string_view key) -> double {
    if (!json.contains(key))
      throw ValueError(fmt::format("CharucoBoardDefinition: field '{}' is required", key));
    if (!json.at(key).is_number()) {
      throw ValueError(fmt::format("CharucoBoardDefinition: {} must be a number", key));
    }
    return json.at(key).get<double>();
  };
  return {integer("squares_x"), integer("squares_y"), real("square_length_mm"),
          json.contains("marker_length_ratio") ? real("marker_length_ratio") : 0.8,
          json.contains("aruco_dictionary_enum") ? integer("aruco_dictionary_enum")
                                                 : static_cast<int>(cv::aruco::DICT_4X4_250)};
}

}  // namespace quiltra::tracking
