/*
 * Checks the motion-capture task end to end on a synthetic figure whose true positions are known.
 * The frame-rate tests write small timestamp files and read the rate back. The MocapTask fixture
 * projects the figure through a ring of virtual cameras, runs the task in a scratch folder and
 * compares the saved body markers with the truth. Shell scripts stand in for Blender to fail,
 * hang, kill the task or write files, which shows what a stop or a kill leaves behind. Tests call
 * build() before run(), because a run uses up the observations.
 */
#include "processing/tasks/mocap/mocap_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "camera/recorders/recording_info.h"
#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/synthetic_rig.h"
#include "processing/tracking/tracker_definition.h"
#include "runtime/errors.h"
#include "runtime/system/commit_recovery.h"
#include "runtime/system/subprocess.h"
#include "runtime/utilities/npy.h"
#include "skeleton/models/testdata/standing_figure.h"
#include "source_dir.h"
#include "testing/file_text.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {
namespace fs = std::filesystem;
using test_helpers::read_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Gives 19 frame intervals, above the ten usable rates that get_recording_framerate asks for.
constexpr std::int64_t kFrames = 20;

void write_file(const fs::path& path, std::string_view content, bool executable = false) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement. A script written here can
  // therefore be started at once, which Linux refuses while a file is still open for writing.
  std::ofstream(path) << content;
  if (executable) ::chmod(path.c_str(), 0755);
}

// Compares the beginning alone, since many messages end in a path below the scratch folder that
// differs between runs.
bool logged_with_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::ranges::any_of(lines, [&](const auto& line) { return line.starts_with(prefix); });
}

// "from_previous.framerate.hz" column values, one row each (empty text for an empty cell).
void write_timestamps_csv(const fs::path& path, const std::vector<std::string>& rates) {
  // The rate stands in the middle column, so the reader must find it by its header. An empty rate
  // in row 9 becomes "9,,x".
  std::string text = "frame,from_previous.framerate.hz,other\n";
  for (std::size_t i = 0; i < rates.size(); ++i) {
    text += fmt::format("{},{},x\n", i, rates[i]);
  }
  write_file(path, text);
}

// --- Frame rate
// -----------------------------------------------------------------------------------

struct FramerateCase {
  std::string name;
  // No value means that the file is not written at all, which differs from a file with unusable
  // content. The same holds for `csv`.
  std::optional<std::string> stats_json;        // "{name}_stats.json" content
  std::optional<std::vector<std::string>> csv;  // "{name}_timestamps.csv" rates
  std::optional<double> expected;
  std::string logged;  // a prefix of one log line
};
// Makes GoogleTest show the case's name in a failure instead of the bytes of the struct.
void PrintTo(const FramerateCase& c, std::ostream* os) { *os << c.name; }

// The tail may come from another call: repeated("30.0", 6, repeated("31.0", 6)) gives twelve
// values whose median is 30.5.
std::vector<std::string> repeated(std::string value, int n, std::vector<std::string> tail = {}) {
  std::vector<std::string> values(n, value);
  values.insert(values.end(), tail.begin(), tail.end());
  return values;
}

class RecordingFramerate : public ::testing::TestWithParam<FramerateCase> {};

TEST_P(RecordingFramerate, FromStatsElseCsv) {
  const FramerateCase& c = GetParam();
  test_helpers::ScratchFolder scratch("mocap_framerate");
  const fs::path timestamps = scratch.path() / "synchronized_videos" / "timestamps";
  if (c.stats_json) write_file(timestamps / "rec_stats.json", *c.stats_json);
  if (c.csv) write_timestamps_csv(timestamps / "rec_timestamps.csv", *c.csv);
  // Starts after the files are written, so the captured lines come from the call under test.
  test_helpers::LogCapture logs;
  const auto fps = get_recording_framerate(scratch.path());
  // Fatal on purpose: the check below dereferences `fps`, which must hold a value whenever one is
  // expected.
  ASSERT_EQ(fps.has_value(), c.expected.has_value());
  if (c.expected) {
    EXPECT_NEAR(*fps, *c.expected, 1e-9);
  }
  EXPECT_TRUE(logged_with_prefix(logs.lines(), c.logged)) << ::testing::PrintToString(logs.lines());
}

// Bad statistics are paired with a CSV of another rate, so the result shows which source was used.
// In "NineUsableValuesIsNull" the empty, "0", "-3" and "nan" cells are dropped, which leaves 9 of
// 13 values, one short of the limit. "MissingMedianGoesToCsv" passes with exactly ten.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingFramerate,
    ::testing::Values(
        FramerateCase{"StatsMedian", R"({"framerate_stats": {"median": 59.94}})", std::nullopt,
                      59.94, "INFO Derived recording framerate: 59.940 fps (from rec_stats.json)"},
        FramerateCase{"ZeroMedianFallsBackToCsv", R"({"framerate_stats": {"median": 0}})",
                      repeated("30.0", 11, {"31.0"}), 30.0,
                      "WARNING Derived implausible framerate 0.00 fps from"},
        FramerateCase{"NullMedianCountsAsNaN", R"({"framerate_stats": {"median": null}})",
                      repeated("30.0", 6, repeated("31.0", 6)), 30.5,
                      "WARNING Derived implausible framerate nan fps from"},
        FramerateCase{"NaNTokenIsAParseFailure", R"({"framerate_stats": {"median": NaN}})",
                      repeated("25.0", 12), 25.0, "WARNING Could not parse "},
        FramerateCase{"MissingMedianGoesToCsv", R"({"framerate_stats": {}})", repeated("24.0", 10),
                      24.0,
                      "INFO Derived recording framerate: 24.000 fps (from rec_timestamps.csv)"},
        FramerateCase{"NineUsableValuesIsNull", std::nullopt,
                      repeated("30.0", 9, {"", "0", "-3", "nan"}), std::nullopt,
                      "WARNING Could not read usable framerates from "},
        FramerateCase{"ImplausibleCsvMedian", std::nullopt, repeated("5000", 10), std::nullopt,
                      "WARNING Derived implausible framerate 5000.00 fps from"},
        FramerateCase{"NothingFound", std::nullopt, std::nullopt, std::nullopt,
                      "WARNING No timestamps CSV found under "}),
    [](const auto& info) { return info.param.name; });

