/*
 * Drives the calibration file through the real file system: calibrations are written, read back by
 * a Python script and by the loader, and compared with what went in. The fixture hands each test
 * an empty folder, a two-camera calibration and a helper that puts hand-written TOML on disk.
 * Further tests feed the loader anipose-style and broken files, check that refused or failed
 * writes leave an earlier file readable, and follow the copies saved under the base folder. That
 * last test changes a process-wide environment variable and restores it at the end.
 */
#include "processing/tasks/calibration/calibration_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "processing/tasks/calibration/calibration_copies.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/python_oracle.h"
#include "processing/testing/synthetic_rig.h"
#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

class CalibrationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the test name keeps tests of one
    // process apart, so no two of them share a folder.
    dir_ = fs::temp_directory_path() /
           ("quiltra_calibration_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a folder left by an aborted run may already exist; the
    // directory-entry counts in the tests need an empty start.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The ids "0" and "1" are already in ascending order, so the loader's sorted order equals the
  // solver order and cameras can be compared by position. Fields not named here, such as
  // groundplane_aligned, keep their defaults.
  static CalibrationResult two_cameras() {
    auto cameras = test_rig::camera_ring(2);
    cameras[0].id = "0";
    cameras[1].id = "1";
    // Differs from the camera's position (1), so a reader that numbered the cameras itself instead
    // of using the stored index would fail the comparison.
    cameras[1].index = 5;
    return CalibrationResult{.cameras = cameras,
                             .board = tracking::CharucoBoardDefinition::create_letter_size_5x3(),
                             .reprojection_error_px = 0.42,
                             .initial_cost = 10.0,
                             .final_cost = 1.0,
                             .n_iterations = 7,
                             .time_seconds = 3.5,
                             .n_observations_used = 120,
                             .n_observations_rejected = 3};
  }

  // The stream is a temporary that is flushed and closed at the end of its statement, so the text
  // is on disk before the path is returned. Writing the same name again replaces the earlier
  // content.
  fs::path write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
};

// What a user's analysis script does: both TOML readers, cameras in sorted key order, metadata
// skipped, poses checked for consistency.
constexpr const char* kPythonReader = R"PY(
import json, sys, tomllib
import numpy as np
import toml
from scipy.spatial.transform import Rotation
path = sys.stdin.read().strip()
with open(path, "rb") as f:
    data = tomllib.load(f)
assert toml.load(path) == data, "toml and tomllib disagree"
cams = []
for key in sorted(k for k in data if k != "metadata"):
    c = data[key]
    R = Rotation.from_rotvec(c["rotation"]).as_matrix()
    t = np.array(c["translation"])
    assert np.allclose(np.array(c["world_position"]), -R.T @ t, atol=1e-6)
    assert np.allclose(np.array(c["world_orientation"]), R.T, atol=1e-9)
    assert all(isinstance(v, float) for row in c["matrix"] for v in row)
    assert all(isinstance(v, int) for v in c["size"]) and isinstance(c["index"], int)
    cams.append({"key": key, "name": c["name"], "id": c["id"], "index": c["index"],
                 "size": c["size"], "K": c["matrix"], "dist": c["distortions"],
                 "R": R.tolist(), "t": t.tolist()})
print(json.dumps({"cameras": cams, "metadata": data["metadata"]}))
)PY";

