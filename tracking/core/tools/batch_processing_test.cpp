/*
 * Runs the batch functions end to end on short videos of a rendered charuco board. Each test
 * writes its videos into a folder of its own, processes them with a real tracker and checks the
 * returned stores. The saved .npy and .json files are read back by Python, so the file format is
 * checked by a reader independent of the C++ writer. Annotated videos are reopened with OpenCV,
 * and the last test covers refused input.
 */
#include "tracking/core/tools/batch_processing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <fstream>

#include "runtime/errors.h"
#include "tracking/core/annotation/charuco_annotator.h"
#include "tracking/core/detectors/charuco/charuco_test_tracker.h"
#include "tracking/core/detectors/charuco/rendered_board.h"
#include "tracking/core/test_support/python_oracle.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;
namespace rb = rendered_board;

// Default frame size. One test passes a smaller size for one camera to mix resolutions.
const cv::Size kSize{640, 360};

// A video of the default board turning slowly, `frames` long.
void write_board_video(const fs::path& path, int frames, double fps = 15.0, cv::Size size = kSize) {
  // Frame i adds 2 * i and 3 * i to two of the angles, so frame 5 is rendered with 20, -5 and 15.
  // The translation is computed from the rotation and must follow it to keep the board centred.
  // The function returns void because ASSERT_TRUE requires that.
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
  ASSERT_TRUE(writer.isOpened()) << path;
  for (int i = 0; i < frames; ++i) {
    rb::BoardView view;
    view.rvec = rb::rotation(10 + 2 * i, -5, 3 * i);
    view.tvec = rb::centred(board, view.rvec, 700);
    view.blur_sigma_px = 0.7;
    writer.write(rb::render(board, size, rb::camera_matrix(500, size), view).image);
  }
}

