/*
 * Runs whole calibration pipelines over rendered recordings, with their real worker processes, and
 * checks the progress records, the files written and the solved cameras against the rendered rig.
 * Apart from the missing-folder test, each test renders its take first, creates a pipeline through
 * the manager and follows it by its records. get_progress_updates gives the newest record per id,
 * and evict_completed hands out the final ones once. A pipeline's records carry its id, and its
 * cameras' records that id with ":0", ":1" or ":2" added. The server flag must stay clear even
 * when a pipeline fails or is stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "processing/tasks/calibration/calibration_copies.h"
#include "processing/tasks/calibration/calibration_result.h"
#include "processing/testing/python_oracle.h"
#include "processing/testing/rendered_take.h"
#include "processing/testing/rig_accuracy.h"
#include "processing/testing/posthoc_pipeline_fixture.h"
#include "runtime/logs/logging_config.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CalibrationPipelines : public test_support::PosthocPipelineTest {
 protected:
  CalibrationPipelines() : PosthocPipelineTest("calibration_pipelines") {}

  // Only names a recording under the scratch folder; nothing exists on disk until a test renders
  // into it.
  camera::RecordingInfo take(const std::string& name) {
    return camera::RecordingInfo::create(name, scratch.path().string());
  }

  // Also the board a pipeline solves for when its configuration names none, which the first test
  // confirms through solved.board.
  const tracking::CharucoBoardDefinition board =
      tracking::CharucoBoardDefinition::create_letter_size_5x3();
};

// Searches from the back, so it gives the newest record with exactly this id; a camera's "id:2"
// does not match the pipeline's "id". The reference points into the given vector, so callers keep
// that vector in a variable. Throws when the id has no record, which fails the test.
const PipelineProgressMessage& final_of(const std::vector<PosthocProgressRecord>& records,
                                        const std::string& pipeline_id) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (fields_of(*it).pipeline_id == pipeline_id) return fields_of(*it);
  }
  throw std::runtime_error("no record of " + pipeline_id);
}

// The take: 3 cameras, 150 frames at 640 × 360 (1280 × 720 takes minutes per run on the shared
// CI cores; the rig and the board are the same, only the pixels are halved).
const cv::Size kTakeSize{640, 360};

TEST_F(CalibrationPipelines, ATakeOnDiskCalibratesWithEitherSolver) {
  const auto recording = take("calib_take");
  const fs::path path = fs::path(recording.recording_directory()) / recording.recording_name();
  const auto truth = test_rig::render_take(path, board, {.n_frames = 150, .size = kTakeSize});

  for (const std::string solver : {"anipose", "ceres"}) {
    SCOPED_TRACE(solver);
    // Both solvers run on the same take, so the second run writes over the first one's files; the
    // solver_method check below shows that each file comes from the current run.
    const auto config = PosthocCalibrationPipelineConfig::from_json({{"solverMethod", solver}});
    const auto pipeline = manager.create_calibration_pipeline(recording, config);
    const std::string id = pipeline->id();
    const auto first = manager.get_progress_updates();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(fields_of(first.front()).phase, "queued");
    EXPECT_EQ(fields_of(first.front()).detail, "Pipeline queued, starting workers...");
    const auto records = run_to_end(id);
    const auto& last = final_of(records, id);
    ASSERT_EQ(last.phase, "complete") << last.detail;
    // Besides the pipeline's own records, the cameras' must come through too; the last camera's
    // id, ending in ":2", stands for them.
    bool video_ids = false;
    for (const auto& record : records) video_ids |= fields_of(record).pipeline_id == id + ":2";
    EXPECT_TRUE(video_ids);
    EXPECT_TRUE(manager.evict_completed().empty());  // delivered once

    const fs::path own = path / "calib_take_camera_calibration.toml";
    // A successful calibration is saved in three places: the recording's own folder, the
    // calibrations folder and the last-successful path.
    const fs::path copies[] = {
        own, get_calibrations_folder_path() / "calib_take_camera_calibration.toml",
        get_last_successful_calibration_toml_path()};
    for (const auto& copy : copies) {
      // Read with Python's toml rather than with the project's own loader. The script prints the
      // solver and every top-level key except metadata, so "ceres ['0', '1', '2']" also proves
      // that no camera is missing or extra.
      const std::string out = test_rig::run_python(
          "import toml,sys\nd=toml.load(sys.argv[1] if len(sys.argv)>1 else '" + copy.string() +
          "')\nprint(d['metadata']['solver_method'], sorted(k for k in d if k!='metadata'))\n");
      EXPECT_EQ(out, solver + " ['0', '1', '2']\n") << copy;
    }
    const auto solved = CalibrationResult::load_anipose_toml(own);
    // Compares with the rendered rig: focal length within 1 %, position within 5 mm, rotation
    // within half a degree.
    const auto accuracy = test_rig::rig_accuracy(solved.cameras, truth);
    EXPECT_LT(accuracy.focal_fraction, 0.01);
    EXPECT_LT(accuracy.position_mm, 5.0);
    EXPECT_LT(accuracy.rotation_deg, 0.5);
    EXPECT_LT(solved.reprojection_error_px, 1.0);
    EXPECT_EQ(solved.board, board);
  }
  const std::string json = test_rig::run_python(
      "import json\nd=json.load(open('" +
      (path / "output_data" / "charuco_observations.json").string() +
      "'))\nprint(len(d)>100, sorted(d[0].keys()), d[0]['camera_name'] in ('0','1','2'))\n");
  // The first True says the file has more than 100 entries, the closing one that its first entry
  // names one of the three cameras. The key list between them is not pinned.
  EXPECT_THAT(json, StartsWith("True ["));
  EXPECT_THAT(json, HasSubstr("True\n"));
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(CalibrationPipelines, WithTheGroundPlaneTheCamerasStandInTheStillBoardsFrame) {
  // The board first stands still, facing the rig's middle, then is waved.
  const double up = 15.0 * std::numbers::pi / 180.0;
  // With a tilt of 15° this is about (0.966, 0, 0.259), a unit vector pointing slightly upward.
  // The board's z axis is its opposite, so it points away from the viewer.
  const Eigen::Vector3d toward_viewer(std::cos(up), 0.0, std::sin(up));
  const Eigen::Vector3d z = -toward_viewer;
  // Crossing the world's up axis with z gives a horizontal x, here (0, -1, 0). It must be
  // normalized, because z is tilted and the raw product is only 0.966 long.
  const Eigen::Vector3d x = Eigen::Vector3d::UnitZ().cross(z).normalized();
  Transform still = Transform::Identity();
  // The three vectors become the columns of the rotation. The middle one, z × x, is about (-0.259,
  // 0, 0.966), which completes a right-handed frame.
  still.topLeftCorner<3, 3>() << x, z.cross(x), z;
  // Solves R · p + t = target for t, so that the board point (81, 27, 0) lands at (300, 0, 1000)
  // in the world whatever the tilt.
  still.block<3, 1>(0, 3) = Eigen::Vector3d(300.0, 0.0, 1000.0) -
                            still.topLeftCorner<3, 3>() * Eigen::Vector3d(81.0, 27.0, 0.0);
  const auto recording = take("ground_take");
  const fs::path path = fs::path(recording.recording_directory()) / recording.recording_name();
  // The board holds the still pose for 30 of the 150 frames, which leaves 120 with it moving.
  const auto truth = test_rig::render_take(
      path, board, {.n_frames = 150, .size = kTakeSize, .still_frames = 30, .still_pose = still});
  const auto config = PosthocCalibrationPipelineConfig::from_json({{"useGroundplane", true}});
  const auto pipeline = manager.create_calibration_pipeline(recording, config);
  const auto records = run_to_end(pipeline->id());
  ASSERT_EQ(final_of(records, pipeline->id()).phase, "complete");
  const auto solved =
      CalibrationResult::load_anipose_toml(path / "ground_take_camera_calibration.toml");
  EXPECT_TRUE(solved.groundplane_aligned);
  EXPECT_TRUE(fs::exists(path / "output_data" / "charuco_3d_xyz.npy"));
  // The board frame with its normal toward the cameras: x kept, y and z turned over.
  const Eigen::Matrix3d flip = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
  for (std::size_t c = 0; c < truth.size(); ++c) {
    // The extrinsics map world to camera as R · X + t, so the camera's centre is the X that gives
    // zero, -Rᵀt. With no rotation and t = (0, 0, 5) that is (0, 0, -5).
    const auto centre = [](const CameraModel& camera) -> Eigen::Vector3d {
      return -camera.extrinsics.rotation_matrix().transpose() *
             camera.extrinsics.translation_vector();
    };
    // Undoes the still pose to express the true centre in the board's frame, then flips it. A
    // camera 1000 mm in front of the board has z = -1000 there, because the board's z points away
    // from it, and +1000 after the flip.
    const Eigen::Vector3d expected = flip * still.topLeftCorner<3, 3>().transpose() *
                                     (centre(truth[c]) - still.block<3, 1>(0, 3));
    // The 10 mm take in the error of the estimated board frame as well as that of the camera
    // itself.
    EXPECT_LT((centre(solved.cameras[c]) - expected).norm(), 10.0)
        << "camera " << c << ": " << centre(solved.cameras[c]).transpose() << " vs "
        << expected.transpose();
  }
}

TEST_F(CalibrationPipelines, ACameraThatNeverSeesTheBoardFailsWithTheSolversText) {
  const auto recording = take("blind_take");
  const fs::path path = fs::path(recording.recording_directory()) / recording.recording_name();
  // Camera 2 is rendered without ever seeing the board. Thirty small frames are enough here, as no
  // accuracy is checked.
  test_rig::render_take(path, board, {.n_frames = 30, .size = {320, 180}, .blind_cameras = {2}});
  const auto pipeline = manager.create_calibration_pipeline(recording, {});
  const auto records = run_to_end(pipeline->id());
  const auto& last = final_of(records, pipeline->id());
  EXPECT_EQ(last.phase, "failed");
  EXPECT_THAT(last.detail, HasSubstr("No valid calibration points for camera"));
  // The observations are on disk although the solver failed, while no calibration file is left
  // that could be taken for a result.
  EXPECT_TRUE(fs::exists(path / "output_data" / "charuco_observations.json"));
  EXPECT_FALSE(fs::exists(path / "blind_take_camera_calibration.toml"));
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(CalibrationPipelines, ABoardTheModelCannotDescribeStillCompletesAsConfigured) {
  // 9 × 6 squares: calibrated and saved; the board model knows only 5 × 3 and 7 × 5 boards. 60
  // frames left camera 0's focal length barely determined (±1.3 %); 90 pin it to ±0.2 %.
  const tracking::CharucoBoardDefinition nine_by_six(9, 6, 25.0, 0.7);
  const auto recording = take("big_board_take");
  const fs::path path = fs::path(recording.recording_directory()) / recording.recording_name();
  test_rig::render_take(path, nine_by_six, {.n_frames = 90, .size = kTakeSize});
  // The unknown key does not make from_json refuse the configuration.
  const auto config = PosthocCalibrationPipelineConfig::from_json(
      {{"charucoBoard", nine_by_six.to_json()}, {"solver_method", "anipose"}, {"unknown", 1}});
  const auto pipeline = manager.create_calibration_pipeline(recording, config);
  const auto records = run_to_end(pipeline->id());
  const auto& last = final_of(records, pipeline->id());
  EXPECT_EQ(last.phase, "complete") << last.detail;
  // Checks the board as stored in the file: the marker length is the square's 25.0 mm times the
  // ratio 0.7, which is 17.5.
  const std::string out = test_rig::run_python(
      "import toml\nb=toml.load('" + (path / "big_board_take_camera_calibration.toml").string() +
      "')['metadata']['board']\nprint(b['squares_x'], b['squares_y'], b['marker_length_mm'], "
      "b['aruco_dictionary_enum'])\n");
  EXPECT_EQ(out, "9 6 17.5 " + std::to_string(nine_by_six.aruco_dictionary_enum) + "\n");
}

// Turns records into JSON text, so two lists can be compared whole, order included, and a mismatch
// prints readably.
std::vector<std::string> dumps(const std::vector<PosthocProgressRecord>& records) {
  std::vector<std::string> texts;
  for (const auto& record : records) texts.push_back(to_json(record).dump());
  return texts;
}

TEST_F(CalibrationPipelines, GatheringKeepsTheNewestRecordPerIdInFirstAppearanceOrder) {
  const auto recording = take("small_take");
  const fs::path path = fs::path(recording.recording_directory()) / recording.recording_name();
  test_rig::render_take(path, board, {.n_frames = 20, .size = {320, 180}});
  const auto pipeline = manager.create_calibration_pipeline(recording, {});
  const std::string id = pipeline->id();
  const auto first = manager.get_progress_updates();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(fields_of(first.front()).pipeline_id, id);
  EXPECT_EQ(fields_of(first.front()).phase, "queued");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits on the processes without asking for updates, so all records of the run pile up and the
  // next call has to reduce them to one per id.
  while (pipeline->alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto ended = manager.get_progress_updates();
  ASSERT_EQ(ended.size(), 4u);  // the pipeline, then cameras 0, 1, 2
  EXPECT_EQ(fields_of(ended[0]).pipeline_id, id);
  EXPECT_NE(fields_of(ended[0]).phase, "queued");
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(fields_of(ended[c + 1]).pipeline_id, id + ":" + std::to_string(c));
    EXPECT_EQ(std::get<VideoNodeProgressMessage>(ended[c + 1]).camera_id, std::to_string(c));
  }
  EXPECT_EQ(dumps(manager.get_progress_updates()), dumps(ended));  // nothing new: the same again
  const auto finals = manager.evict_completed();
  ASSERT_EQ(finals.size(), 4u);
  // The pipeline's final record (a take this short may not calibrate; either end counts here).
  EXPECT_THAT(fields_of(finals[0]).phase, ::testing::AnyOf("complete", "failed"));
  // Eviction hands out the same four records the last update showed, and after it both calls come
  // back empty.
  EXPECT_EQ(dumps(finals), dumps(ended));
  EXPECT_TRUE(manager.evict_completed().empty());
  EXPECT_TRUE(manager.get_progress_updates().empty());

  // Two running pipelines (of two takes: one take runs one pipeline at a time) stopped at once:
  // one stop record each, then nothing of them.
  const auto other = take("other_take");
  test_rig::render_take(fs::path(other.recording_directory()) / other.recording_name(), board,
                        {.n_frames = 20, .size = {320, 180}});
  // The take is free again because its first pipeline has ended; the second attempt below is
  // refused while this one runs.
  const auto a = manager.create_calibration_pipeline(recording, {});
  EXPECT_THROW(manager.create_calibration_pipeline(recording, {}), PipelineConflictError);
  const auto b = manager.create_calibration_pipeline(other, {});
  manager.stop_all_pipelines();
  const auto stops = manager.get_progress_updates();
  // Two records, not eight: each pipeline has three cameras, but a stop leaves only the pipeline's
  // own record. They come in the order of creation.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(fields_of(stops[0]).pipeline_id, a->id());
  EXPECT_EQ(fields_of(stops[1]).pipeline_id, b->id());
  for (const auto& stop : stops) EXPECT_EQ(fields_of(stop).detail, "Stopped by user");
  EXPECT_TRUE(manager.get_progress_updates().empty());
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(CalibrationPipelines, AMissingRecordingFolderCreatesNothing) {
  const fs::path missing = scratch.path() / "no_such_take";
  const auto recording = camera::RecordingInfo::create("no_such_take", scratch.path().string());
  // Both kinds of pipeline must refuse with the same text, and before leaving a folder or a
  // progress record behind.
  for (const bool mocap : {false, true}) {
    SCOPED_TRACE(mocap ? "mocap" : "calibration");
    try {
      if (mocap) {
        manager.create_mocap_pipeline(recording, PosthocMocapPipelineConfig{});
      } else {
        manager.create_calibration_pipeline(recording, {});
      }
      // FAIL returns from the test instead of throwing, so the catch below does not mistake it for
      // the expected error.
      FAIL() << "created";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()),
                "No video files found in " + (missing / "synchronized_videos").string());
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(manager.get_progress_updates().empty());
  }
}

TEST_F(CalibrationPipelines, StoppingEndsOnlyThatPipeline) {
  const auto recording = take("stop_take");
  const fs::path path = fs::path(recording.recording_directory()) / recording.recording_name();
  test_rig::render_take(path, board, {.n_frames = 150, .size = kTakeSize});
  // During detection, and during the solver (once the aggregation node says so).
  for (const std::string when : {"running_solver", "collecting_camera_output"}) {
    SCOPED_TRACE(when);
    const auto pipeline = manager.create_calibration_pipeline(recording, {});
    const std::string id = pipeline->id();
    // Four processes: three video nodes and the aggregation node. Their ids are noted while they
    // run, to look them up after the stop.
    std::vector<long> pids;
    for (const auto& node : pipeline->video_nodes()) pids.push_back(*node->worker()->pid());
    pids.push_back(*pipeline->aggregation_node().worker()->pid());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
      // An update shows only the newest record per id, so a phase that came and went between two
      // polls would be missed; hence the short sleep.
      for (const auto& record : manager.get_progress_updates()) {
        reached |= fields_of(record).pipeline_id == id && fields_of(record).phase == when;
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reached);
    const auto stop_started = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.stop_pipeline(id));
    // stop_pipeline returns only after the workers are gone, as the next check needs, so its
    // duration is bounded as well.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 10s);
    // Signal 0 sends nothing and only tests whether the process exists. An exited child that
    // nobody has waited for still counts as existing, so this also shows that the workers were
    // reaped.
    for (const long pid : pids) EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << pid;
    const auto next = manager.get_progress_updates();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(fields_of(next.front()).phase, "failed");
    EXPECT_EQ(fields_of(next.front()).detail, "Stopped by user");
    // Unlike the records of a pipeline that ended by itself, which repeat until evicted, the stop
    // record is given once. The manager then no longer knows the id, so a second stop returns
    // false.
    EXPECT_TRUE(manager.get_progress_updates().empty());
    EXPECT_TRUE(manager.evict_completed().empty());
    EXPECT_FALSE(manager.stop_pipeline(id));
    EXPECT_FALSE(runtime::is_set(flag));
  }
}

TEST_F(CalibrationPipelines, AVideoNodeKilledBySignalFailsItsPipelineOnly) {
  const auto recording = take("kill_take");
  const fs::path path = fs::path(recording.recording_directory()) / recording.recording_name();
  test_rig::render_take(path, board, {.n_frames = 150, .size = kTakeSize});
  registry.start_heartbeat();  // with the child monitor, which stops the server for a lost worker
  const auto pipeline = manager.create_calibration_pipeline(recording, {});
  const auto& victim = *pipeline->video_nodes()[1]->worker();
  // Gives the workers time to get going, so the kill lands during the run.
  std::this_thread::sleep_for(300ms);
  // SIGKILL cannot be caught, so the worker has no chance to report its own failure; the record
  // checked below must come from outside it. Its exit code is the negated signal number, -9.
  ASSERT_EQ(::kill(static_cast<pid_t>(*const_cast<runtime::ManagedWorker&>(victim).pid()), SIGKILL),
            0);
  const auto records = run_to_end(pipeline->id());
  const auto& video = final_of(records, pipeline->id() + ":1");
  EXPECT_EQ(video.phase, "failed");
  EXPECT_THAT(video.detail, HasSubstr("VideoNode-kill_take.id-1.idx-1"));
  EXPECT_THAT(video.detail, HasSubstr("exited with code -9"));
  const auto& last = final_of(records, pipeline->id());
  EXPECT_EQ(last.phase, "failed");
  // The pipeline's failure text opens with how it ended and closes with the cause, here the camera
  // whose worker was lost.
  EXPECT_THAT(last.detail, StartsWith("RuntimeError: Pipeline " + pipeline->id() + " ended with"));
  EXPECT_THAT(last.detail, HasSubstr(": camera 1 failed: Worker VideoNode-kill_take.id-1.idx-1"));
  // Longer than one round of the monitor, so a server stop wrongly caused by the lost worker would
  // show in the flag by now.
  std::this_thread::sleep_for(1500ms);  // the registry's monitor looks once a second
  EXPECT_FALSE(runtime::is_set(flag));
}

}  // namespace
}  // namespace quiltra::processing
