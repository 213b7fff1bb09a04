/*
 * Checks the ground and wrist corrections of Human on synthetic figures whose right answer is
 * known. Point functions of (frame, point) are turned into arrays, a Human is built from them, a
 * correction runs, and the resulting trajectories are compared with the figure's own coordinates.
 * The failure cases also take a snapshot of every value before the call, to show that a refused
 * correction leaves the actor as it was. Point numbers in the lambdas are columns of the whole
 * tracked array, across all aspects, and not columns of one trajectory.
 */
#include "runtime/types/numbers.h"
#include "skeleton/models/human.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "runtime/errors.h"
#include "skeleton/models/testdata/standing_figure.h"
#include "skeleton/models/tracking_model_files.h"
#include "skeleton/test_support.h"

namespace quiltra::skeleton {
namespace {

using testing::figure_point;
using testing::LogCapture;
using testing::message_of;
using Names = std::vector<std::string>;
using runtime::NaN;

// frames × points × 3 from a function of (frame, point).
NdArrayPtr array_of(std::int64_t frames, std::int64_t points,
                    const std::function<Eigen::Vector3d(std::int64_t, std::int64_t)>& at) {
  // The shape is frames, points, then x, y, z. `at` is called once per frame and point, and only
  // before this function returns, so callers may pass lambdas that capture locals by reference.
  auto array = make_array(std::vector<std::int64_t>{frames, points, 3});
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t m = 0; m < points; ++m) {
      const Eigen::Vector3d p = at(f, m);
      for (int axis = 0; axis < 3; ++axis) (*array)(f, m, axis) = p[axis];
    }
  }
  return array;
}

Eigen::Vector3d position(const Trajectory& trajectory, std::string_view marker,
                         std::int64_t frame) {
  return trajectory.marker(marker).row(frame).transpose();
}

void expect_near(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected,
                 const std::string& label) {
  // A NaN in either vector makes the norm NaN, and NaN < 1e-9 is false, so an unseen marker fails
  // the check instead of slipping through.
  EXPECT_LT((actual - expected).norm(), 1e-9)
      << label << ": " << actual.transpose() << " vs " << expected.transpose();
}

// Copies the values out, so the snapshot outlives trajectories that a correction replaces. Two
// snapshots of the same actor line up slot by slot as long as its aspects and trajectories stay
// the same; an added trajectory shows up as a different length.
std::vector<double> values_of(const Human& human) {
  std::vector<double> values;
  for (const auto& [name, aspect] : human.aspects()) {
    for (const auto& [trajectory_name, trajectory] : aspect.trajectories()) {
      const auto v = trajectory.as_array()->values();
      values.insert(values.end(), v.begin(), v.end());
    }
  }
  return values;
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // NaN never equals itself, so two NaN values in the same slot have to be accepted separately;
    // otherwise any figure with an unseen marker would look changed.
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  }
  return true;
}

// A MediaPipe figure whose feet and neck come from `feet_and_neck` (frame, point) where given.
Human figure_human(std::int64_t frames,
                   const std::function<Eigen::Vector3d(std::int64_t, std::int64_t)>& at) {
  return Human::from_tracked_points_array("human", MediapipeModelInfo(),
                                          *array_of(frames, testing::kAllPoints, at));
}