// The Python side proves that other TOML readers accept the file and see the same numbers; the
// second half proves that the loader restores them, and that fields the file does not hold come
// back as defaults.
TEST_F(CalibrationFileTest, WrittenFileReadsBackInPythonAndHere) {
  const auto calibration = two_cameras();
  // The "nested" folder does not exist yet, so the writer has to create the parent folder.
  const auto path = dir_ / "nested" / "calib_camera_calibration.toml";
  // Each entry stands for one rule of the metadata conversion: nested tables, a negative integer,
  // a large float, a boolean, a null that must be dropped, an array mixing integer and float, and
  // a "board" key that must lose to the writer's own table.
  nlohmann::ordered_json metadata = {
      {"solver_method", "anipose"},
      {"recording_info",
       {{"recording_name", "calib"},
        {"mic_device_index", -1},
        {"recording_start_timestamp", {{"unix_timestamp_utc", 1.7e9}, {"is_leap_year", false}}}}},
      {"left_out", nullptr},
      {"mixed", {1, 2.5}},
      {"board", "replaced by the writer"}};
  calibration.dump_anipose_toml(path, metadata);

  // The script takes the path from standard input. Its own asserts cover what is not compared
  // below, such as world_position being -R^T t and matrix entries being floats even where the
  // value is whole.
  const auto python = nlohmann::json::parse(test_rig::run_python(kPythonReader, path.string()));
  const auto& cams = python["cameras"];
  ASSERT_EQ(cams.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& ours = calibration.cameras[i];
    EXPECT_EQ(cams[i]["key"], ours.id);
    EXPECT_EQ(cams[i]["name"], ours.id);
    EXPECT_EQ(cams[i]["index"], ours.index);
    EXPECT_EQ(cams[i]["size"], nlohmann::json({1280, 720}));
    // Exact equality on purpose: intrinsics are written directly, so the decimal text must carry
    // enough digits to give back the same double.
    EXPECT_EQ(cams[i]["K"][0][0].get<double>(), ours.intrinsics.fx);
    EXPECT_EQ(cams[i]["K"][1][2].get<double>(), ours.intrinsics.cy);
    EXPECT_EQ(cams[i]["dist"], nlohmann::json(ours.intrinsics.to_dist_coeffs_5()));
    // Rotation gets a tolerance because the file stores it as a rotation vector, and the
    // conversion to it and back to a matrix rounds.
    const Eigen::Matrix3d r = ours.extrinsics.rotation_matrix();
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(cams[i]["t"][a].get<double>(), ours.extrinsics.translation[a], 1e-9);
      for (int b = 0; b < 3; ++b) EXPECT_NEAR(cams[i]["R"][a][b].get<double>(), r(a, b), 1e-12);
    }
  }
  const auto& meta = python["metadata"];
  EXPECT_EQ(meta["solver_method"], "anipose");
  EXPECT_EQ(meta["recording_info"]["recording_start_timestamp"]["unix_timestamp_utc"], 1.7e9);
  EXPECT_FALSE(meta.contains("left_out"));
  // JSON numbers compare by value, so this accepts the first element as 1 or 1.0.
  EXPECT_EQ(meta["mixed"], nlohmann::json({1.0, 2.5}));
  EXPECT_EQ(meta["reprojection_error_px"], 0.42);
  EXPECT_EQ(meta["n_observations_used"], 120);
  EXPECT_EQ(meta["n_observations_rejected"], 3);
  EXPECT_EQ(meta["solver_time_seconds"], 3.5);
  // The whole table is compared, so an extra or missing key fails too. The marker length is 0.8 of
  // the 54 mm square, 43.2 mm, and the caller's "board" string must be gone.
  EXPECT_EQ(meta["board"], nlohmann::json({{"aruco_dictionary_enum", 2},
                                           {"marker_length_mm", 0.8 * 54.0},
                                           {"square_length_mm", 54.0},
                                           {"squares_x", 5},
                                           {"squares_y", 3}}));
  // The solver costs stay out of the file, which is why the loaded result below has an
  // initial_cost of 0.0 instead of 10.0.
  EXPECT_FALSE(meta.contains("initial_cost"));

  const auto back = CalibrationResult::load_anipose_toml(path);
  ASSERT_EQ(back.camera_ids(), calibration.camera_ids());
  for (int i = 0; i < 2; ++i) {
    const auto& a = calibration.cameras[i];
    const auto& b = back.cameras[i];
    EXPECT_EQ(b.index, a.index);
    EXPECT_EQ(b.image_size, a.image_size);
    EXPECT_EQ(b.intrinsics.to_param_array(), a.intrinsics.to_param_array());
    EXPECT_TRUE(b.extrinsics.rotation_matrix().isApprox(a.extrinsics.rotation_matrix(), 1e-12));
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(b.extrinsics.translation[k], a.extrinsics.translation[k], 1e-9);
      // Compares the loaded camera's stored world_position field with the value derived from the
      // original extrinsics, so the loader must fill the field and not leave it at its default.
      EXPECT_NEAR(b.world_position[k], a.extrinsics.world_position()[k], 1e-9);
    }
    EXPECT_TRUE(b.world_orientation.isApprox(a.extrinsics.world_orientation(), 1e-12));
  }
  EXPECT_EQ(back.board, calibration.board);
  EXPECT_EQ(back.reprojection_error_px, 0.42);
  EXPECT_EQ(back.time_seconds, 3.5);
  EXPECT_EQ(back.n_observations_used, 120);
  EXPECT_EQ(back.n_observations_rejected, 3);
  EXPECT_EQ(back.initial_cost, 0.0);  // not stored
  EXPECT_EQ(back.n_iterations, 0);
  EXPECT_FALSE(back.groundplane_aligned);
  // The writer leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // The triangulator from the file equals the one from the result.
  const auto from_file = Triangulator::from_anipose_calibration_toml(path);
  // Both triangulators project one world point into the two cameras, which gives four numbers, two
  // pixel coordinates per camera.
  const std::vector<double> point{10, 20, 1000};
  EXPECT_TRUE(Eigen::Map<const Eigen::VectorXd>(from_file.project(point).data(), 4)
                  .isApprox(Eigen::Map<const Eigen::VectorXd>(
                                calibration.get_triangulator().project(point).data(), 4),
                            1e-12));
}

