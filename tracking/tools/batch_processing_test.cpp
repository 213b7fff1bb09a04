/*
 * Runs the batch tools end to end on videos written on the spot, then checks the returned stores,
 * the files on disk and the log. Rendered board videos go through a real board tracker when
 * detections matter; random-noise videos go through a tiny registered detector that only notes
 * frame numbers and times. The fixture gives each of its tests a separate directory, and the saved
 * arrays are read back with Python, so the format is checked by another reader than the code that
 * wrote it.
 */
#include "tracking/tools/batch_processing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <opencv2/videoio.hpp>

#include "runtime/errors.h"
#include "testing/log_capture.h"
#include "tracking/annotation/charuco_annotator.h"
#include "tracking/detectors/charuco/charuco_test_tracker.h"
#include "tracking/detectors/charuco/rendered_board.h"
#include "tracking/test_support/python_oracle.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;
namespace rb = rendered_board;

// Default frame size; the folder test writes one camera smaller, so that mixed sizes are covered.
const cv::Size kSize{640, 360};

// A video of the default board turning slowly, `frames` long.
void write_board_video(const fs::path& path, int frames, double fps = 15.0, cv::Size size = kSize) {
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
  // A fatal assertion needs a void function and leaves only this helper, not the calling test.
  ASSERT_TRUE(writer.isOpened()) << path;
  for (int i = 0; i < frames; ++i) {
    rb::BoardView view;
    // The pose depends on the frame index: frame 0 uses the angles (10, -5, 0) and frame 5 uses
    // (20, -5, 15). The translation is worked out from this rotation, so it has to be set second.
    view.rvec = rb::rotation(10 + 2 * i, -5, 3 * i);
    view.tvec = rb::centred(board, view.rvec, 700);
    view.blur_sigma_px = 0.7;
    // Rendered at the size the writer was opened with, which a VideoWriter expects. The file is
    // completed when the writer goes out of scope.
    writer.write(rb::render(board, size, rb::camera_matrix(500, size), view).image);
  }
}

// A keypoint detector that notes the frame number and time of every call (one point, never found).
struct ClockLog {
  // Held by detect while it writes. The tests read the map without it, after the batch call has
  // returned.
  std::mutex mutex;
  // Keyed by frame number, so the calls of several cameras for one frame share an entry: two
  // cameras with 4 frames each leave 4 entries, not 8.
  std::map<std::int64_t, std::optional<std::int64_t>> times;  // frame number -> timestamp_ms
};

// Carries the log to the detector: the registered factory receives only a config and a session, so
// the config is the way in for anything a test wants to share.
class ClockConfig : public KeypointDetectorConfig {
 public:
  // Inside the initialiser the parameter hides the field of the same name, so the argument is what
  // gets moved.
  explicit ClockConfig(std::shared_ptr<ClockLog> log) : log(std::move(log)) {}
  std::string_view detector_type() const override { return "test_clock"; }
  // The same string is the key under which clock_tracker stores its session.
  std::string_view session_backend() const override { return "cpu"; }
  nlohmann::ordered_json to_json() const override { return {{"detector_type", "test_clock"}}; }
  std::shared_ptr<ClockLog> log;
};

// Answers in detect alone without looking at the image or calling preprocess and postprocess. Its
// point list has one name, which gives the middle 1 in the (frames, 1, 3) array checked further
// down.
class ClockDetector : public KeypointDetector {
 public:
  // The config is copied into the base, not moved, because the next initialiser still reads it.
  // The unchecked downcast holds as long as this class is built from a ClockConfig, as
  // clock_tracker does.
  ClockDetector(std::shared_ptr<const KeypointDetectorConfig> config,
                std::shared_ptr<Session> session)
      : KeypointDetector(config, std::move(session)),
        log_(static_cast<const ClockConfig&>(*config).log) {}
  Keypoints detect(const cv::Mat&, const DetectionContext* context) override {
    std::lock_guard lock(log_->mutex);
    // The context is dereferenced without a check, so this detector works only in calls that pass
    // one.
    log_->times[context->frame_number] = context->timestamp_ms;
    return Keypoints::empty(names_);
  }
  Preprocessed preprocess(const cv::Mat& image) const override { return {image, EmptyMetadata{}}; }
  Keypoints postprocess(const std::vector<Tensor>&, const DetectorMetadata&) const override {
    return Keypoints::empty(names_);
  }
  const std::vector<std::string>& point_names() const override { return names_; }