// The expected points are the same for both worlds: the figure is defined in its own ground frame,
// so a correct result undoes whatever world transform was applied to it. The comparison covers
// every tracked point of every aspect in all 16 frames, not only the still one.
TEST(HumanGround, RecoversTheFiguresOwnFrameFromAnyWorld) {
  for (const Eigen::Isometry3d& world :
       {Eigen::Isometry3d(Eigen::Isometry3d::Identity()), testing::tilted_world()}) {
    constexpr std::int64_t kFrames = 16;
    Human human = Human::from_tracked_points_array("human", MediapipeModelInfo(),
                                                   *testing::standing_figure(kFrames, world));
    // Created before the call whose messages it has to catch.
    LogCapture log;
    human.put_skeleton_on_ground();
    EXPECT_TRUE(log.contains("INFO Placing skeleton onto ground"));
    for (const auto& [aspect_name, range] : human.tracked_point_slices()) {
      const Trajectory& xyz = *human[aspect_name].xyz();
      EXPECT_EQ(xyz.landmark_names(), human[aspect_name].anatomical_structure().landmark_names());
      for (std::int64_t f = 0; f < kFrames; ++f) {
        for (std::int64_t m = range.start; m < range.stop; ++m) {
          // m counts columns of the whole tracked array, so the column within this trajectory is m
          // - range.start: in a slice starting at 40, point 42 is column 2. The stride is
          // num_markers() and not the slice's length, because a trajectory can also hold virtual
          // markers such as "neck_center".
          const Eigen::Vector3d p(xyz.as_array()->values().data() +
                                  ((f * xyz.num_markers()) + (m - range.start)) * 3);
          ASSERT_LT((p - figure_point(m, f)).norm(), 1e-9) << aspect_name << " " << m << " " << f;
        }
      }
    }
    // The still frame (3) has its feet centred on the origin.
    const Trajectory& body = *human["body"].xyz();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const char* foot : {"left_heel", "right_heel", "left_foot_index", "right_foot_index"}) {
      // Adding a quarter of each of the four markers gives their mean.
      centre += position(body, foot, 3) / 4.0;
    }
    expect_near(centre, Eigen::Vector3d::Zero(), "feet centre");
  }
}

// The standing figure as the RTMPose whole-body tracker delivers it: body points taken from the
// MediaPipe figure by name (the big toes at the foot indices, the small toes 30 mm outward and
// 20 mm back), the hands point by point, the face's first 68 points.
NdArrayPtr rtmpose_figure(std::int64_t frames, const Eigen::Isometry3d& world) {
  const ModelInfo rtmpose = RTMPoseModelInfo();
  const ModelInfo mediapipe = MediapipeModelInfo();
  const auto& mediapipe_body = mediapipe.aspects().at("body").tracked_points_names;
  // A name that is not found gives the length of the list, which the check against kBodyPoints
  // below is there to catch.
  auto mediapipe_index = [&](const std::string& name) {
    return static_cast<std::int64_t>(std::find(mediapipe_body.begin(), mediapipe_body.end(), name) -
                                     mediapipe_body.begin());
  };
  std::vector<std::function<Eigen::Vector3d(std::int64_t)>> points;
  // Points are appended slice by slice, so a point's place in `points` serves as its column in the
  // finished array. The slices therefore have to come in column order.
  for (const auto& [aspect, range] : rtmpose.tracked_point_slices()) {
    const auto& names = rtmpose.aspects().at(aspect).tracked_points_names;
    for (std::int64_t k = 0; k < range.stop - range.start; ++k) {
      std::string name = names[static_cast<std::size_t>(k)];
      double dx = 0.0, dy = 0.0;
      std::int64_t source = 0;
      if (aspect == "body") {
        const bool left = name.starts_with("left_");
        // The offset must be chosen before the name is rewritten, since afterwards nothing tells a
        // small toe from a big one. "left_small_toe" gets (-30, -20) and then becomes
        // "left_foot_index"; "left_big_toe" becomes the same name with no offset. Left is negative
        // x because +x points to the subject's right.
        if (name.ends_with("_small_toe")) {
          dx = left ? -30.0 : 30.0;
          dy = -20.0;
        }
        if (name.ends_with("_toe")) name = left ? "left_foot_index" : "right_foot_index";
        source = mediapipe_index(name);
        EXPECT_LT(source, testing::kBodyPoints) << name;
      } else if (aspect == "face") {
        source = testing::kFaceStart + k;
      } else {
        source = (aspect == "right_hand" ? testing::kRightHandStart : testing::kLeftHandStart) + k;
      }
      // Captures by value, because source, dx and dy are gone when the function is called. eval()
      // turns the sum into a plain vector; without it the lambda would return an Eigen expression
      // that refers to temporaries already destroyed.
      points.push_back([=](std::int64_t f) {
        return (figure_point(source, f) + Eigen::Vector3d(dx, dy, 0.0)).eval();
      });
    }
  }
  return array_of(frames, static_cast<std::int64_t>(points.size()),
                  [&](std::int64_t f, std::int64_t m) {
                    return (world * points[static_cast<std::size_t>(m)](f)).eval();
                  });
}

// One row of the parameterised test. Model and figure are functions, so they are built inside the
// running test and not while the tests are being registered.
struct TrackerCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest requires.
  std::string name;
  std::function<ModelInfo()> model;
  std::function<NdArrayPtr(std::int64_t, const Eigen::Isometry3d&)> figure;
  std::vector<std::string> feet;  // heels, then the markers at the toes
};

