/*
 * Checks a calibration tracker against real TOML files in a scratch folder, feeding it
 * observations projected from known 3-D points so that its output can be compared with the truth.
 * The fixture redirects the base folder through an environment variable, builds a three-camera rig
 * and can write that rig to the path the tracker looks at by default. The cases cover loading, the
 * output without a calibration, reloading, invalidation after repeated failures, the limits on
 * warnings and a change of source. Modification times drive the reloads, so a test that changes a
 * file also moves its time forward before calling check_for_update.
 */
#include "processing/pipeline/realtime/calibration_state_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "processing/tasks/calibration/calibration_copies.h"
#include "processing/testing/synthetic_rig.h"
#include "runtime/types/numbers.h"
#include "testing/log_capture.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using runtime::NaN;
// The warnings expected further down spell this count out as "12 keypoints", so a change here has
// to be made in those strings too.
constexpr int kPoints = 12;

// A known three-camera rig written as the last-successful calibration of a scratch base folder,
// and noise-free observations of known points (stage "body", points "p0", "p1", ...).
class CalibrationStateTrackerTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the base folder is already redirected when a test asks for the
  // default path or creates a tracker.
  void SetUp() override {
    // Copied into a string at once, because the pointer getenv returns may no longer be usable
    // after setenv replaces the variable.
    if (const char* previous = std::getenv("QUILTRA_BASE_FOLDER")) saved_base_ = previous;
    ::setenv("QUILTRA_BASE_FOLDER", scratch_.path().c_str(), 1);
    calibration_.cameras = test_rig::camera_ring(3);
    truth_ = test_rig::random_points(kPoints, 11);
  }
  // A variable that was not set before the test is removed again instead of being left empty, so
  // later tests in the process find the environment as it was.
  void TearDown() override {
    if (saved_base_) {
      ::setenv("QUILTRA_BASE_FOLDER", saved_base_->c_str(), 1);
    } else {
      ::unsetenv("QUILTRA_BASE_FOLDER");
    }
  }

  // Asks the production function for the path, so the rig is written exactly where the tracker
  // will look.
  fs::path last_successful() const { return get_last_successful_calibration_toml_path(); }
  // The parent folder is created first because the target may lie in a folder that does not exist
  // yet, such as "elsewhere" in the source change test.
  void write_calibration(const fs::path& path) {
    fs::create_directories(path.parent_path());
    calibration_.dump_anipose_toml(path);
    bump_mtime(path);
  }
  // Each write gets a later modification time, however fast the test runs.
  void bump_mtime(const fs::path& path) {
    // The first write is stamped one second ahead of the clock and the second two seconds ahead.
    // Two writes in the same instant therefore still differ by a whole second, enough for file
    // systems with coarse time stamps.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++writes_));
  }

  // One observation per camera, optionally shifted by (dx, 0) px.
  tracking::Observation observation(int camera, double dx = 0.0) const {
    // Projects the true points into all cameras at once; the loop then picks out the pixels of the
    // requested one.
    const auto pixels = calibration_.get_triangulator().project(truth_);
    std::vector<std::string> names;
    tracking::PointArray xyz(kPoints, 3);
    for (int p = 0; p < kPoints; ++p) {
      names.push_back("p" + std::to_string(p));
      // The pixels are ordered by camera, then by point, with two doubles each. With 12 points,
      // point 3 of camera 1 starts at (1 * 12 + 3) * 2 = 30.
      const double* px = pixels.data() + (camera * kPoints + p) * 2;
      xyz.row(p) << px[0] + dx, px[1], 0.0;
    }
    tracking::Observation o;
    // Height comes first, then width. The planar projection test relies on both: it centres x on
    // 640, half the width, and measures upwards from row 720.
    o.image_size = {720, 1280};
    o.stages["body"].name = "body";
    o.stages["body"].keypoints =
        tracking::Keypoints::from_rows(names, xyz, Eigen::VectorXd::Ones(kPoints));
    return o;
  }
  // Only camera 0 takes the shift, so a non-zero dx makes the views contradict each other instead
  // of moving them all alike.
  std::vector<tracking::Observation> all_observations(double dx = 0.0) const {
    return {observation(0, dx), observation(1), observation(2)};
  }
  // Pairs the ids with the observations by position, so there may be fewer ids than observations
  // but not more. The map holds pointers into the vector, which must therefore outlive the map and
  // the call that uses it.
  static FrameObservations frame(const std::vector<tracking::Observation>& observations,
                                 const std::vector<std::string>& ids) {
    FrameObservations map;
    for (std::size_t i = 0; i < ids.size(); ++i) map.insert_or_assign(ids[i], &observations[i]);
    return map;
  }
  // The size check comes first, so the lookups by name run only on a result of the right size. A
  // failed ASSERT leaves this helper only; the calling test goes on.
  void expect_truth(const AngulationResult& result) const {
    ASSERT_EQ(result.points.size(), static_cast<std::size_t>(kPoints));
    for (int p = 0; p < kPoints; ++p) {
      const auto& point = result.points.at("p" + std::to_string(p));
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(point[a], truth_[p * 3 + a], 1e-3) << p;
      EXPECT_LT(result.errors_px->at("p" + std::to_string(p)), 1e-3);
    }
  }

  test_helpers::ScratchFolder scratch_{"calibration_state"};
  // Empty only when the variable was unset; a variable set to an empty string is still saved and
  // restored.
  std::optional<std::string> saved_base_;
  CalibrationResult calibration_{.board =
                                     tracking::CharucoBoardDefinition::create_letter_size_5x3()};
  // Flat triples: coordinate a of point p is at p * 3 + a, so the y of point 2 is at index 7.
  std::vector<double> truth_;
  // Grows with each stamp and is never reset within a test, which keeps later stamps ahead of
  // earlier ones.
  int writes_ = 0;
};