 private:
  std::shared_ptr<ClockLog> log_;
  std::vector<std::string> names_{"t"};
};

// Builds a tracker with one stage and one detector that writes to the given log. The factory is
// shared by the whole process, but the log travels in the config, so separate trackers can have
// separate logs.
std::unique_ptr<Tracker> clock_tracker(const std::shared_ptr<ClockLog>& log) {
  static std::once_flag registered;
  // The registry outlives a single call, so the entry is added once however many trackers are
  // made.
  std::call_once(registered, [] {
    KEYPOINT_DETECTOR_REGISTRY().add(
        "test_clock", {"ClockDetector",
                       [](std::shared_ptr<const KeypointDetectorConfig> c,
                          std::shared_ptr<Session> s) -> std::unique_ptr<KeypointDetector> {
                         return std::make_unique<ClockDetector>(c, s);
                       },
                       nullptr});
  });
  DetectionStageConfig stage;
  stage.name = "clock";
  stage.keypoint_detectors = {std::make_shared<ClockConfig>(log)};
  SessionMap sessions;
  sessions.insert_or_assign("cpu", CpuSession::create());
  return Tracker::create(TrackerConfig{{stage}}, sessions);
}

// A small Motion-JPEG AVI of `frames` frames at `fps`, cut to `keep` of its bytes when below 1: its
// header still reports every frame, but only the first few can be read.
int write_mjpeg_avi(const fs::path& path, int frames, double fps, double keep = 1.0) {
  // Returns how many frames can really be read, because the codec decides how many survive the
  // cut. Motion-JPEG compresses each image on its own, and random pixels give frames of similar
  // size, so keeping 0.4 of a 10-frame file leaves only a part of them.
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, {64, 48});
  EXPECT_TRUE(writer.isOpened()) << path;
  for (int i = 0; i < frames; ++i) {
    cv::Mat image(48, 64, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    writer.write(image);
  }
  // Closing the writer completes the header and the file; the size taken below would otherwise not
  // be final.
  writer.release();
  if (keep < 1.0) fs::resize_file(path, static_cast<std::uintmax_t>(fs::file_size(path) * keep));
  cv::VideoCapture capture(path.string());
  int readable = 0;
  // Counts up to the first failed read, the point where the batch tools are expected to stop too.
  for (cv::Mat frame; capture.read(frame);) ++readable;
  // The cut must leave the reported count intact, since the mismatch between reported and readable
  // frames is what the run-out test depends on.
  EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_COUNT), frames);
  return readable;
}