// Covers files without the writer's additions: no id, index, world pose or metadata, so the loader
// has to derive or default them.
TEST_F(CalibrationFileTest, ReadsAniposeStyleFilesInSortedKeyOrder) {
  // Whole numbers and floats are mixed inside the matrix on purpose; both must load as doubles.
  // The fifth distortion value, 0.5, has no place in the eight-parameter model.
  const std::string camera_body =
      "size = [640, 480]\n"
      "matrix = [[500, 0, 320], [0, 500.0, 240], [0, 0, 1]]\n"
      "distortions = [0.1, 0.01, 0.0, 0.0, 0.5]\n"
      "rotation = [0.0, 0.0, 0.0]\n"
      "translation = [0.0, 0.0, 100.0]\n";
  // Table 2 stands before table 10 in the file, but keys sort as text and "10" comes before "2",
  // so "ten" is expected first. The camera ids come from the name fields, not from the table keys.
  const auto path = write("anipose.toml", "[2]\nname = \"two\"\n" + camera_body +
                                              "[10]\nname = \"ten\"\n" + camera_body);
  const auto result = CalibrationResult::load_anipose_toml(path);
  ASSERT_EQ(result.camera_ids(), (std::vector<std::string>{"ten", "two"}));
  // With no index in the file, a camera takes its position in the sorted order.
  EXPECT_EQ(result.cameras[0].index, 0);
  EXPECT_EQ(result.cameras[1].index, 1);
  EXPECT_EQ(result.cameras[0].intrinsics.to_param_array(),
            (std::array<double, 8>{500, 500, 320, 240, 0.1, 0.01, 0, 0}));
  // The board a calibration gets when the file has no metadata table.
  EXPECT_EQ(result.board, tracking::CharucoBoardDefinition(7, 5, 1.0));
  EXPECT_EQ(result.reprojection_error_px, 0.0);
  EXPECT_FALSE(result.groundplane_aligned);
  EXPECT_TRUE(result.cameras[0].world_orientation.isIdentity());

  // image_size in place of size; the legacy dictionary pair; the ground-plane flag.
  const auto legacy = write(
      "legacy.toml", "[a]\nname = \"a\"\nimage_size = [800, 600]\n" +
                         camera_body.substr(camera_body.find('\n') + 1) +
                         "[metadata]\ngroundplane_applied = true\n"
                         "[metadata.board]\nsquares_x = 5\nsquares_y = 3\nsquare_length_mm = 54\n"
                         "marker_bits = 5\ndict_size = 100\n");
  // The substr call above drops the first line of the shared body, its size entry, so that
  // image_size is the one source of the size. The marker_bits and dict_size values 5 and 100 must
  // combine to DICT_5X5_100.
  const auto legacy_result = CalibrationResult::load_anipose_toml(legacy);
  EXPECT_EQ(legacy_result.cameras[0].image_size, (std::array<int, 2>{800, 600}));
  EXPECT_EQ(legacy_result.board.aruco_dictionary_enum, cv::aruco::DICT_5X5_100);
  EXPECT_TRUE(legacy_result.groundplane_aligned);
}

