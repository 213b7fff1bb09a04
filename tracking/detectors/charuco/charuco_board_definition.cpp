/*
 * Describes a ChArUco board by its squares, lengths and dictionary, and refuses values it cannot
 * work with. The constructor checks the ranges, and loading from JSON ends in that constructor, so
 * both routes meet the same limits; the loader adds checks of field names and types. Whether the
 * markers fit the chosen dictionary is a separate call, since construction compares them only with
 * the largest one.
 */
#include "tracking/detectors/charuco/charuco_board_definition.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/utilities/json_int.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::tracking {
namespace {

// Markers of each of OpenCV's predefined dictionaries, by number (DICT_4X4_50 …
// DICT_APRILTAG_36h11).
constexpr std::array<int, 21> DICTIONARY_SIZES = {50,   100,  250,  1000, 50,   100,  250,
                                                  1000, 50,   100,  250,  1000, 50,   100,
                                                  250,  1000, 1024, 30,   35,   2320, 587};
// Worked out at compile time as 2320; the constructor uses it as the marker limit whichever
// dictionary is chosen.
constexpr int LARGEST_DICTIONARY_SIZE =
    *std::max_element(DICTIONARY_SIZES.begin(), DICTIONARY_SIZES.end());

// A length OpenCV can take: positive and finite also as the float its board model stores (1e-300
// is positive as a double and 0 as a float).
bool usable_length(double length) {
  // The length is tested again after narrowing because 1e39 is finite as a double but infinite as
  // a float. NaN fails the comparisons and is refused too.
  const auto stored = static_cast<float>(length);
  return length > 0.0 && stored > 0.0f && std::isfinite(stored);
}

}  // namespace

// Inside the body the plain names mean the parameters, while member functions read the fields,
// which the initialiser list has already set. The order of the checks decides which message a
// board with several bad values gets.
CharucoBoardDefinition::CharucoBoardDefinition(int squares_x, int squares_y,
                                               double square_length_mm, double marker_length_ratio,
                                               int aruco_dictionary_enum)
    : squares_x(squares_x),
      squares_y(squares_y),
      square_length_mm(square_length_mm),
      marker_length_ratio(marker_length_ratio),
      aruco_dictionary_enum(aruco_dictionary_enum) {
  // NaN compares false here and passes on to the later checks, which are written to refuse it.
  if (aruco_marker_length_mm() >= square_length_mm) {
    throw ValueError(fmt::format("aruco_marker_length_mm ({}) must be < square_length_mm ({})",
                                 runtime::py_float_repr(aruco_marker_length_mm()),
                                 runtime::py_float_repr(square_length_mm)));
  }
  // A 2x2 board is the smallest with an inner corner, (2 - 1) * (2 - 1) = 1. The limit also keeps
  // the column count that corner_positions_board_frame divides by at 1 or more.
  if (squares_x < 2 || squares_y < 2) {
    throw ValueError(
        fmt::format("Board must have at least 2x2 squares, got {}x{}", squares_x, squares_y));
  }
  if (!usable_length(square_length_mm)) {
    throw ValueError(fmt::format(
        "square_length_mm must be a positive length that single precision holds, got {}",
        runtime::py_float_repr(square_length_mm)));
  }
  // Written as a negation so that NaN, which is not above 0 either, is refused.
  if (!(marker_length_ratio > 0.0)) {
    throw ValueError(fmt::format("marker_length_ratio must be above 0, got {}",
                                 runtime::py_float_repr(marker_length_ratio)));
  }
  if (!usable_length(aruco_marker_length_mm())) {
    throw ValueError(fmt::format(
        "marker_length_ratio gives a marker length that single precision cannot hold, got {}",
        runtime::py_float_repr(marker_length_ratio)));
  }
  // OpenCV compares the two as floats: lengths apart as doubles may be one float.
  if (static_cast<float>(aruco_marker_length_mm()) >= static_cast<float>(square_length_mm)) {
    // For example, 0.999999999 and 1.0 differ as doubles, but floats just below 1 are about 6e-8
    // apart, so both become 1.0f.
    throw ValueError(fmt::format(
        "aruco_marker_length_mm ({}) must be < square_length_mm ({}) in single precision",
        runtime::py_float_repr(aruco_marker_length_mm()),
        runtime::py_float_repr(square_length_mm)));
  }
  // The number is used as an index into DICTIONARY_SIZES, so 0 to 20 are accepted; dictionary_size
  // relies on this bound.
  if (aruco_dictionary_enum < 0 ||
      aruco_dictionary_enum >= static_cast<int>(DICTIONARY_SIZES.size())) {
    throw ValueError(fmt::format("Unknown ArUco dictionary: {} (OpenCV's are numbered 0 to {})",
                                 aruco_dictionary_enum, DICTIONARY_SIZES.size() - 1));
  }
  // Widened before multiplying, since 100000 x 100000 squares would overflow an int. Half the
  // squares carry a marker, rounded down: 5 x 3 gives 15 / 2 = 7.
  const std::int64_t markers = std::int64_t{squares_x} * squares_y / 2;
  if (markers > LARGEST_DICTIONARY_SIZE) {
    throw ValueError(
        fmt::format("A {}x{} board has {} markers, more than any ArUco dictionary holds ({})",
                    squares_x, squares_y, markers, LARGEST_DICTIONARY_SIZE));
  }
}