TEST(RecordingFramerate, CameraTableBelowTimestampsAndMissingColumn) {
  test_helpers::ScratchFolder scratch("mocap_framerate");
  const fs::path cameras = scratch.path() / "synchronized_videos" / "timestamps" / "camera";
  // The file lies one folder down and has a dot before "timestamps.csv", so it is found by the
  // search below the top level with the looser suffix.
  write_timestamps_csv(cameras / "rec.camera1.timestamps.csv", repeated("20.0", 10));
  // Sorts before "rec.camera1.timestamps.csv" but is empty, so it must be passed over for the
  // filled table.
  write_file(cameras / "empty_timestamps.csv", "");
  EXPECT_EQ(get_recording_framerate(scratch.path()), 20.0);
  // Sorts ahead of both other tables and is not empty, so it is the one chosen. Its missing column
  // is then an error, and the next table is not tried.
  write_file(cameras / "a.timestamps.csv", "frame,framerate\n1,2\n");
  EXPECT_THROW(get_recording_framerate(scratch.path()), KeyError);
}

// The figure swaying and reaching from its planted feet in continuous time, sampled at `fps` for
// `seconds`: every point moves on slow waves (0.5 to 1.2 Hz, up to 80 mm at the head) in
// proportion to its height, as a person does between poses.
skeleton::NdArrayPtr moving_figure(double fps, double seconds) {
  using skeleton::testing::kAllPoints;
  // Three seconds make 90 frames at 30 fps and 30 frames at 10 fps.
  const auto frames = static_cast<std::int64_t>(std::lround(fps * seconds));
  auto array = skeleton::make_array(std::vector<std::int64_t>{frames, kAllPoints, 3});
  for (std::int64_t f = 0; f < frames; ++f) {
    // Time comes from the frame rate, so frame 10 at 10 fps and frame 30 at 30 fps both show the
    // pose at one second. This makes the errors at the two rates comparable.
    const double t = static_cast<double>(f) / fps;
    for (std::int64_t m = 0; m < kAllPoints; ++m) {
      const Eigen::Vector3d rest = skeleton::testing::figure_point(m, 3);
      // Each point lags the one before it by 0.02 rad in x and y, so the figure bends a little
      // instead of moving as a rigid block.
      const double phase = 0.02 * static_cast<double>(m);
      // The height scales the movement: a point at z = 0 stays planted, one at 850 mm sways up to
      // 40 mm in x, and one at 1700 mm the full 80 mm.
      const Eigen::Vector3d p =
          rest + rest.z() / 1700.0 *
                     Eigen::Vector3d(80.0 * std::sin(2.0 * M_PI * 0.5 * t + phase),
                                     60.0 * std::sin(2.0 * M_PI * 0.8 * t + 1.0 + phase),
                                     40.0 * std::sin(2.0 * M_PI * 1.2 * t + 2.0));
      for (int axis = 0; axis < 3; ++axis) (*array)(f, m, axis) = p[axis];
    }
  }
  return array;
}

// --- The task on a known moving figure
// --------------------------------------------------------------

// A recording of the standing figure (MediaPipe's whole-body layout) seen by a ring of calibrated
// cameras, with its timestamps at 30 fps and its calibration in the base folder's last-successful
// place.
class MocapTask : public ::testing::Test {
 protected:
  void SetUp() override {
    truth_ = skeleton::testing::standing_figure(kFrames);
    // One rate per interval between frames, hence one fewer than the frames. No calibration is
    // written here; a test that needs one passes its path to build().
    write_timestamps_csv(recording_ / "synchronized_videos" / "timestamps" / "rec_timestamps.csv",
                         repeated("30.0", kFrames - 1));
  }

