/*
 * Checks that an observation survives the codec exactly and that malformed messages are refused.
 * One sample holding awkward values feeds both tests: the first encodes it, decodes it and
 * compares, the second spoils one copy per case and expects the same error type from each.
 */
#include "runtime/types/numbers.h"
#include "tracking/data_primitives/observation_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::tracking {
namespace {

using runtime::NaN;

Observation sample_observation() {
  Observation observation;
  observation.frame_number = 42;
  observation.image_size = {480, 640};
  StageObservation body;
  body.name = "body";
  body.bounding_boxes = {BoundingBox(1.5, 2.5, 300.25, 400.0, 0.875)};
  Eigen::MatrixXd xyz(3, 3);
  // Row 1 is an undetected point. 1e-300 would become 0 as a float, and -0.0 differs from 0.0 only
  // in its sign bit, so both expose losses that ordinary numbers would hide.
  xyz << 10.0, 20.0, 0.0, NaN, NaN, NaN, 1e-300, -0.0, 7.0;
  body.keypoints =
      Keypoints({"nose", "left_eye", "right_eye"}, xyz, Eigen::Vector3d(0.9, 0.0, 0.1));
  StageObservation hand;
  hand.name = "right_hand";
  hand.detector_ran = false;
  hand.keypoints = Keypoints::empty({"wrist"});
  body.children.append_new("right_hand", hand);
  observation.stages.append_new("body", body);
  StageObservation charuco;
  charuco.name = "charuco";
  observation.stages.append_new("charuco", charuco);
  return observation;
}

TEST(ObservationCodec, CrossesEveryBitNaNAndStageOrderIncluded) {
  const auto original = sample_observation();
  const auto message = observation_to_message(original);
  const auto decoded =
      observation_from_message(runtime::decode_message(runtime::encode_message(message)));
  // Compares encoded forms because NaN is unequal to itself, so comparing the coordinates directly
  // would fail even when they are intact.
  EXPECT_EQ(runtime::encode_message(observation_to_message(decoded)),
            runtime::encode_message(message));
  EXPECT_EQ(decoded.frame_number, 42);
  EXPECT_EQ(decoded.image_size, (std::array<int, 2>{480, 640}));
  EXPECT_FALSE(decoded.timestamp.has_value());
  ASSERT_EQ(decoded.stages.size(), 2u);
  EXPECT_EQ(decoded.stages.begin()->first, "body");
  const auto& body = decoded.stages.at("body");
  EXPECT_EQ(body.bounding_boxes, original.stages.at("body").bounding_boxes);
  EXPECT_TRUE(std::isnan(body.keypoints->xyz()(1, 2)));
  // Only the sign bit tells -0.0 from 0.0; an equality check would accept either.
  EXPECT_TRUE(std::signbit(body.keypoints->xyz()(2, 1)));
  EXPECT_EQ(body.keypoints->index_of("right_eye"), 2);
  EXPECT_FALSE(body.children.at("right_hand").detector_ran);
  EXPECT_FALSE(decoded.stages.at("charuco").keypoints.has_value());
  EXPECT_EQ(decoded.to_keypoints().names(), original.to_keypoints().names());

  auto stamped = original;
  stamped.timestamp = 12.5;
  EXPECT_EQ(observation_from_message(observation_to_message(stamped)).timestamp, 12.5);
}

TEST(ObservationCodec, MalformedFormsAreValueErrors) {
  auto message = observation_to_message(sample_observation());
  auto short_xyz = message;
  // Four names now stand against the 9 coordinates of three points, where 12 are needed.
  short_xyz["stages"][0]["keypoints"]["names"].push_back("extra");
  auto no_frame = message;
  no_frame.erase("frame_number");
  auto bad_box = message;
  // Five values pass the whole-box check, so the refusal has to come from the box itself: x1 = 5
  // lies beyond x2 = 4.
  bad_box["stages"][0]["bounding_boxes"] =
      runtime::doubles_field(std::vector<double>{5, 5, 4, 9, 1});
  auto wrong_kind = message;
  // Text in place of two integers makes the JSON library throw, which exercises the conversion to
  // ValueError.
  wrong_kind["image_size"] = "big";
  for (const auto& bad : {short_xyz, no_frame, bad_box, wrong_kind}) {
    EXPECT_THROW(observation_from_message(bad), ValueError) << bad.dump();
  }
}

}  // namespace
}  // namespace quiltra::tracking