class HumanGroundByTracker : public ::testing::TestWithParam<TrackerCase> {};

// With ground and hands on, as a motion-capture run applies them: the still frame's feet centred on
// the origin, the floor at z = 0, the toes toward +y, the hands on the wrists.
TEST_P(HumanGroundByTracker, StandsOnTheFloorWithItsHandsOnItsWrists) {
  const TrackerCase& c = GetParam();
  constexpr std::int64_t kFrames = 16;
  constexpr std::int64_t kStill = 3;
  Human human = Human::from_tracked_points_array("human", c.model(),
                                                 *c.figure(kFrames, testing::tilted_world()));
  LogCapture log;
  // Grounding moves body and hands by one transform, so the distance between the two wrists is
  // still there afterwards and the hand step closes it in the ground frame.
  human.put_skeleton_on_ground();
  human.fix_hands_to_wrist();
  EXPECT_TRUE(log.contains("INFO Placing skeleton onto ground"));
  // Both corrections return early with a warning when markers are missing, so the absence of one
  // shows that neither was skipped.
  EXPECT_FALSE(log.contains("WARNING"));

  const Trajectory& body = *human["body"].xyz();
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  for (const auto& foot : c.feet) {
    const Eigen::Vector3d p = position(body, foot, kStill);
    EXPECT_NEAR(p.z(), 0.0, 1e-9) << foot;
    // Being in front of the centre must agree with not being a heel: "left_heel" expects y > 0 to
    // be false, "left_big_toe" expects it to be true. A heading turned by half a circle would fail
    // here.
    EXPECT_EQ(p.y() > 0, foot.find("heel") == std::string::npos) << foot;
    centre += p / 4.0;
  }
  expect_near(centre, Eigen::Vector3d::Zero(), "feet centre");
  // Both trackers are held to the same nose position, which works because the RTMPose figure has
  // its big toes where the MediaPipe figure has its foot indices.
  expect_near(position(body, "nose", kStill), figure_point(0, kStill), "nose");
  for (const auto& [hand, wrist] :
       {std::pair{"left_hand", "left_wrist"}, std::pair{"right_hand", "right_wrist"}}) {
    // Frame 7 is not the still frame, which shows that the wrists are joined frame by frame.
    expect_near(position(*human[hand].xyz(), "wrist", 7), position(body, wrist, 7), hand);
  }
}

// The RTMPose body carries "left_big_toe" and "right_big_toe", so that case finds its toes through
// the canonical mapping, while the MediaPipe body is matched by name directly.
INSTANTIATE_TEST_SUITE_P(
    Trackers, HumanGroundByTracker,
    ::testing::Values(TrackerCase{"MediaPipe",
                                  MediapipeModelInfo,
                                  testing::standing_figure,
                                  {"left_heel", "right_heel", "left_foot_index",
                                   "right_foot_index"}},
                      TrackerCase{"RTMPose",
                                  RTMPoseModelInfo,
                                  rtmpose_figure,
                                  {"left_heel", "right_heel", "left_big_toe", "right_big_toe"}}),
    [](const ::testing::TestParamInfo<TrackerCase>& info) { return info.param.name; });