// The file exists before the tracker does, so the load happens inside create_and_try_load and no
// check_for_update is needed.
TEST_F(CalibrationStateTrackerTest, TriangulatesAKnownRigWithinAThousandthOfAMillimetre) {
  write_calibration(last_successful());
  // The capture has to start before the tracker is created, or the load message tested below would
  // be missed.
  test_helpers::LogCapture logs;
  auto tracker = CalibrationStateTracker::create_and_try_load();
  ASSERT_TRUE(tracker.is_valid());
  EXPECT_EQ(tracker.calibration_path(), last_successful());
  EXPECT_TRUE(logs.contains("INFO Loaded calibration from " + last_successful().string() +
                            " with 3 cameras: ['cam_0', 'cam_1', 'cam_2']"));
  const auto observations = all_observations();
  // Exact ids, ids resolved by number, and a subset of two cameras, each twice (cached).
  for (const auto& ids : std::vector<std::vector<std::string>>{
           {"cam_0", "cam_1", "cam_2"}, {"0", "1", "2"}, {"cam_2", "cam_0"}}) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      std::vector<tracking::Observation> used;
      // The last character of an id selects its observation, so both "cam_2" and "2" take
      // observations[2]. This works only for ids ending in a single digit. The vector follows the
      // order of ids, which for the last set is camera 2, then camera 0.
      for (const auto& id : ids) used.push_back(observations[id.back() - '0']);
      const auto result = tracker.try_angulate(7, frame(used, ids), 60.0);
      ASSERT_TRUE(result.has_value());
      expect_truth(*result);
    }
  }
  EXPECT_EQ(tracker.consecutive_failures(), 0);
  // Names are matched once per set of live ids: the heuristic match of "0" is logged when its set
  // begins, not again for the set's second frame.
  int matched = 0;
  for (const auto& line : logs.lines())
    matched += line.find("Camera id '0' matched to 'cam_0'") != std::string::npos;
  EXPECT_EQ(matched, 1);
}