class BatchProcessing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give every test its own folder, even when tests run in
    // parallel processes.
    root_ = fs::temp_directory_path() / fmt::format("quiltra_batch_{}_{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "videos");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// The inputs differ on purpose: an upper-case extension, two containers, two frame sizes, 6 frames
// against 5, and a text file that must be ignored. cam1 is written first, yet cam0 must come first
// in the result.
TEST_F(BatchProcessing, FolderOfCameraVideosToArraysAndAnnotatedVideos) {
  write_board_video(root_ / "videos" / "cam1.MP4", 6);
  write_board_video(root_ / "videos" / "cam0.mov", 5, 15.0, {480, 270});
  std::ofstream(root_ / "videos" / "notes.txt") << "not a video";
  auto tracker = make_charuco_tracker();
  CharucoObservationAnnotator annotator(CharucoObservationAnnotatorConfig(CharucoBoardDefinition::create_letter_size_5x3()));

  const auto stores = process_folder(*tracker, &annotator, root_ / "videos", root_ / "out", root_ / "annotated",
                                     "npy", /*show_progress=*/false, /*profile=*/true);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores.begin()->first, "cam0");
  int frames_with_corners = 0;
  for (const auto& [camera, store] : stores) {
    ASSERT_EQ(store.observations.size(), 5u) << camera;  // the shorter video decides
    for (const auto& observation : store.observations) {
      // A board of 5 by 3 squares has 4 * 2 = 8 inner corners. Two cameras with 5 frames give at
      // most 10 hits, and 8 are required, which leaves room for two weak frames.
      frames_with_corners += observation.stages.at("charuco").keypoints->n_valid() >= 4 * 2;
    }
  }
  EXPECT_GE(frames_with_corners, 8);

  const auto shapes = test_support::run_python(fmt::format(R"(
import numpy as np
for cam in ("cam0", "cam1"):
    a = np.load("{0}/out/" + cam + ".npy")
    print(cam, a.dtype, a.shape, int(np.isfinite(a[:, :8, 0]).sum()))
)", root_.string()));
  // Python prints the shape as "(5, 36, 3)", which whitespace splitting turns into three tokens.
  // Joined again they read "(5,36,3)".
  std::istringstream lines(shapes);
  std::string camera, dtype, shape_a, shape_b, shape_c;
  int finite = 0;
  for (const std::string expected : {"cam0", "cam1"}) {
    lines >> camera >> dtype >> shape_a >> shape_b >> shape_c >> finite;
    EXPECT_EQ(camera, expected);
    EXPECT_EQ(dtype, "float64");
    EXPECT_EQ(shape_a + shape_b + shape_c, "(5,36,3)");
    // Counts finite x values among the first 8 points over 5 frames, so 40 is the maximum.
    EXPECT_GT(finite, 8);
  }

  // Each annotated video keeps its own camera's size, and cam1 also stops at 5 frames although its
  // source has 6.
  for (const auto& [camera, size] : {std::pair{"cam0", cv::Size(480, 270)}, std::pair{"cam1", kSize}}) {
    cv::VideoCapture annotated((root_ / "annotated" / (std::string(camera) + "_annotated.mp4")).string());
    ASSERT_TRUE(annotated.isOpened());
    EXPECT_EQ(annotated.get(cv::CAP_PROP_FRAME_WIDTH), size.width);
    EXPECT_EQ(annotated.get(cv::CAP_PROP_FRAME_HEIGHT), size.height);
    EXPECT_EQ(annotated.get(cv::CAP_PROP_FRAME_COUNT), 5);
  }
  tracker->close();
}

TEST_F(BatchProcessing, SingleVideoToJsonWithTimestampsAtTheFileRate) {
  write_board_video(root_ / "videos" / "take.avi", 3, 20.0);
  auto tracker = make_charuco_tracker();
  const auto store = process_video(*tracker, nullptr, root_ / "videos" / "take.avi", root_ / "out", std::nullopt,
                                   "json", false);
  ASSERT_EQ(store.observations.size(), 3u);
  // Frame numbers start at 0, so the third frame has number 2.
  EXPECT_EQ(store.observations[2].frame_number, 2);
  // The JSON maps frame number to point name to coordinates: three frames, 36 points in each,
  // three values per point.
  const auto check = test_support::run_python(fmt::format(R"(
import json
d = json.load(open("{0}/out/take.json"))
print(list(d.keys()), len(d["0"]), list(d["0"].keys())[0], len(d["0"]["charuco.CharucoCorner-0"]))
)", root_.string()));
  EXPECT_EQ(check, "['0', '1', '2'] 36 charuco.CharucoCorner-0 3\n");
  tracker->close();
}

TEST_F(BatchProcessing, RefusesBadInputWithClearErrors) {
  auto tracker = make_charuco_tracker();
  // The videos folder exists but is still empty here, so this check has to run before cam0.mp4 is
  // written.
  EXPECT_THROW(process_folder(*tracker, nullptr, root_ / "videos", root_ / "out"), FileNotFoundError);
  EXPECT_THROW(process_video_list(*tracker, nullptr, {}, root_ / "out"), ValueError);
  try {
    process_video(*tracker, nullptr, root_ / "videos" / "missing.mp4", root_ / "out");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not open video: " + (root_ / "videos" / "missing.mp4").string());
  }
  // cam0.mp4 is readable, so the errors below can come from nothing but the missing cam9.mp4 or
  // the missing annotator. The camera name in the message is the file name without its extension.
  write_board_video(root_ / "videos" / "cam0.mp4", 2);
  try {
    process_video_list(*tracker, nullptr, {root_ / "videos" / "cam0.mp4", root_ / "videos" / "cam9.mp4"}, root_ / "out");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Could not open video for camera 'cam9'");
  }
  try {
    process_video_list(*tracker, nullptr, {root_ / "videos" / "cam0.mp4"}, root_ / "out", root_ / "annotated");
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "annotator must be provided when annotated_video_dir is set");
  }
  EXPECT_THROW(process_video(*tracker, nullptr, root_ / "videos" / "cam0.mp4", root_ / "out", root_ / "a.mp4"),
               ValueError);
  tracker->close();
}

}  // namespace
}  // namespace quiltra::tracking