TEST(HumanGround, StillFrameIsTheFirstOfTheStillestStep) {
  // Feet that never move: every step ties at 0 and frame 0 is taken. The upper body leans to the
  // side after frame 0, so another still frame would tilt the result.
  Human never_moves = figure_human(6, [](std::int64_t f, std::int64_t m) {
    // Every frame starts from the pose of frame 3, so the feet stand still and only the lean added
    // below changes from frame to frame.
    Eigen::Vector3d p = figure_point(m, 3);
    if (m < 23 && f > 0) p.x() += 40.0 * f;
    return p;
  });
  never_moves.put_skeleton_on_ground();
  const Trajectory& body = *never_moves["body"].xyz();
  expect_near(position(body, "neck_center", 0), Eigen::Vector3d(0, 0, 1450), "neck in frame 0");
  // The lean in frame 2 is 40 × 2 = 80, so x exceeds 70 when the axes come from frame 0. Had frame
  // 2 given the axes, its neck would lie on the z axis with x = 0.
  EXPECT_GT(position(body, "neck_center", 2).x(), 70.0);

  // Feet seen only in frames 10 to 20 of 25, stillest between 14 and 15; before 10 the feet would
  // be stiller still, but they are not seen there.
  Human partly_seen = figure_human(25, [](std::int64_t f, std::int64_t m) {
    // The four foot markers: both heels and both foot indices.
    const bool foot = m >= 29 && m <= 32;
    if (foot && (f < 10 || f > 20)) return Eigen::Vector3d(NaN, NaN, NaN).eval();
    Eigen::Vector3d p = figure_point(m, 3);
    // Frames 14 and 15 get no offset, so the step between them is 0. Any other step moves: 13 to
    // 14 by (0.1, 0.2, 0.3), about 0.37, and 15 to 16 by 0.2.
    if (f != 14 && f != 15) p += Eigen::Vector3d(0.1 * (f % 4), 0.2 * (f % 3), 0.3 * (f % 2));
    return p;
  });
  partly_seen.put_skeleton_on_ground();
  const Trajectory& grounded = *partly_seen["body"].xyz();
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  for (const char* foot : {"left_heel", "right_heel", "left_foot_index", "right_foot_index"}) {
    centre += position(grounded, foot, 14) / 4.0;
  }
  expect_near(centre, Eigen::Vector3d::Zero(), "feet centre in frame 14");
  expect_near(position(grounded, "nose", 14), figure_point(0, 3), "nose in frame 14");
  // The transform is applied to unseen frames too, but a marker that was NaN there stays NaN.
  EXPECT_TRUE(std::isnan(position(grounded, "left_heel", 3).x()));
}

ModelInfo body_model(const Names& body_names, bool with_neck) {
  Json body = {{"tracked_points", {{"type", "list"}, {"names", body_names}}}};
  // The neck is a virtual marker halfway between the shoulders: with x at -180 and 180 and z at
  // 1450 it lies at (0, 0, 1450). Leaving it out gives the case without "neck_center".
  if (with_neck) {
    body["virtual_marker_definitions"] = {
        {"neck_center",
         {{"marker_names", {"left_shoulder", "right_shoulder"}}, {"marker_weights", {0.5, 0.5}}}}};
  }
  return ModelInfo::from_config(Json{{"name", "test"},
                                     {"tracker_name", "test"},
                                     {"order", {"body"}},
                                     {"aspects", {{"body", body}}}});
}