  // Observations of `truth_` by `n_cameras` cameras; the calibration file is written when
  // `calibration` names  // a path. `noise_px` adds seeded Gaussian noise of that deviation to
  // every pixel.
  void build(int n_cameras, const std::optional<fs::path>& calibration,
             const TrackerDefinition& schema = MEDIAPIPE_WHOLEBODY_DEFINITION(),
             double noise_px = 0.0) {
    // The ring has at least two cameras even for a single-camera recording. The loops below then
    // observe the first `n_cameras` of them.
    CalibrationResult rig{.cameras = test_rig::camera_ring(std::max(n_cameras, 2)),
                          .board = tracking::CharucoBoardDefinition::create_letter_size_5x3()};
    // Written into the calibration file so that the task takes the ground plane as set and leaves
    // the figure where it stands. Moving it to its feet would shift it against the truth.
    rig.groundplane_aligned = true;
    if (calibration) rig.dump_anipose_toml(*calibration, Json{{"groundplane_applied", true}});
    // Projects with the same cameras that go into the calibration file, so without added noise the
    // pixels agree with what the task will triangulate.
    const Triangulator triangulator(rig.cameras);
    // The schema's points take the figure's first ones.
    const auto& names = schema.tracked_points;
    const auto n_points = static_cast<std::int64_t>(names.size());
    ASSERT_LE(n_points, skeleton::testing::kAllPoints);
    const std::int64_t n_frames = truth_->dim(0);
    // The seed is fixed, so a test sees the same noise each time it runs.
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, noise_px);
    frames_.assign(n_frames, {});
    for (std::int64_t f = 0; f < n_frames; ++f) {
      // The truth holds 211 points of three values per frame, so frame 2 starts at 2 * 211 * 3 =
      // 1266. A smaller schema reads the front part: RTMPose's 133 points take 399 values.
      const auto values =
          truth_->values().subspan(f * skeleton::testing::kAllPoints * 3, n_points * 3);
      const auto pixels = triangulator.project(values);
      for (int c = 0; c < n_cameras; ++c) {
        Eigen::MatrixXd xyz = Eigen::MatrixXd::Zero(n_points, 3);
        for (std::int64_t p = 0; p < n_points; ++p) {
          // Pixels come camera by camera, then point by point, as x and y pairs. With 211 points,
          // point 4 of camera 1 is at (211 + 4) * 2 = 430 for x and 431 for y. The third column
          // stays 0.
          xyz(p, 0) = pixels[(c * n_points + p) * 2] + (noise_px > 0.0 ? noise(rng) : 0.0);
          xyz(p, 1) = pixels[(c * n_points + p) * 2 + 1] + (noise_px > 0.0 ? noise(rng) : 0.0);
        }
        tracking::StageObservation body{.name = "body"};
        body.keypoints = tracking::Keypoints(names, xyz, Eigen::VectorXd::Ones(n_points));
        tracking::Observation observation{.frame_number = f, .image_size = {720, 1280}};
        observation.stages.insert_or_assign("body", std::move(body));
        // The key must be the camera's id in the calibration, which is how the task pairs
        // observations with calibrated cameras.
        frames_[f].insert_or_assign(rig.cameras[c].id, std::move(observation));
      }
    }
    metadata_ = {};
    for (int c = 0; c < n_cameras; ++c) {
      // The task makes its buffers from these keys and looks each one up in the frames, so they
      // must be the ids used above.
      metadata_.insert_or_assign(rig.cameras[c].id, VideoMetadata{.frame_count = n_frames});
    }
  }

  // Hands `frames_` over to the task, which moves the observations out. `progress_` and the
  // captured log keep growing when a test runs the task more than once.
  void run(const PosthocMocapPipelineConfig& config) {
    const auto info = camera::RecordingInfo::create("rec", scratch_.string());
    const PosthocTaskArguments arguments{
        .frame_observations = frames_,
        .recording_info = info,
        .video_metadata = metadata_,
        .reporter =
            TaskProgressReporter([this](const auto& stage, const auto& detail,
                                        double) { progress_.push_back(stage + ": " + detail); },
                                 [this](const std::string& detail) { final_detail_ = detail; }),
        .stop = stop_};
    make_posthoc_mocap_task(config)(arguments);
  }

  static PosthocMocapPipelineConfig mediapipe_config() {
    // Both settings differ from the defaults, which are RTMPose with the Blender export on, as
    // RtmposeExportIsRefusedLoggedAndReported asserts.
    return PosthocMocapPipelineConfig::from_json(
        Json{{"detectorType", "mediapipe"}, {"exportToBlender", false}});
  }

  skeleton::NdArray body() const {
    const auto array = runtime::load_npy(output_data() / "mediapipe_body_3d_xyz.npy");
    const auto values = array.values<double>();
    return skeleton::NdArray(array.shape, std::vector<double>(values.begin(), values.end()));
  }
  // Distances of the written body markers from the truth (mm): the median and 95th percentile.
  struct BodyError {
    double median = 0.0;
    double p95 = 0.0;
  };
  BodyError body_error() const {
    const skeleton::NdArray body = this->body();
    // Does not end the function, so a wrong frame count is reported and the loop goes on over the
    // frames that were read.
    EXPECT_EQ(body.dim(0), truth_->dim(0));
    std::vector<double> errors;
    for (std::int64_t f = 0; f < body.dim(0); ++f) {
      // The body markers are the first points of the figure, so the same index serves the saved
      // array and the truth.
      for (std::int64_t m = 0; m < skeleton::testing::kBodyPoints; ++m) {
        double squared = 0.0;
        for (int a = 0; a < 3; ++a) squared += std::pow(body(f, m, a) - (*truth_)(f, m, a), 2);
        errors.push_back(std::sqrt(squared));
      }
    }
    std::ranges::sort(errors);
    // Picked by position in the sorted list: with 600 errors the median is element 300 and the
    // 95th percentile element 600 * 95 / 100 = 570.
    return {errors[errors.size() / 2], errors[errors.size() * 95 / 100]};
  }
  fs::path output_data() const { return recording_ / "output_data"; }
  fs::path last_successful() const {
    return scratch_.path() / "calibrations" / "last_successful_camera_calibration.toml";
  }

  // Declared first because the next two members are initialised from it. Members are destroyed in
  // reverse order, so the environment is restored before this one goes.
  test_helpers::ScratchFolder scratch_{"mocap_task"};
  // Points the program's base folder at the scratch folder, so the last successful calibration is
  // looked up there and not in the user's own files.
  test_helpers::ScopedEnv base_{"QUILTRA_BASE_FOLDER", scratch_.string()};
  fs::path recording_ = scratch_.path() / "rec";
  // The reference for both build() and body_error(). A test that changes it must do so before
  // build().
  skeleton::NdArrayPtr truth_;
  std::vector<tracking::OrderedMap<tracking::Observation>> frames_;
  VideoMetadataById metadata_;
  std::vector<std::string> progress_;
  std::string final_detail_;  // for the pipeline's "complete" record
  // A test that wants to stop the run replaces this before calling run().
  TaskStopCheck stop_;
  test_helpers::LogCapture logs_;
};