// Messages are compared word for word, so a changed wording in the loader or in the helpers it
// calls must be changed here as well.
TEST_F(CalibrationFileTest, ReaderErrorsNameTheProblem) {
  const std::string valid =
      "matrix = [[500, 0, 320], [0, 500, 240], [0, 0, 1]]\ndistortions = [0.0]\n"
      "rotation = [0.0, 0.0, 0.0]\ntranslation = [0.0, 0.0, 1.0]\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // Some texts lack more than the reported part, which fixes the order of the checks: the 2x2
  // matrix case has no distortions either, yet the shape is reported, and the missing distortions
  // are reported before the missing rotation. The last case uses two different table keys with one
  // name, since uniqueness is required of ids.
  const std::vector<Case> cases{
      {"[cam]\nsize = [1, 2]\n" + valid, "TOML key 'cam' missing 'name' field"},
      {"[cam]\nname = \"cam\"\n" + valid, "Camera 'cam' missing 'size' or 'image_size'"},
      {"[cam]\nname = \"cam\"\nsize = [1, 2]\nmatrix = [[1, 0], [0, 1]]\n",
       "Camera 'cam': matrix shape (2, 2), expected (3, 3)"},
      {"[cam]\nname = \"cam\"\nsize = [1, 2]\nmatrix = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]\n",
       "Camera 'cam' missing 'distortions'"},
      {"[cam]\nname = \"cam\"\nsize = [1, 2]\n" + valid.substr(0, valid.find("translation")) +
           "translation = [1.0, 2.0]\n",
       "Translation must have shape (3,), got (2,)"},
      {"[a]\nname = \"x\"\nsize = [1, 2]\n" + valid + "[b]\nname = \"x\"\nsize = [1, 2]\n" + valid,
       "Calibration holds camera id 'x' more than once; every camera needs its own id"},
  };
  for (const auto& c : cases) {
    const auto path = write("bad.toml", c.text);
    try {
      CalibrationResult::load_anipose_toml(path);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const auto only_metadata = write("meta.toml", "[metadata]\nx = 1\n");
  try {
    CalibrationResult::load_anipose_toml(only_metadata);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "No cameras found in " + only_metadata.string());
  }
  try {
    CalibrationResult::load_anipose_toml(dir_ / "missing.toml");
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Calibration file not found: " + (dir_ / "missing.toml").string());
  }
  // The TOML parser's own error must reach callers as ValueError, like the other content errors.
  EXPECT_THROW(CalibrationResult::load_anipose_toml(write("syntax.toml", "[a\nname=")), ValueError);
}

TEST_F(CalibrationFileTest, DuplicateAndReservedIdsAreRefusedAndFailedWritesKeepTheOldFile) {
  auto calibration = two_cameras();
  const auto path = dir_ / "calibration.toml";
  calibration.dump_anipose_toml(path);
  // Taken before the failing writes, as the reference for the check that the file still holds the
  // same cameras.
  const auto before = CalibrationResult::load_anipose_toml(path);

  auto duplicated = calibration;
  duplicated.cameras[1].id = "0";
  // Aimed at the path that already holds a good file, so that a writer which touched the target
  // before validating would be noticed below.
  EXPECT_THROW(duplicated.dump_anipose_toml(path), ValueError);
  // A camera named like the metadata table would vanish from the file.
  auto reserved = calibration;
  reserved.cameras[1].id = "metadata";
  try {
    reserved.dump_anipose_toml(path);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Camera id 'metadata' is reserved: the calibration file keeps its metadata table "
                 "under that name. Rename the camera.");
  }
  // A target that cannot be replaced (a folder in the way) fails and leaves nothing behind.
  fs::create_directories(dir_ / "blocked.toml");
  // A regular file cannot be renamed over a folder, so the write fails at its final step, when the
  // temporary file already exists and has to be removed.
  EXPECT_THROW(calibration.dump_anipose_toml(dir_ / "blocked.toml"), OSError);
  EXPECT_EQ(CalibrationResult::load_anipose_toml(path).camera_ids(), before.camera_ids());
  // The two entries are calibration.toml and the blocked.toml folder; a leftover temporary file
  // would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  EXPECT_EQ(calibration.get_camera("1").index, 5);
  try {
    calibration.get_camera("2");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Camera '2' not found. Available: ['0', '1']");
  }
  // The reverse of the calibration's order: the triangulator must follow the order asked for,
  // since its results are laid out by camera.
  const std::vector<std::string> order{"1", "0"};
  EXPECT_EQ(calibration.get_triangulator_for_cameras(order).camera_ids(), order);
  const std::vector<std::string> unknown{"7"};
  try {
    calibration.get_triangulator_for_cameras(unknown);
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Camera '7' not found in calibration. Calibration contains: ['0', '1']");
  }
}

}  // namespace
}  // namespace quiltra::processing

