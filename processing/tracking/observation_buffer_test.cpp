/*
 * Checks how buffered observations become arrays, and which errors come up when they cannot be
 * stacked. The frames are built with the synthetic charuco stage, whose coordinates encode corner
 * id and frame number, so an expected value shows which row and frame it came from.
 */
#include "processing/tracking/observation_buffer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "processing/testing/synthetic_board.h"
#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

const auto kBoard = tracking::CharucoBoardDefinition::create_letter_size_5x3();

// Corner 7 at frame 11 lies at (107, 211): x depends only on the id, y only on the frame.
tracking::Observation charuco_frame(std::int64_t frame, std::vector<int> ids) {
  test_rig::CornerDetections seen;
  for (int id : ids) {
    seen.ids.push_back(id);
    seen.pixels.emplace_back(100.0 + id, 200.0 + frame);
  }
  tracking::Observation observation;
  observation.frame_number = frame;
  observation.stages.append_new("charuco", test_rig::charuco_stage(kBoard, seen));
  return observation;
}

TEST(ObservationBuffer, StageArrayKeepsTheBoardCornersAndBlanksUnseenOnes) {
  ObservationBuffer buffer;
  // Frame numbers do not index the array: frames 10 and 11 become its entries 0 and 1, in the
  // order added.
  buffer.add_observation(charuco_frame(10, {0, 1, 2, 3, 4, 5, 6, 7}));
  buffer.add_observation(charuco_frame(11, {0, 7}));
  EXPECT_EQ(buffer.size(), 2u);
  const auto corners = buffer.to_stage_array("charuco", kBoard.n_corners());
  EXPECT_EQ(corners.shape(), (std::vector<std::int64_t>{2, 8, 3}));
  EXPECT_EQ(corners(0, 3, 0), 103.0);
  EXPECT_EQ(corners(1, 7, 1), 211.0);
  for (int axis = 0; axis < 3; ++axis) EXPECT_TRUE(std::isnan(corners(1, 3, axis)));
  // Without a cut the marker corners follow the board corners.
  const int n_markers = kBoard.squares_x * kBoard.squares_y / 2;
  EXPECT_EQ(buffer.to_stage_array("charuco").dim(1), 8 + 4 * n_markers);
  // The whole tree flattened, visibility not applied.
  EXPECT_EQ(buffer.to_keypoints_array().shape(),
            (std::vector<std::int64_t>{2, 8 + 4 * n_markers, 3}));
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_THROW(buffer.to_stage_array("charuco"), ValueError);
  EXPECT_THROW(buffer.to_keypoints_array(), ValueError);
}

TEST(ObservationBuffer, MissingStageNamesTheFrame) {
  ObservationBuffer buffer;
  buffer.add_observation(charuco_frame(0, {0}));
  tracking::Observation body;
  body.frame_number = 41;
  // This stage has a name but no keypoints, so the frame adds 0 points to the flattened array
  // while the charuco frame adds all of its own.
  body.stages.append_new("body", tracking::StageObservation{.name = "body"});
  buffer.add_observation(body);
  try {
    // Frame 0 passes and the second observation fails; the message gives its frame number, 41, not
    // its position, 1.
    buffer.to_stage_array("charuco", 8);
    // Reached only if nothing was thrown.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "ObservationBuffer.to_stage_array: stage 'charuco' missing from observation at "
                 "frame 41");
  }
  // A stage without keypoints counts as missing.
  try {
    // The first observation has no "body" stage, so the loop stops there and the message names
    // frame 0.
    buffer.to_stage_array("body");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "ObservationBuffer.to_stage_array: stage 'body' missing from observation at "
                 "frame 0");
  }
  // Different point counts per frame cannot be stacked.
  EXPECT_THROW(buffer.to_keypoints_array(), ValueError);
}

}  // namespace
}  // namespace quiltra::processing