TEST_F(MocapTask, ThreeCamerasWithTheLastSuccessfulCalibration) {
  fs::create_directories(last_successful().parent_path());
  build(3, last_successful());
  run(mediapipe_config());

  // Body markers against the figure (ground plane applied: no re-alignment).
  EXPECT_LT(body_error().median, 10.0);

  const auto weights = runtime::load_npy(output_data() / "per_camera_weights.npy");
  // The last number is the count of cameras, so the weights keep one value per frame, point and
  // camera.
  EXPECT_EQ(weights.shape, (std::vector<std::int64_t>{kFrames, skeleton::testing::kAllPoints, 3}));
  // The copy keeps the name of the file it was made from.
  EXPECT_TRUE(fs::exists(recording_ / "last_successful_camera_calibration.toml"));
  for (const char* name :
       {"quiltra_data_by_frame.csv", "quiltra_data_by_frame.parquet", "mediapipe_skeleton_3d.npy",
        "mediapipe_body_total_body_center_of_mass.npy", "mediapipe_right_hand_3d_xyz.npy"}) {
    EXPECT_TRUE(fs::exists(output_data() / name)) << name;
  }

  std::ifstream schema_file(recording_ / "tracker_schema.json");
  const Json schema = Json::parse(schema_file);
  EXPECT_EQ(schema["name"], "mediapipe_wholebody");
  EXPECT_EQ(schema["tracked_points"].size(),
            MEDIAPIPE_WHOLEBODY_DEFINITION().tracked_points.size());
  // The list is compared as a whole, so it also shows that no export stage is reported when the
  // export is off.
  EXPECT_EQ(progress_, (std::vector<std::string>{"building_recorders: Building observation buffers",
                                                 "triangulating: Triangulating skeleton"}));
  const auto lines = logs_.lines();
  EXPECT_THAT(lines,
              Contains("INFO No calibration path specified; using most-recent calibration: " +
                       last_successful().string()));
  EXPECT_TRUE(logged_with_prefix(lines, "INFO Copied calibration file to recording folder: "));
  // The measured 30 fps lies within 0.01 Hz of the default sampling rate, so the filter settings
  // stay untouched and nothing is logged.
  EXPECT_FALSE(logged_with_prefix(lines, "INFO Setting filter sampling_rate"));  // 30 fps
}

// Cameras that drop to 10 fps in poor light: the default 6 Hz cut-off lies above the take's
// Nyquist frequency, so the take is filtered at the highest cut-off it carries. Without noise the
// movement comes through intact; with 1 px of detection noise the typical error stays within the
// accuracy (95th percentile) of the same movement recorded at 30 fps.
TEST_F(MocapTask, LowFrameRateTakeIsFilteredBelowItsNyquistFrequency) {
  fs::create_directories(last_successful().parent_path());
  for (const double noise_px : {0.0, 1.0}) {
    // Keyed by a double, which works here because the lookups below use the same literals 30.0 and
    // 10.0.
    std::map<double, BodyError> error;
    for (const double fps : {30.0, 10.0}) {
      SCOPED_TRACE(fmt::format("{} fps, {} px noise", fps, noise_px));
      // Replaces the standing figure before build() observes it. body_error() later compares with
      // this same movement.
      truth_ = moving_figure(fps, 3.0);
      // Overwrites the table of the previous round. At 10 fps there are 30 frames and so 29 rates
      // of "10.0".
      write_timestamps_csv(
          recording_ / "synchronized_videos" / "timestamps" / "rec_timestamps.csv",
          repeated(fmt::format("{:.1f}", fps), static_cast<int>(truth_->dim(0)) - 1));
      build(3, last_successful(), MEDIAPIPE_WHOLEBODY_DEFINITION(), noise_px);
      ASSERT_NO_THROW(run(mediapipe_config()));
      error[fps] = body_error();
      std::printf("%.0f fps, %.1f px noise: body marker error median %.2f mm, p95 %.2f mm\n", fps,
                  noise_px, error[fps].median, error[fps].p95);
    }
    // Without noise, what remains is the error of the processing itself, so the limit can be as
    // tight as 0.5 mm for 95 percent of the markers.
    if (noise_px == 0.0) {
      EXPECT_LT(error[10.0].p95, 0.5);
    } else {
      EXPECT_LT(error[10.0].median, error[30.0].p95);
    }
  }
  // The task first sets the sampling rate to the measured 10 Hz, whose Nyquist frequency is 5 Hz.
  // The 6 Hz cut-off does not fit below that and is lowered to 4.5 Hz. Without the measured rate,
  // this warning would not appear.
  EXPECT_THAT(logs_.lines(),
              Contains("WARNING The 6.0 Hz cutoff is not below the Nyquist frequency (5.0 Hz) of "
                       "10.0 Hz data; filtering at 4.500 Hz instead"));
}

// The take's own calibration files, its own one and the copy an earlier run left, are not looked
// at: the last successful calibration is used and replaces that copy; the own one stays beside it.
TEST_F(MocapTask, WithoutAPathTheLastSuccessfulCalibrationIsUsedNotTheTakes) {
  fs::create_directories(last_successful().parent_path());
  build(2, last_successful());
  // Not valid TOML, so reading it as a calibration could not give the accurate markers checked
  // below.
  write_file(recording_ / "rec_camera_calibration.toml", "not a calibration");
  write_file(recording_ / "last_successful_camera_calibration.toml", "an earlier run's copy");
  run(mediapipe_config());
  EXPECT_LT(body_error().median, 10.0);
  EXPECT_THAT(logs_.lines(),
              Contains("INFO No calibration path specified; using most-recent calibration: " +
                       last_successful().string()));
  // Compares the full text, which shows that the earlier copy was replaced and not merely left in
  // place.
  EXPECT_EQ(read_file(recording_ / "last_successful_camera_calibration.toml"),
            read_file(last_successful()));
  EXPECT_EQ(read_file(recording_ / "rec_camera_calibration.toml"), "not a calibration");
}