class BatchProcessing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests apart.
    root_ = fs::temp_directory_path() /
            fmt::format("quiltra_batch_{}_{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left. Only the input folder
    // is created; the output folders are left to the tools.
    fs::remove_all(root_);
    fs::create_directories(root_ / "videos");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// The files vary on purpose: an upper-case extension, a text file to be skipped, two frame sizes
// and two lengths. cam0 is written second yet expected first, which shows the sorting by path.
TEST_F(BatchProcessing, FolderOfCameraVideosToArraysAndAnnotatedVideos) {
  write_board_video(root_ / "videos" / "cam1.MP4", 6);
  write_board_video(root_ / "videos" / "cam0.mov", 5, 15.0, {480, 270});
  std::ofstream(root_ / "videos" / "notes.txt") << "not a video";
  auto tracker = make_charuco_tracker();
  CharucoObservationAnnotator annotator(
      CharucoObservationAnnotatorConfig(CharucoBoardDefinition::create_letter_size_5x3()));

  const auto stores =
      process_folder(*tracker, &annotator, root_ / "videos", root_ / "out", root_ / "annotated",
                     "npy", /*show_progress=*/false, /*profile=*/true);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores.begin()->first, "cam0");
  int frames_with_corners = 0;
  for (const auto& [camera, store] : stores) {
    ASSERT_EQ(store.observations.size(), 5u) << camera;  // the shorter video decides
    for (const auto& observation : store.observations) {
      // A board of 5 by 3 squares has 4 * 2 = 8 inner corners, so a frame counts with at least
      // eight valid points. The comparison adds 0 or 1.
      frames_with_corners += observation.stages.at("charuco").keypoints->n_valid() >= 4 * 2;
    }
  }
  // Two cameras with 5 frames give 10 chances, so two weak frames are tolerated.
  EXPECT_GE(frames_with_corners, 8);

  // Prints one line per camera: name, type, shape and the number of finite x values among the
  // first eight points, at most 5 * 8 = 40.
  const auto shapes = test_support::run_python(fmt::format(R"(
import numpy as np
for cam in ("cam0", "cam1"):
    a = np.load("{0}/out/" + cam + ".npy")
    print(cam, a.dtype, a.shape, int(np.isfinite(a[:, :8, 0]).sum()))
)",
                                                           root_.string()));
  std::istringstream lines(shapes);
  std::string camera, dtype, shape_a, shape_b, shape_c;
  int finite = 0;
  for (const std::string expected : {"cam0", "cam1"}) {
    lines >> camera >> dtype >> shape_a >> shape_b >> shape_c >> finite;
    EXPECT_EQ(camera, expected);
    EXPECT_EQ(dtype, "float64");
    // Python prints the shape with spaces, so it arrives as three tokens, "(5,", "36," and "3)",
    // joined again here.
    EXPECT_EQ(shape_a + shape_b + shape_c, "(5,36,3)");
    EXPECT_GT(finite, 8);
  }

  // Each annotated copy keeps its own camera's size, while the length is that of the shorter
  // video.
  for (const auto& [camera, size] :
       {std::pair{"cam0", cv::Size(480, 270)}, std::pair{"cam1", kSize}}) {
    cv::VideoCapture annotated(
        (root_ / "annotated" / (std::string(camera) + "_annotated.mp4")).string());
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
  // No annotator is needed as long as no annotated video is asked for.
  const auto store = process_video(*tracker, nullptr, root_ / "videos" / "take.avi", root_ / "out",
                                   std::nullopt, "json", false);
  ASSERT_EQ(store.observations.size(), 3u);
  EXPECT_EQ(store.observations[2].frame_number, 2);
  const auto check = test_support::run_python(fmt::format(R"(
import json
d = json.load(open("{0}/out/take.json"))
print(list(d.keys()), len(d["0"]), list(d["0"].keys())[0], len(d["0"]["charuco.CharucoCorner-0"]))
)",
                                                          root_.string()));
  // The JSON is keyed by frame number as text, then by point name, with three numbers for each
  // point.
  EXPECT_EQ(check, "['0', '1', '2'] 36 charuco.CharucoCorner-0 3\n");
  tracker->close();
}

TEST_F(BatchProcessing, RefusesBadInputWithClearErrors) {
  auto tracker = make_charuco_tracker();
  // The folder exists but is still empty, so this is the case without videos, not a missing
  // directory.
  EXPECT_THROW(process_folder(*tracker, nullptr, root_ / "videos", root_ / "out"),
               FileNotFoundError);
  EXPECT_THROW(process_video_list(*tracker, nullptr, {}, root_ / "out"), ValueError);
  try {
    process_video(*tracker, nullptr, root_ / "videos" / "missing.mp4", root_ / "out");
    // Without this, a call that throws nothing would pass unnoticed.
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Could not open video: " + (root_ / "videos" / "missing.mp4").string());
  }
  // With one readable camera in the list, the message must pick out cam9 as the one that failed.
  write_board_video(root_ / "videos" / "cam0.mp4", 2);
  try {
    process_video_list(*tracker, nullptr,
                       {root_ / "videos" / "cam0.mp4", root_ / "videos" / "cam9.mp4"},
                       root_ / "out");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not open video for camera 'cam9': " +
                                             (root_ / "videos" / "cam9.mp4").string());
  }
  try {
    process_video_list(*tracker, nullptr, {root_ / "videos" / "cam0.mp4"}, root_ / "out",
                       root_ / "annotated");
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "annotator must be provided when annotated_video_dir is set");
  }
  // The video itself opens, so the missing annotator is the reason for refusal.
  EXPECT_THROW(process_video(*tracker, nullptr, root_ / "videos" / "cam0.mp4", root_ / "out",
                             root_ / "a.mp4"),
               ValueError);
  tracker->close();
}

