/*
 * Checks the board description's geometry, validation and JSON form without any image or detector.
 * Validation is tested in its two stages: the constructor refuses impossible boards, while a board
 * with too many markers for its own dictionary is refused only when check_markers_fit_dictionary
 * is called. Whole messages are compared, so their wording and the order of the checks are part of
 * what must stay.
 */
#include "tracking/detectors/charuco/charuco_board_definition.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::tracking {
namespace {

TEST(CharucoBoardDefinition, LetterSizeBoardGeometry) {
  // 5 × 3 squares leave (5 − 1) · (3 − 1) = 8 inner corners, and the marker side is 0.8 · 54 =
  // 43.2 mm.
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  EXPECT_EQ(board.n_corners(), 8);
  EXPECT_DOUBLE_EQ(board.aruco_marker_length_mm(), 43.2);
  EXPECT_EQ(board.aruco_dictionary_enum, cv::aruco::DICT_4X4_250);
  const auto corners = board.corner_positions_board_frame();
  ASSERT_EQ(corners.rows(), 8);
  // Four corners to a row: k = 6 is column 2, row 1, so (108, 54, 0). Small multiples of 54 are
  // exact in double, which allows plain equality.
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(corners(k, 0), 54.0 * (k % 4));
    EXPECT_EQ(corners(k, 1), 54.0 * (k / 4));
    EXPECT_EQ(corners(k, 2), 0.0);
  }
  EXPECT_EQ(board.aruco_dictionary()->bytesList.rows, 250);
  EXPECT_EQ(CharucoBoardDefinition::create_test_data_7x5().n_corners(), 24);
}

TEST(CharucoBoardDefinition, ValidationMessagesInOrder) {
  auto message = [](auto&& make) -> std::string {
    try {
      make();
    } catch (const ValueError& e) {
      return e.what();
    }
    return "no error";
  };
  // A ratio of exactly 1 is refused too: the comparison is strict.
  EXPECT_EQ(message([] { CharucoBoardDefinition(5, 3, 54.0, 1.0); }),
            "aruco_marker_length_mm (54.0) must be < square_length_mm (54.0)");
  // The marker check comes first.
  EXPECT_EQ(message([] { CharucoBoardDefinition(1, 3, 10.0, 1.5); }),
            "aruco_marker_length_mm (15.0) must be < square_length_mm (10.0)");
  // The default ratio passes the marker check, so this time the count of squares is what fails.
  EXPECT_EQ(message([] { CharucoBoardDefinition(1, 3, 54.0); }),
            "Board must have at least 2x2 squares, got 1x3");
}

// Every predefined dictionary: its size is OpenCV's, and a board of it is refused exactly when it
// has more markers than the dictionary holds.
TEST(CharucoBoardDefinition, MarkersMustFitTheDictionary) {
  for (int dictionary = 0; dictionary <= cv::aruco::DICT_APRILTAG_36h11; ++dictionary) {
    const CharucoBoardDefinition small(2, 2, 10.0, 0.8, dictionary);
    const int size = cv::aruco::getPredefinedDictionary(dictionary)->bytesList.rows;
    EXPECT_EQ(small.dictionary_size(), size) << dictionary;
    // 2 · size / 2 markers fill the dictionary exactly; one more row of two squares adds just one
    // marker.
    const CharucoBoardDefinition full(2, size, 10.0, 0.8, dictionary);
    EXPECT_EQ(full.n_markers(), size);
    EXPECT_NO_THROW(full.check_markers_fit_dictionary()) << dictionary;
    if (size < 2320) {  // beyond every dictionary the constructor refuses it
      const CharucoBoardDefinition over(2, size + 1, 10.0, 0.8, dictionary);
      EXPECT_THROW(over.check_markers_fit_dictionary(), ValueError) << dictionary;
    }
  }
  EXPECT_THROW(CharucoBoardDefinition(5, 3, 54.0, 0.8, -1), ValueError);
  EXPECT_THROW(CharucoBoardDefinition(5, 3, 54.0, 0.8, cv::aruco::DICT_APRILTAG_36h11 + 1),
               ValueError);
  // A board only measured (the solver's) may hold more markers than its default dictionary.
  EXPECT_NO_THROW(CharucoBoardDefinition(30, 30, 20.0));
}

TEST(CharucoBoardDefinition, JsonCarriesTheDerivedLengthButRefusesItOnInput) {
  const auto board = CharucoBoardDefinition(7, 5, 58.0);
  const auto json = board.to_json();
  EXPECT_EQ(json.dump(),
            R"({"squares_x":7,"squares_y":5,"square_length_mm":58.0,"marker_length_ratio":0.8,)"
            R"("aruco_dictionary_enum":2,"aruco_marker_length_mm":46.400000000000006})");
  // The output of to_json is not valid input as it stands: the derived length has to be erased
  // first.
  EXPECT_THROW(CharucoBoardDefinition::from_json(json), ValueError);
  auto fields = json;
  fields.erase("aruco_marker_length_mm");
  EXPECT_EQ(CharucoBoardDefinition::from_json(fields), board);
  // An integer is accepted for the length, and the two omitted fields take the constructor's
  // defaults.
  EXPECT_EQ(CharucoBoardDefinition::from_json(
                {{"squares_x", 5}, {"squares_y", 3}, {"square_length_mm", 54}}),
            CharucoBoardDefinition::create_letter_size_5x3());
  EXPECT_THROW(CharucoBoardDefinition::from_json({{"squares_x", 5}, {"squares_y", 3}}), ValueError);
}

}  // namespace
}  // namespace quiltra::tracking