TEST_F(MocapTask, CalibrationChoiceFailures) {
  // No calibration file is written, so the lookup of the last successful one finds nothing.
  build(2, std::nullopt);
  auto config = mediapipe_config();
  EXPECT_THAT([&] { run(config); },
              ::testing::ThrowsMessage<RuntimeError>(
                  "No calibration file found — cannot run mocap without calibration. Run a "
                  "calibration pipeline first."));
  // The calibration is chosen before anything is staged, so the failed run leaves no output folder
  // behind.
  EXPECT_FALSE(fs::exists(output_data()));
  // The message names the configured path, which shows that it is looked at before the last
  // successful calibration.
  config.calibration_toml_path = (scratch_.path() / "absent.toml").string();
  EXPECT_THAT([&] { run(config); },
              ::testing::ThrowsMessage<RuntimeError>("Specified calibration TOML not found: " +
                                                     (scratch_.path() / "absent.toml").string()));
}

TEST_F(MocapTask, SingleCameraProjectsWithoutCalibration) {
  build(1, std::nullopt);
  run(mediapipe_config());
  const auto weights = runtime::load_npy(output_data() / "per_camera_weights.npy");
  EXPECT_EQ(weights.shape, (std::vector<std::int64_t>{kFrames, skeleton::testing::kAllPoints, 1}));
  const auto values = weights.values<double>();
  // A lone camera has nothing to be weighed against, so its weights are filled with 1.0.
  EXPECT_TRUE(std::ranges::all_of(values, [](double w) { return w == 1.0; }));
  EXPECT_THAT(logs_.lines(),
              Contains("INFO Single camera recording; skipping calibration requirement (using "
                       "planar projection fallback)."));
  // With one camera the ground plane counts as aligned, so the step that would put the figure on
  // its feet is skipped.
  EXPECT_FALSE(logged_with_prefix(logs_.lines(), "DEBUG Groundplane undefined"));
  // No calibration was used, so none may have been copied beside the recording.
  for (const auto& entry : fs::directory_iterator(recording_)) {
    EXPECT_NE(entry.path().extension(), ".toml");
  }
}

// A stand-in "blender" that only leaves a mark when it runs.
fs::path marking_blender(const fs::path& folder) {
  // The mark lies outside the recording folder, so it tells whether the program was started
  // without being mixed up with results.
  write_file(folder / "bin" / "blender",
             fmt::format("#!/bin/sh\ntouch '{}'\n", (folder / "blender_started").string()), true);
  return folder / "bin" / "blender";
}

TEST_F(MocapTask, RtmposeExportIsRefusedLoggedAndReported) {
  fs::create_directories(last_successful().parent_path());
  build(2, last_successful(), RTMPOSE_WHOLEBODY_DEFINITION());
  auto config = PosthocMocapPipelineConfig::from_json(
      Json{{"blenderExePath", marking_blender(scratch_.path()).string()}});
  ASSERT_EQ(config.detector_type, "rtmpose");
  ASSERT_TRUE(config.export_to_blender);
  run(config);

  EXPECT_FALSE(fs::exists(scratch_.path() / "blender_started"));
  EXPECT_TRUE(fs::exists(output_data() / "rtmpose_body_3d_xyz.npy"));
  std::ifstream schema_file(recording_ / "tracker_schema.json");
  const Json schema = Json::parse(schema_file);
  EXPECT_EQ(schema["name"], "rtmpose_wholebody");
  EXPECT_EQ(schema["tracked_points"].size(), 133u);
  const auto weights = runtime::load_npy(output_data() / "per_camera_weights.npy");
  EXPECT_EQ(weights.shape, (std::vector<std::int64_t>{kFrames, 133, 2}));
  const std::string refusal =
      "Blender export skipped: recording was processed with 'rtmpose', but the "
      "quiltra_blender_addon only supports MediaPipe output so far. Re-process with MediaPipe to "
      "export to Blender.";
  EXPECT_THAT(logs_.lines(),
              Contains("ERROR Blender export failed (mocap data still saved): " + refusal));
  // The fixture records progress as the stage, a colon and the detail, so this checks that the
  // failure is reported under the export stage.
  EXPECT_EQ(progress_.back(),
            "exporting_blender: Blender export failed (mocap data still saved): " + refusal);
  EXPECT_EQ(final_detail_, "Blender export failed (mocap data still saved): " + refusal);
  EXPECT_TRUE(logged_with_prefix(logs_.lines(), "INFO Posthoc mocap complete! Output saved to "));
}

TEST_F(MocapTask, ObservationsOfAnotherTrackerAreRefused) {
  fs::create_directories(last_successful().parent_path());
  build(2, last_successful());
  auto config = mediapipe_config();
  config.detector_type = "rtmpose";
  // The observations follow MediaPipe's 211 points while the RTMPose model has 133. The mismatch
  // must be refused, as the points would get the wrong names otherwise.
  EXPECT_THAT([&] { run(config); },
              ::testing::ThrowsMessage<ValueError>(
                  HasSubstr("tracking model has 133 points, the observations have 211")));
  // An unknown name fails when the model is chosen, which comes before the number of points is
  // compared.
  config.detector_type = "openpose";
  EXPECT_THAT([&] { run(config); },
              ::testing::ThrowsMessage<ValueError>("Unknown detector: openpose"));
}