TEST(HumanGround, RefusesWhatItCannotAlignAndChangesNothing) {
  const Names feet_and_shoulders = {"left_shoulder", "right_shoulder",  "left_heel",
                                    "right_heel",    "left_foot_index", "right_foot_index"};
  // In the order of feet_and_shoulders: 0 and 1 are the shoulders, 2 and 3 the heels, 4 and 5 the
  // toes. The cases below pick markers by these numbers.
  const std::vector<Eigen::Vector3d> rest = {{-180, 0, 1450}, {180, 0, 1450}, {-100, -100, 0},
                                             {100, -100, 0},  {-100, 100, 0}, {100, 100, 0}};
  // Ignores the frame, so every step has zero motion and the first frame is chosen. That is why
  // the expected messages name still frame 0.
  const auto standing = [&](std::int64_t, std::int64_t m) { return rest[m]; };
  struct Case {
    std::string label;
    ModelInfo model;
    std::int64_t frames;
    std::function<Eigen::Vector3d(std::int64_t, std::int64_t)> at;
    std::string error;  // "" for a warning that changes nothing
  };
  const std::vector<Case> cases = {
      {"no foot markers", body_model({"left_shoulder", "right_shoulder", "left_heel"}, true), 3,
       [&](std::int64_t, std::int64_t m) { return rest[m]; }, ""},
      {"no neck centre", body_model(feet_and_shoulders, false), 3, standing,
       "KeyError 'neck_center'"},
      {"a single frame", body_model(feet_and_shoulders, true), 1, standing,
       "ValueError No two consecutive frames see all four foot markers; cannot find a still frame "
       "to put the skeleton on the ground"},
      {"no two consecutive frames with all feet", body_model(feet_and_shoulders, true), 4,
       [&](std::int64_t f, std::int64_t m) {
         // Hides a different foot marker in each frame: the left heel in frame 0, the right heel
         // in frame 1, then the left and right toes. Each marker is missing just once, yet no step
         // sees all four. One NaN coordinate is enough to make a marker unseen.
         return m == 2 + f % 4 ? Eigen::Vector3d(NaN, 0, 0) : rest[m];
       },
       "ValueError No two consecutive frames see all four foot markers; cannot find a still frame "
       "to put the skeleton on the ground"},
      {"neck in the direction of the toes", body_model(feet_and_shoulders, true), 3,
       [&](std::int64_t, std::int64_t m) {
         // Puts the neck at (0, 900, 0). The feet centre is the origin and the toes lie toward +y,
         // so up and forward coincide and their cross product is zero.
         return m < 2 ? Eigen::Vector3d(m == 0 ? -10 : 10, 900, 0) : rest[m];
       },
       "ValueError Cannot define ground axes in still frame 0: forward × up (forward parallel to "
       "up) has no direction"},
      {"neck unseen in the still frame", body_model(feet_and_shoulders, true), 3,
       [&](std::int64_t, std::int64_t m) { return m == 0 ? Eigen::Vector3d(NaN, 0, 0) : rest[m]; },
       "ValueError Cannot define ground axes in still frame 0: the direction to the neck has no "
       "direction"},
      {"toes on the feet centre", body_model(feet_and_shoulders, true), 3,
       [&](std::int64_t, std::int64_t m) {
         // Moves the toes onto the heels, so the feet centre and the forward point are both (0,
         // -100, 0) and the direction between them has no length.
         return m >= 4 ? Eigen::Vector3d(m == 4 ? -100 : 100, -100, 0) : rest[m];
       },
       "ValueError Cannot define ground axes in still frame 0: the direction to the toes has no "
       "direction"},
  };
  for (const Case& c : cases) {
    // Counts the tracked points only; a virtual neck is not part of the input array.
    const std::int64_t points =
        static_cast<std::int64_t>(c.model.aspects().at("body").tracked_points_names.size());
    Human human =
        Human::from_tracked_points_array("human", c.model, *array_of(c.frames, points, c.at));
    const std::vector<double> before = values_of(human);
    LogCapture log;
    std::string error;
    // The exception's type goes into the text, so one comparison checks both type and message, and
    // an empty string means that nothing was thrown. An exception of another type would escape and
    // fail the test.
    try {
      human.put_skeleton_on_ground();
    } catch (const KeyError& e) {
      error = std::string("KeyError ") + e.what();
    } catch (const ValueError& e) {
      error = std::string("ValueError ") + e.what();
    }
    EXPECT_EQ(error, c.error) << c.label;
    if (c.error.empty()) {
      EXPECT_TRUE(log.contains("WARNING Missing foot markers necessary to put skeleton on ground."))
          << c.label;
    }
    // Checked for every case, whether it threw or only warned.
    EXPECT_TRUE(same_values(values_of(human), before)) << c.label;
  }
}