// Frames are timed at the file's own rate; a camera that runs out before its reported count ends
// the run at that frame, after the warning about differing counts, and what was read is saved.
TEST_F(BatchProcessing, TimestampsAtTheFileRateAndCamerasRunningOutOfFrames) {
  const int full = write_mjpeg_avi(root_ / "videos" / "cam0.avi", 8, 20.0);
  const int readable = write_mjpeg_avi(root_ / "videos" / "cam1.avi", 10, 20.0, 0.4);
  ASSERT_EQ(full, 8);
  ASSERT_GT(readable, 0);
  // cam1 has to give out before frame 8, the shortest reported count; otherwise the run would end
  // there and the run-out warning would not appear.
  ASSERT_LT(readable, 8);
  auto log = std::make_shared<ClockLog>();
  auto tracker = clock_tracker(log);
  test_helpers::LogCapture logs;
  const auto stores = process_folder(*tracker, nullptr, root_ / "videos", root_ / "out",
                                     std::nullopt, "npy", false);
  EXPECT_TRUE(
      logs.contains("WARNING Camera videos have different frame counts: {'cam0': 8, 'cam1': 10} — "
                    "processing to shortest"));
  EXPECT_TRUE(
      logs.contains(fmt::format("WARNING Camera 'cam1' ran out of frames at frame {}", readable)));
  // cam0 could deliver 8 frames but is cut to the same length, which keeps the cameras
  // synchronised.
  for (const auto& [camera, store] : stores)
    EXPECT_EQ(store.observations.size(), static_cast<std::size_t>(readable));
  EXPECT_EQ(test_support::run_python(fmt::format("import numpy as np\nprint(np.load('{}').shape)",
                                                 (root_ / "out" / "cam1.npy").string())),
            fmt::format("({}, 1, 3)\n", readable));
  ASSERT_EQ(log->times.size(), static_cast<std::size_t>(readable));
  // At 20 frames per second a frame lasts 1000 / 20 = 50 ms, so frame 3 is at 150.
  for (const auto& [frame, time] : log->times) EXPECT_EQ(time, frame * 50) << frame;

  // One video alone stops at its first failed read too.
  log->times.clear();
  // The log was emptied first, so the last entry below comes from this run alone.
  const auto single = process_video(*tracker, nullptr, root_ / "videos" / "cam1.avi",
                                    root_ / "single", std::nullopt, "npy", false);
  EXPECT_EQ(single.observations.size(), static_cast<std::size_t>(readable));
  EXPECT_EQ(log->times.rbegin()->second, (readable - 1) * 50);
  tracker->close();
}

// A video that reports no frame rate is timed at 30 frames per second.
TEST(BatchTimestamps, ThirtyFramesPerSecondWhenTheFileReportsNoRate) {
  // get is virtual in OpenCV, so overriding it imitates a silent file without needing one.
  class NoRate : public cv::VideoCapture {
   public:
    double get(int) const override { return 0.0; }
  };
  EXPECT_EQ(video_frame_rate(NoRate()), 30.0);
  // 45 / 30 * 1000 = 1500.
  EXPECT_EQ(video_timestamp_ms(45, video_frame_rate(NoRate())), 1500);
  EXPECT_EQ(video_timestamp_ms(1, 30.0), 33);  // truncated, not rounded
  // 3 / 29.97 * 1000 is about 100.1, cut to 100.
  EXPECT_EQ(video_timestamp_ms(3, 29.97), 100);
}

}  // namespace
}  // namespace quiltra::tracking