TEST_F(MocapTask, FailedExportIsLoggedAndTheTaskSucceeds) {
  fs::create_directories(last_successful().parent_path());
  build(2, last_successful());
  auto config = mediapipe_config();
  config.export_to_blender = true;
  config.blender_exe_path = marking_blender(scratch_.path()).string();
  run(config);  // the stand-in writes no scene
  EXPECT_TRUE(fs::exists(scratch_.path() / "blender_started"));
  EXPECT_TRUE(logged_with_prefix(
      logs_.lines(),
      "ERROR Blender export failed (mocap data still saved): Blender output file "
      "not found at: "));
  EXPECT_TRUE(logged_with_prefix(
      progress_, "exporting_blender: Blender export failed (mocap data still saved)"));
  EXPECT_THAT(final_detail_,
              ::testing::StartsWith("Blender export failed (mocap data still saved): Blender "
                                    "output file not found at: "));
}

// Every file below `folder` with its content.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  // A map has a fixed order and can be compared as a whole. Folders without files do not appear in
  // it, so an empty folder left behind would go unnoticed here.
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ostringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    // Keys are relative to `folder`, for example "rec/rec.blend", so they can be looked up without
    // the scratch path.
    contents[entry.path().lexically_relative(folder).string()] = text.str();
  }
  return contents;
}