namespace quiltra::processing {
namespace {

TEST_F(CalibrationFileTest, SavesThreeCopiesInOrderAndStopsAtTheFirstFailure) {
  const char* previous = std::getenv("QUILTRA_BASE_FOLDER");
  // Copied into a string because the setenv call below may invalidate the pointer. Afterwards the
  // pointer itself is just tested for null.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("QUILTRA_BASE_FOLDER", (dir_ / "base").c_str(), 1);

  const auto calibration = two_cameras();
  std::vector<fs::path> written;
  // The path is recorded after the write returns, so a copy that failed does not show up in the
  // list.
  auto save = [&](const fs::path& path) {
    calibration.dump_anipose_toml(path);
    written.push_back(path);
  };
  const auto first = save_calibration_copies(save, "take_1", dir_ / "take_1");
  EXPECT_EQ(first, dir_ / "take_1" / "take_1_camera_calibration.toml");
  // Order matters: the recording's own copy first, then the named copy in the base folder, and the
  // "last successful" one at the end, so it changes just when the other two were saved.
  EXPECT_EQ(written,
            (std::vector<fs::path>{
                first, dir_ / "base" / "calibrations" / "take_1_camera_calibration.toml",
                dir_ / "base" / "calibrations" / "last_successful_camera_calibration.toml"}));
  // The lookup depends on the environment variable, so it has to run before the variable is
  // restored.
  EXPECT_EQ(get_last_successful_calibration_toml_path(), written[2]);
  for (const auto& path : written)
    EXPECT_EQ(CalibrationResult::load_anipose_toml(path).camera_ids(), calibration.camera_ids());

  // The last copy cannot be written: the first two exist and the call fails.
  fs::remove_all(dir_ / "base");
  // With both trees gone, the files found at written[0] and written[1] below can only come from
  // the second call.
  fs::remove_all(dir_ / "take_1");
  // A folder at the third path blocks that copy. This also creates base/calibrations again.
  fs::create_directories(written[2]);
  EXPECT_THROW(save_calibration_copies(save, "take_1", dir_ / "take_1"), OSError);
  EXPECT_TRUE(fs::is_regular_file(written[0]));
  EXPECT_TRUE(fs::is_regular_file(written[1]));

  // An unset variable must be unset again; setting it to an empty string would be a different
  // state for later tests.
  if (previous != nullptr) {
    ::setenv("QUILTRA_BASE_FOLDER", saved.c_str(), 1);
  } else {
    ::unsetenv("QUILTRA_BASE_FOLDER");
  }
}

}  // namespace
}  // namespace quiltra::processing