int CharucoBoardDefinition::dictionary_size() const {
  return DICTIONARY_SIZES.at(static_cast<std::size_t>(aruco_dictionary_enum));
}

// Needed in addition to the constructor's limit: an 8 x 13 board has 52 markers, far below 2320,
// yet dictionary 0 holds only 50.
void CharucoBoardDefinition::check_markers_fit_dictionary() const {
  if (n_markers() > dictionary_size()) {
    throw ValueError(
        fmt::format("A {}x{} board has {} markers, more than ArUco dictionary {} holds ({})",
                    squares_x, squares_y, n_markers(), aruco_dictionary_enum, dictionary_size()));
  }
}

// Lists the inner corners row by row with x changing fastest, the first one at the origin. On a 5
// x 4 board with 30 mm squares there are 4 columns, so k = 6 gives x = (6 % 4) * 30 = 60 and y =
// (6 / 4) * 30 = 30.
Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>
CharucoBoardDefinition::corner_positions_board_frame() const {
  const int columns = squares_x - 1;
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> corners(n_corners(), 3);
  for (int k = 0; k < n_corners(); ++k) {
    // The division must stay in integers to give the row index; only the product with the length
    // is a double.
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
  // Unknown names are refused before anything is read, because a misspelt optional field would
  // otherwise quietly take its default.
  for (const auto& [key, value] : json.items()) {
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end()) {
      throw ValueError(fmt::format("CharucoBoardDefinition: unknown field '{}'", key));
    }
  }
  auto integer = [&](std::string_view key) -> int {
    if (!json.contains(key))
      throw ValueError(fmt::format("CharucoBoardDefinition: field '{}' is required", key));
    const auto& value = json.at(key);
    // The JSON library holds 3.0 as a floating-point number, so it is refused here although its
    // value is whole.
    if (!value.is_number_integer()) {
      throw ValueError(fmt::format("CharucoBoardDefinition: {} must be an integer", key));
    }
    // A plain conversion to int could silently change a number that is too large; an empty result
    // here becomes a range error instead.
    const auto number = runtime::json_int(value);
    if (!number) {
      throw ValueError(
          fmt::format("CharucoBoardDefinition: {} is out of range, got {}", key, value.dump()));
    }
    return *number;
  };
  auto real = [&](std::string_view key) -> double {
    if (!json.contains(key))
      throw ValueError(fmt::format("CharucoBoardDefinition: field '{}' is required", key));
    // Integers count as numbers too, so 30 and 30.0 load alike.
    if (!json.at(key).is_number()) {
      throw ValueError(fmt::format("CharucoBoardDefinition: {} must be a number", key));
    }
    return json.at(key).get<double>();
  };
  // Only the last two fields are optional. Braced initialisers are evaluated from left to right,
  // so the first bad field in this order is the one reported, and the constructor checks the
  // values after all have been read.
  return {integer("squares_x"), integer("squares_y"), real("square_length_mm"),
          json.contains("marker_length_ratio") ? real("marker_length_ratio") : 0.8,
          json.contains("aruco_dictionary_enum") ? integer("aruco_dictionary_enum")
                                                 : static_cast<int>(cv::aruco::DICT_4X4_250)};
}

}  // namespace quiltra::tracking