TEST(HumanHands, MoveEachHandOntoTheBodysWrist) {
  constexpr std::int64_t kFrames = 5;
  Human human = figure_human(kFrames, [](std::int64_t f, std::int64_t m) {
    if (m == 15 && f == 2) return Eigen::Vector3d(NaN, NaN, NaN).eval();  // left wrist unseen
    return figure_point(m, f);
  });
  // Copies, because the correction replaces the hands' trajectories. The old positions remain
  // readable through them, since the shifted values are written to a new array.
  const Trajectory left_before = *human["left_hand"].xyz();
  const Trajectory right_before = *human["right_hand"].xyz();
  human.fix_hands_to_wrist();
  const Trajectory& body = *human["body"].xyz();
  for (const auto& [hand, wrist, before] :
       {std::tuple{"left_hand", "left_wrist", &left_before},
        std::tuple{"right_hand", "right_wrist", &right_before}}) {
    const Trajectory& moved = *human[hand].xyz();
    EXPECT_EQ(moved.landmark_names(), before->landmark_names());
    for (std::int64_t f = 0; f < kFrames; ++f) {
      // Only the left hand loses frame 2. The thumb tip itself was seen there, so its NaN can come
      // only from the offset to the unseen body wrist.
      if (f == 2 && std::string(hand) == "left_hand") {
        for (const double v : moved.marker("thumb_tip").row(f)) EXPECT_TRUE(std::isnan(v));
        continue;
      }
      expect_near(position(moved, "wrist", f), position(body, wrist, f), hand);
      // The hand keeps its shape.
      expect_near(position(moved, "thumb_tip", f) - position(moved, "wrist", f),
                  position(*before, "thumb_tip", f) - position(*before, "wrist", f), hand);
    }
  }

  // With a rigid body the wrists come from it.
  Human rigid = figure_human(kFrames, figure_point);
  const Trajectory& xyz = *rigid["body"].xyz();
  auto lifted = make_array(xyz.as_array()->shape());
  for (std::size_t i = 0; i < lifted->values().size(); ++i) {
    // Values lie in x, y, z triples, so i % 3 == 2 picks z: indices 2, 5 and 8 are raised by 50
    // and the others copied.
    lifted->values()[i] = xyz.as_array()->values()[i] + (i % 3 == 2 ? 50.0 : 0.0);
  }
  rigid["body"].add_trajectory(Trajectory("rigid_3d_xyz", lifted, xyz.landmark_names()));
  rigid.fix_hands_to_wrist();
  // The plain body wrist is 50 lower than the rigid one, so taking the wrist from "3d_xyz" would
  // miss by 50 and fail.
  expect_near(position(*rigid["right_hand"].xyz(), "wrist", 1),
              position(xyz, "right_wrist", 1) + Eigen::Vector3d(0, 0, 50), "rigid wrist");
}

TEST(HumanHands, StopOrFailWithoutHandsOrWrists) {
  // A model of body and face only has no hands.
  {
    const ModelInfo mediapipe = MediapipeModelInfo();
    Json dictionary = mediapipe;
    // Shortening the order is enough to drop the hands: the constructor creates the optional
    // aspects named there and no others.
    dictionary["order"] = {"body", "face"};
    Human human("human", ModelInfo::from_model_dict(dictionary));
    EXPECT_EQ(human.left_hand(), nullptr);
    EXPECT_NE(human.face(), nullptr);
    LogCapture log;
    // No points were ever added. The check for hands comes before any positions are read, so this
    // warns instead of throwing KeyError.
    human.fix_hands_to_wrist();
    EXPECT_TRUE(log.contains("WARNING No hands aspects found - cannot fix hands to wrist"));
  }
  const auto model_with = [](const Names& body, const Names& hand) {
    const Json hand_entry = {{"tracked_points", {{"type", "list"}, {"names", hand}}}};
    return ModelInfo::from_config(
        Json{{"name", "test"},
             {"tracker_name", "test"},
             {"order", {"body", "left_hand", "right_hand"}},
             {"aspects",
              {{"body", {{"tracked_points", {{"type", "list"}, {"names", body}}}}},
               {"left_hand", hand_entry},
               {"right_hand", hand_entry}}}});
  };
  const auto human_of = [](const ModelInfo& model) {
    // The array must be as wide as the tracked points of all aspects together: with two names for
    // the body and two for each hand that is 6.
    std::int64_t points = 0;
    for (const auto& [name, aspect] : model.aspects()) points += aspect.num_tracked_points;
    return Human::from_tracked_points_array(
        "human", model, *array_of(2, points, [](std::int64_t f, std::int64_t m) {
          // Finite and different for every point and frame, so a moved hand would show up in the
          // comparison of values.
          return Eigen::Vector3d(m, f, 1);
        }));
  };
  {
    // Both hands have a "wrist" and only the body lacks one, so the warning lists the body alone.
    Human human = human_of(model_with({"nose", "hip"}, {"wrist", "tip"}));
    const std::vector<double> before = values_of(human);
    LogCapture log;
    human.fix_hands_to_wrist();
    EXPECT_TRUE(
        log.contains("WARNING Wrist markers missing from ['body']. Cannot fix hands to wrist"));
    EXPECT_TRUE(same_values(values_of(human), before));
  }
  {
    // "hand_wrist" contains "wrist" and so gets past the check that only warns; the exact lookup
    // of "wrist" then throws.
    Human human = human_of(model_with({"left_wrist", "right_wrist"}, {"hand_wrist", "tip"}));
    EXPECT_EQ(message_of<KeyError>([&] { human.fix_hands_to_wrist(); }), "'wrist'");
  }
}

}  // namespace
}  // namespace quiltra::skeleton