std::optional<pid_t> read_pid(const fs::path& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  // A missing, empty or unreadable file gives no pid, which lets a caller poll until the script
  // has written it.
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

// A stand-in Blender that writes what the add-on writes where it is told (the recording folder
// and the scene path after "--"), then, by `ending`: hangs (its pid in `pid_file`), kills the task
// that started it, or ends well.
fs::path writing_blender(const fs::path& folder, const std::string& ending,
                         const fs::path& pid_file) {
  // The pid is written to a temporary name and then renamed, so a reader cannot see half a number.
  // "exec" keeps that pid for the sleeping program, so the test can look for it later. $PPID is
  // the process that started the script, here the task's.
  const std::string endings[][2] = {
      {"hang",
       fmt::format("echo $$ > '{0}.tmp'\nmv '{0}.tmp' '{0}'\nexec sleep 600", pid_file.string())},
      {"kill_task", "kill -KILL $PPID\nexec sleep 600"},
      {"end", "exit 0"},
  };
  std::string end;
  for (const auto& [name, text] : endings) {
    if (name == ending) end = text;
  }
  // The script takes the recording folder and the scene path by position, as its sixth and seventh
  // arguments. If the launcher's command line changes, these numbers must follow.
  write_file(folder / "bin" / "blender",
             "#!/bin/sh\n"
             "rec=\"$6\"; blend=\"$7\"\n"
             "mkdir -p \"$rec/3d_models\" \"$rec/saved_data/npy\" \"$rec/output_data\"\n"
             "echo new fbx > \"$rec/3d_models/rec.fbx\"\n"
             "echo new bvh > \"$rec/3d_models/rec.bvh\"\n"
             "echo new angles > \"$rec/output_data/joint_angles.csv\"\n"
             "echo new angles npy > \"$rec/output_data/joint_angles.npy\"\n"
             "echo new readme > \"$rec/saved_data/README.md\"\n"
             "echo new body > \"$rec/saved_data/npy/body.npy\"\n"
             "mkdir -p \"$(dirname \"$blend\")/saved_data\"\n"
             "echo new bones > \"$(dirname \"$blend\")/saved_data/rec_bone_and_joint_data.csv\"\n"
             "echo new scene > \"$blend\"\n" +
                 end + "\n",
             true);
  return folder / "bin" / "blender";
}

TEST_F(MocapTask, AStopOrACrashDuringTheExportLeavesThePreviousFilesAndAFullRunReplacesThem) {
  fs::create_directories(last_successful().parent_path());
  build(2, last_successful());
  // An earlier processing's files, the export's among them, which a stopped or killed run must
  // leave exactly as they are.
  write_file(output_data() / "mediapipe_body_3d_xyz.npy", "earlier body");
  write_file(output_data() / "joint_angles.csv", "earlier angles");
  write_file(recording_ / "tracker_schema.json", "earlier schema");
  write_file(recording_ / "rec.blend", "earlier scene");
  write_file(recording_ / "3d_models" / "rec.fbx", "earlier fbx");
  write_file(recording_ / "saved_data" / "README.md", "earlier readme");
  const fs::path pid_file = scratch_.path() / "blender.pid";
  auto config = mediapipe_config();
  config.export_to_blender = true;
  config.auto_open_blend_file = false;
  // Every file of the base folder but the stand-in's own; with `hidden` false, also but those of
  // the hidden folders a killed process leaves (the next staging in that folder removes them).
  const auto contents = [&](bool hidden) {
    auto files = folder_contents(scratch_.path());
    std::erase_if(files, [&](const auto& entry) {
      return entry.first.starts_with("bin/") || entry.first == "blender.pid" ||
             (!hidden && entry.first.find("/.quiltra-staging-") != std::string::npos);
    });
    return files;
  };
  // Taken after build(), so the calibration file counts among the files that must stay as they
  // are. The later parts use that same file and build without a calibration path.
  const auto before = contents(true);
  {
    SCOPED_TRACE("stopped while Blender runs");
    config.blender_exe_path = writing_blender(scratch_.path(), "hang", pid_file).string();
    // Set by the test's thread and read through the stop check by the task's, so it has to be
    // atomic.
    std::atomic<bool> stopping = false;
    stop_ = TaskStopCheck({.stop_requested = [&] { return stopping.load(); }});
    std::exception_ptr outcome;
    std::atomic<bool> ended = false;
    std::thread task([&] {
      // An exception leaving a std::thread ends the whole program, so it is kept and examined
      // after the join.
      try {
        run(config);
      } catch (...) {
        outcome = std::current_exception();
      }
      ended = true;
    });
    std::optional<pid_t> blender;
    // Also ends when the task is over, so a run that fails before it starts Blender does not leave
    // the test waiting forever.
    while (!(blender = read_pid(pid_file)) && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set after the script has reported its pid, so the stop falls while the export is running and
    // not before it.
    stopping = true;
    // After the join, `outcome` can be read without a race.
    task.join();
    ASSERT_TRUE(blender) << "Blender never started";
    ASSERT_TRUE(outcome);
    EXPECT_THROW(std::rethrow_exception(outcome), TaskStopped);
    // On Linux a process has a folder in /proc until it has ended and been waited for, so a
    // missing one shows that the stop dealt with the program too.
    EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", *blender))) << "Blender outlived the stop";
    EXPECT_EQ(contents(true), before);  // hidden folders included: the stop removed its own
    // The stop check refers to `stopping`, which ends with this block, so it must be replaced
    // before the next run.
    stop_ = TaskStopCheck();
  }
  {
    SCOPED_TRACE("the task's process killed once Blender has written its files");
    build(2, std::nullopt);  // a run takes the observations
    config.blender_exe_path = writing_blender(scratch_.path(), "kill_task", pid_file).string();
    GTEST_FLAG_SET(death_test_style, "fast");  // the same folders in the child
    // The run happens in a forked child, so the kill ends that child and the test goes on with its
    // own state.
    EXPECT_EXIT(run(config), ::testing::KilledBySignal(SIGKILL), "");
    // A killed process cannot tidy up, so its hidden staging folder may remain. The visible files
    // must still be the old ones.
    EXPECT_EQ(contents(false), before);
  }
  {
    SCOPED_TRACE("a run to the end");
    build(2, std::nullopt);
    config.blender_exe_path = writing_blender(scratch_.path(), "end", pid_file).string();
    run(config);
    const auto after = contents(true);
    for (const auto& entry : fs::recursive_directory_iterator(recording_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left: " << entry.path();
    }
    for (const auto& [file, text] : std::map<std::string, std::string>{
             {"rec/3d_models/rec.fbx", "new fbx\n"},
             {"rec/3d_models/rec.bvh", "new bvh\n"},
             {"rec/output_data/joint_angles.csv", "new angles\n"},
             {"rec/output_data/joint_angles.npy", "new angles npy\n"},
             {"rec/saved_data/README.md", "new readme\n"},
             {"rec/saved_data/npy/body.npy", "new body\n"},
             {"rec/saved_data/rec_bone_and_joint_data.csv", "new bones\n"},
             {"rec/rec.blend", "new scene\n"}}) {
      // A missing file is shown as "<missing>" in the failure, where at() alone would throw and
      // end the test.
      EXPECT_EQ(after.count(file) ? after.at(file) : "<missing>", text) << file;
    }
    // These two are computed or generated by the run, so the test asks that they changed and does
    // not spell out their content.
    EXPECT_NE(after.at("rec/output_data/mediapipe_body_3d_xyz.npy"), "earlier body");
    EXPECT_NE(after.at("rec/tracker_schema.json"), "earlier schema");
    // The recording's inputs were reached through links and are as they were.
    EXPECT_EQ(after.at("rec/synchronized_videos/timestamps/rec_timestamps.csv"),
              before.at("rec/synchronized_videos/timestamps/rec_timestamps.csv"));
  }
}

// The task's process killed at each file-system step of its commit in turn, Blender's files
// among those it places; what the next start finishes leaves every file as before or every one
// new.
TEST_F(MocapTask, AKillAtAnyStepOfTheCommitWithTheExportLeavesTheOldOrTheNewFiles) {
  fs::create_directories(last_successful().parent_path());
  build(2, last_successful());
  const std::vector<std::string> changed = {"rec/output_data/mediapipe_body_3d_xyz.npy",
                                            "rec/tracker_schema.json",
                                            "rec/output_data/joint_angles.csv",
                                            "rec/output_data/joint_angles.npy",
                                            "rec/3d_models/rec.fbx",
                                            "rec/3d_models/rec.bvh",
                                            "rec/saved_data/README.md",
                                            "rec/saved_data/npy/body.npy",
                                            "rec/saved_data/rec_bone_and_joint_data.csv",
                                            "rec/rec.blend"};
  // The old text is made from the file's name and differs from what the run writes, so each file
  // can be told as old or new.
  for (const auto& name : changed) write_file(scratch_.path() / name, "earlier " + name);
  auto config = mediapipe_config();
  config.export_to_blender = true;
  config.auto_open_blend_file = false;
  config.blender_exe_path =
      writing_blender(scratch_.path(), "end", scratch_.path() / "blender.pid").string();
  const auto contents = [&] {
    auto files = folder_contents(scratch_.path());
    std::erase_if(files, [](const auto& entry) { return entry.first.starts_with("bin/"); });
    return files;
  };
  const auto before = contents();
  GTEST_FLAG_SET(death_test_style, "fast");  // the same folders in the child
  std::string outcomes;                      // per step: 'o' all old, 'n' all new
  // The step number grows until a run gets past the last step unharmed, so the test need not know
  // how many steps a commit has. The limit of 200 ends it if that does not happen.
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    ASSERT_LT(step, 200);
    // Files that the previous round added are removed here and the old contents are written back
    // below, so each kill meets the same starting state. The loop goes over a snapshot, so
    // removing files does not disturb it.
    for (const auto& [file, text] : contents()) {
      if (!before.contains(file)) fs::remove(scratch_.path() / file);
    }
    for (const auto& [file, text] : before) write_file(scratch_.path() / file, text);
    build(2, std::nullopt);  // a run takes the observations
    bool completed = false;
    // The variable is set in the child alone, so the parent's environment stays unchanged.
    // std::_Exit skips destructors; the child would otherwise delete the scratch folder that the
    // parent still uses.
    EXPECT_EXIT(
        {
          ::setenv("QUILTRA_TEST_KILL_AT_COMMIT_STEP", std::to_string(step).c_str(), 1);
          run(config);
          std::_Exit(0);
        },
        [&](int status) {
          // Runs in the parent and notes whether the child got to its end. Death by SIGKILL is the
          // other accepted outcome, so a child failing in another way fails the test.
          completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
          return completed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        },
        "");
    runtime::recover_staged_files_below(scratch_.path());  // what the next start does
    const auto after = contents();
    // After recovery no hidden folder or file of the commit may remain, whether it was completed
    // or undone.
    for (const auto& [file, text] : after) {
      EXPECT_EQ(file.find("/.quiltra-"), std::string::npos) << "left: " << file;
    }
    int new_files = 0;
    for (const auto& name : changed) {
      // Ends the test at a missing file, because the comparison below needs the entry to exist.
      ASSERT_TRUE(after.contains(name)) << name << " is missing";
      if (after.at(name) != before.at(name)) ++new_files;
    }
    if (new_files == 0) {
      EXPECT_EQ(after, before);  // nothing new beside the old files either
    } else {
      // One file is enough to show that the commit went forward, and then the full list must be
      // new.
      EXPECT_EQ(new_files, std::ssize(changed)) << "a mix of old and new files";
    }
    outcomes += new_files > 0 ? 'n' : 'o';
    // The child was not killed, so the commit has fewer steps than this number and larger ones
    // would add nothing.
    if (completed) break;
  }
  // Both outcomes must occur. Without an 'o' no kill came early enough to keep the old files, and
  // the last round, which completed, must show the new ones.
  EXPECT_NE(outcomes.find('o'), std::string::npos) << outcomes;
  EXPECT_EQ(outcomes.back(), 'n') << outcomes;
}

TEST_F(MocapTask, MediapipeRecordingIsExportedByRealBlender) {
  // Skipped where Blender is not installed, so the suite also passes on such a machine.
  if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "blender is not installed";
  // Blender's user folders in the scratch folder, never the real user's.
  test_helpers::ScopedEnv home("HOME", (scratch_.path() / "home").string());
  test_helpers::ScopedEnv config_folder("BLENDER_USER_CONFIG", (scratch_.path() / "bc").string());
  test_helpers::ScopedEnv scripts_folder("BLENDER_USER_SCRIPTS", (scratch_.path() / "bs").string());
  fs::create_directories(last_successful().parent_path());
  build(3, last_successful());
  auto config = mediapipe_config();
  config.export_to_blender = true;
  // Keeps the finished scene from being opened on the desktop of whoever runs the test.
  config.auto_open_blend_file = false;
  config.blender_exe_path = "/usr/bin/blender";
  run(config);

  const fs::path blend = recording_ / "rec.blend";
  // The captured log is printed on failure, because a failed export does not throw and its reason
  // is found there.
  ASSERT_TRUE(fs::is_regular_file(blend)) << ::testing::PrintToString(logs_.lines());
  EXPECT_FALSE(logged_with_prefix(logs_.lines(), "ERROR Blender export failed"));
  EXPECT_TRUE(logged_with_prefix(logs_.lines(), "DEBUG Done!!!"));
  // Built in a staged view of the take, the saved data names the take itself, and no hidden
  // folder is left in it.
  std::ifstream metadata(recording_ / "saved_data" / "info" / "metadata.json");
  EXPECT_EQ(Json::parse(metadata).value("recording_path", ""), recording_.string());
  for (const auto& entry : fs::recursive_directory_iterator(recording_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  // A second Blender reads the saved scene back.
  const fs::path report = scratch_.path() / "scene.json";
  // What follows "--" is left alone by Blender and reaches the script, which is given the path for
  // its report this way.
  const std::vector<std::string> inspect = {
      "/usr/bin/blender",
      blend.string(),
      "--background",
      "--factory-startup",
      "--python",
      (fs::path(QUILTRA_SOURCE_DIR) / "blender_addon/tests/in_blender/inspect_blend.py").string(),
      "--",
      report.string()};
  const auto output = runtime::run_program(inspect);
  ASSERT_EQ(output.exit_code, 0) << output.stdout_text << output.stderr_text;
  std::ifstream report_file(report);
  const Json scene = Json::parse(report_file);
  // The expected key frames 0 to 19, one for each frame of the recording.
  std::vector<int> every_frame(kFrames);
  std::iota(every_frame.begin(), every_frame.end(), 0);
  int keyed = 0;
  for (const auto& [name, entry] : scene["objects"].items()) {
    // Other object types, and empties without key frames, are not markers to be checked here.
    if (entry["type"] != "EMPTY" || !entry.contains("frames")) continue;
    EXPECT_EQ(entry["frames"].get<std::vector<int>>(), every_frame) << name;
    ++keyed;
  }
  // Guards against a loop that checked nothing: a scene without keyed empties would pass the
  // comparison above.
  EXPECT_GT(keyed, 33);
  EXPECT_TRUE(scene["objects"].contains("left_knee"));
}

}  // namespace
}  // namespace quiltra::processing