// The fixture writes no file by itself, so the default path is empty here and creation ends in the
// warning, not in an exception.
TEST_F(CalibrationStateTrackerTest, WithoutAFileOneCameraGetsItsPlanarProjectionAndTwoGetNothing) {
  test_helpers::LogCapture logs;
  auto tracker = CalibrationStateTracker::create_and_try_load();
  EXPECT_FALSE(tracker.is_valid());
  EXPECT_FALSE(tracker.calibration_path().has_value());
  EXPECT_TRUE(logs.contains("WARNING No calibration file found at " + last_successful().string() +
                            ". Triangulation will be disabled until a calibration TOML is present "
                            "at this path."));
  const auto observations = all_observations();
  const auto single = tracker.try_angulate(1, frame(observations, {"cam_0"}), 60.0);
  ASSERT_TRUE(single.has_value());
  // An unset errors_px marks a result that was not triangulated, since a single view has no
  // reprojection error to report.
  EXPECT_FALSE(single->errors_px.has_value());
  ASSERT_EQ(single->points.size(), static_cast<std::size_t>(kPoints));
  const auto& xyz = observations[0].stages.at("body").keypoints->xyz();
  // Planar coordinates put x relative to the image centre, y at zero and z upwards from the bottom
  // edge. A point at pixel (700, 500) of the 1280 by 720 image becomes (60, 0, 220).
  EXPECT_EQ(single->points.at("p3"),
            (std::array<double, 3>{xyz(3, 0) - 640.0, 0.0, 720.0 - xyz(3, 1)}));
  // Two cameras without a calibration cannot be combined, and the tracker returns no value instead
  // of picking one of them.
  EXPECT_FALSE(tracker.try_angulate(1, frame(observations, {"cam_0", "cam_1"}), 60.0));
}

// With a calibration loaded, one matched camera gives no points: pixels never enter the 3-D stream.
TEST_F(CalibrationStateTrackerTest, WithACalibrationASingleMatchedCameraGivesAnEmptyResult) {
  write_calibration(last_successful());
  auto tracker = CalibrationStateTracker::create_and_try_load();
  const auto observations = all_observations();
  // Both live ids of the second set stand for cam_1, so two observations still amount to a single
  // view and cannot be triangulated.
  for (const auto& ids : std::vector<std::vector<std::string>>{{"cam_1"}, {"1", "cam_1"}}) {
    const auto result = tracker.try_angulate(3, frame(observations, ids), 60.0);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->points.empty());
    // Here errors_px is set although there are no points, which tells this result from the planar
    // one given without a calibration.
    EXPECT_TRUE(result->errors_px.has_value());
  }
  EXPECT_TRUE(tracker.is_valid());
}

TEST_F(CalibrationStateTrackerTest, ANewFileLoadsAtTheNextCheckOnceAndABadOneIsRetriedUntilGood) {
  auto tracker = CalibrationStateTracker::create_and_try_load();
  // With no file at the path there is nothing to load, so the check returns false.
  EXPECT_FALSE(tracker.check_for_update());
  write_calibration(last_successful());
  test_helpers::LogCapture logs;
  EXPECT_TRUE(tracker.check_for_update());
  EXPECT_TRUE(tracker.is_valid());
  EXPECT_FALSE(tracker.check_for_update());  // unchanged: once

  // A malformed file: the old calibration stays and the file is retried at every check.
  std::ofstream(last_successful()) << "[cam_0\nname = ";
  // The stream is a temporary, so the text is written and closed before the stamp is set. Without
  // the new stamp the file would carry the current time, which can be earlier than the future time
  // given to the good file before it.
  bump_mtime(last_successful());
  const auto observations = all_observations();
  for (int check = 0; check < 3; ++check) {
    // False means that nothing was loaded, not that nothing has changed: the file differs from the
    // loaded one during all three checks.
    EXPECT_FALSE(tracker.check_for_update());
    ASSERT_TRUE(tracker.is_valid());
    expect_truth(
        tracker.try_angulate(1, frame(observations, {"cam_0", "cam_1", "cam_2"}), 60.0).value());
  }
  // Counted before the one-camera file is written, so the three warnings belong to the three
  // checks of the malformed file.
  int failures = 0;
  for (const auto& line : logs.lines())
    failures += line.rfind("WARNING Failed to load calibration from", 0) == 0;
  EXPECT_EQ(failures, 3);
  // A one-camera file also fails to load.
  auto one_camera = calibration_;
  // Only the copy shrinks; calibration_ keeps its three cameras because it is written again below
  // as the good file.
  one_camera.cameras.resize(1);
  one_camera.dump_anipose_toml(last_successful());
  bump_mtime(last_successful());
  EXPECT_FALSE(tracker.check_for_update());
  write_calibration(last_successful());
  EXPECT_TRUE(tracker.check_for_update());
  EXPECT_TRUE(tracker.is_valid());
}

// Odd frames fail through an id the rig does not know, even frames through a camera with too few
// points. Both kinds add to the same count of consecutive failures.
TEST_F(CalibrationStateTrackerTest, TenFailingFramesInvalidateAndATouchedFileReloads) {
  write_calibration(last_successful());
  auto tracker = CalibrationStateTracker::create_and_try_load();
  test_helpers::LogCapture logs;
  const auto observations = all_observations();
  // A separate copy is cut down, because the complete observations are needed again after the
  // reload.
  auto short_one = observations;
  auto& kp = *short_one[2].stages["body"].keypoints;
  // Camera 2 keeps only p0, one row against the twelve of the other cameras, which is the mismatch
  // the even frames send.
  kp = tracking::Keypoints::from_rows({"p0"}, kp.xyz().topRows(1), Eigen::VectorXd::Ones(1));
  for (int frame_number = 1; frame_number <= 10; ++frame_number) {
    // Unknown ids and mismatched point counts fail the frame; nothing is raised.
    const auto result =
        frame_number % 2
            ? tracker.try_angulate(frame_number, frame(observations, {"cam_0", "cam_9"}), 60.0)
            : tracker.try_angulate(frame_number, frame(short_one, {"cam_0", "cam_1", "cam_2"}),
                                   60.0);
    EXPECT_FALSE(result.has_value());
    // The calibration survives nine failures and is dropped by the tenth: after frame 9 it is
    // still valid, after frame 10 it is not.
    EXPECT_EQ(tracker.is_valid(), frame_number < 10);
  }
  const auto lines = logs.lines();
  // The capture started after the load, so the first line comes from frame 1, which used the
  // unknown cam_9, and the last line from frame 10.
  EXPECT_EQ(lines.front().rfind("WARNING Triangulation failed (failure 1/10): ", 0), 0u)
      << lines.front();
  EXPECT_NE(lines.front().find("cam_9"), std::string::npos);
  EXPECT_EQ(lines.back().rfind("ERROR Triangulation failed 10 times consecutively — invalidating "
                               "calibration. Last error: ",
                               0),
            0u)
      << lines.back();
  EXPECT_FALSE(tracker.calibration_path().has_value());
  // Invalid: behaves as without calibration; the unchanged file is not loaded again.
  EXPECT_FALSE(tracker.try_angulate(11, frame(observations, {"cam_0", "cam_1"}), 60.0));
  EXPECT_FALSE(tracker.check_for_update());
  // Only the time stamp moves here; the contents stay the same, and that alone is enough to bring
  // the calibration back.
  bump_mtime(last_successful());
  EXPECT_TRUE(tracker.check_for_update());
  expect_truth(
      tracker.try_angulate(12, frame(observations, {"cam_0", "cam_1", "cam_2"}), 60.0).value());
}

TEST_F(CalibrationStateTrackerTest, EachDiagnosticWarningOncePerCalibrationAndTheGate) {
  write_calibration(last_successful());
  auto tracker = CalibrationStateTracker::create_and_try_load();
  test_helpers::LogCapture logs;
  // With position 0, rfind can match only at the start of a line. Nothing clears the capture, so
  // the counts add up over the rounds and the expected value is round + 1.
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& line : logs.lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  // No point seen by two cameras: empty result, not a failure.
  auto blind = all_observations();
  // Making x NaN in cameras 1 and 2 leaves camera 0 as the only view of the points, one fewer than
  // triangulation needs.
  for (int c : {1, 2}) blind[c].stages["body"].keypoints->xyz().col(0).setConstant(NaN);
  // Every point far off in one camera: every point over a 2 px gate.
  const auto shifted = all_observations(/*dx=*/40.0);
  TriangulationConfig plain;
  // With outlier rejection on, the shifted camera could be left out and the other two would agree,
  // leaving the gate nothing to reject.
  plain.use_outlier_rejection = false;
  for (int round = 0; round < 2; ++round) {
    // The second pass sends the same two frames again and must add no further warnings.
    for (int repeat = 0; repeat < 2; ++repeat) {
      const auto empty = tracker.try_angulate(5, frame(blind, {"cam_0", "cam_1", "cam_2"}), 60.0);
      ASSERT_TRUE(empty.has_value());
      EXPECT_TRUE(empty->points.empty());
      const auto gated =
          tracker.try_angulate(6, frame(shifted, {"cam_0", "cam_1", "cam_2"}), 2.0, plain);
      ASSERT_TRUE(gated.has_value());
      EXPECT_TRUE(gated->points.empty());
      // Frames that end up without points still count as handled, so they cannot push the
      // calibration towards invalidation.
      EXPECT_EQ(tracker.consecutive_failures(), 0);
    }
    EXPECT_EQ(count("WARNING Triangulation frame 5: no keypoints visible in ≥2 cameras (all 12 "
                    "keypoints are NaN in at least 2 cameras). Check that"),
              round + 1);
    EXPECT_EQ(count("WARNING Triangulation frame 6: ALL 12 keypoints rejected by reprojection "
                    "error gate (threshold=2.0px, min_error="),
              round + 1);
    bump_mtime(last_successful());
    ASSERT_TRUE(tracker.check_for_update());  // a reload re-arms both
  }
  // Under a wide gate the same frame passes, with its errors.
  const auto passed =
      tracker.try_angulate(6, frame(shifted, {"cam_0", "cam_1", "cam_2"}), 60.0, plain);
  ASSERT_EQ(passed->points.size(), static_cast<std::size_t>(kPoints));
  // An error above 2 px confirms that the earlier 2 px gate had a reason to drop this point.
  EXPECT_GT(passed->errors_px->at("p0"), 2.0);
}

// The two set_source_path calls with a new source end differently: a missing file leaves the old
// calibration in use, an existing one is loaded within the call.
TEST_F(CalibrationStateTrackerTest, ASourceChangeLoadsTheNewFileOrKeepsTheOldOneUntilItAppears) {
  write_calibration(last_successful());
  auto tracker = CalibrationStateTracker::create_and_try_load();
  EXPECT_FALSE(tracker.set_source_path(std::nullopt));  // the same source
  const fs::path other = scratch_.path() / "elsewhere" / "rig.toml";
  EXPECT_FALSE(tracker.set_source_path(other));
  EXPECT_EQ(tracker.calibration_path(), last_successful());  // old one still in use
  EXPECT_FALSE(tracker.check_for_update());
  // Creates the "elsewhere" folder together with the file, so the check that follows is the first
  // to find anything there.
  write_calibration(other);
  EXPECT_TRUE(tracker.check_for_update());
  EXPECT_EQ(tracker.calibration_path(), other);
  // True although the default file has not changed since its first load, because the calibration
  // in use came from the other source.
  EXPECT_TRUE(tracker.set_source_path(std::nullopt));
  EXPECT_EQ(tracker.calibration_path(), last_successful());
}

}  // namespace
}  // namespace quiltra::processing
