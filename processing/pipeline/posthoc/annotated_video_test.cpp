/*
 * Checks annotated videos on real files: grey clips are written, each run draws one coloured
 * square, and the decoded result shows which runs left their mark. The fixture's annotate() makes
 * a full run, from open() through staging to commit, and the tests repeat it or call the steps by
 * hand to stop partway. Since the first run is expected to report "avc1", a working H.264 encoder
 * is needed.
 */
#include "processing/pipeline/posthoc/annotated_video.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "processing/testing/test_videos.h"
#include "runtime/errors.h"
#include "testing/file_text.h"
#include "testing/log_capture.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using test_support::ffprobe_video;
using test_support::read_video;
using test_support::write_video;

constexpr int kFrames = 20;
const cv::Size kSize(320, 240);

// Where each run draws its square, and in which colour.
struct Mark {
  cv::Rect area;
  cv::Scalar color;
};
// Colours are in OpenCV's blue, green, red order. The three areas do not overlap, so a later run
// cannot hide the square of an earlier one.
const Mark kRed{{20, 20, 40, 40}, {0, 0, 255}};
const Mark kBlue{{140, 20, 40, 40}, {255, 0, 0}};
const Mark kGreen{{20, 140, 40, 40}, {0, 255, 0}};

// Averages the inside of the square only, so edges smeared by lossy compression do not count:
// kRed's 40x40 area at (20, 20) becomes 24x24 at (28, 28). The limit of 40 leaves room for colour
// shifts, while the grey background (90, 90, 90) is about 208 away from pure red.
bool shows(const cv::Mat& frame, const Mark& mark) {
  const cv::Scalar mean = cv::mean(frame(mark.area + cv::Point(8, 8) - cv::Size(16, 16)));
  return cv::norm(mean - mark.color) < 40.0;
}

class AnnotatedVideos : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(staging);  // made with the pipeline
    write_video(source,
                std::vector<cv::Mat>(kFrames, cv::Mat(kSize, CV_8UC3, cv::Scalar::all(90))));
  }

  // One run over the source, every frame with `mark` drawn on its base, placed as a task places
  // it with its results.
  std::string annotate(const Mark& mark, const VideoWriterOpener& opener = open_video_writer) {
    auto video = AnnotatedVideo::open(recording, source, staging, 30.0, kSize, opener);
    for (int n = 0; n < kFrames; ++n) {
      // Made anew for each frame, because base_frame() may return this very image and the square
      // is then drawn into it.
      cv::Mat source_frame(kSize, CV_8UC3, cv::Scalar::all(90));
      cv::Mat& drawn = video->base_frame(source_frame, n);
      cv::rectangle(drawn, mark.area, mark.color, cv::FILLED);
      video->write(drawn);
    }
    video->finish(true);
    EXPECT_TRUE(fs::is_regular_file(paths.staged));
    // Finishing only leaves the video in the staging folder; the output changes once the staged
    // files are committed.
    runtime::StagedFiles results(recording);
    stage_annotated_videos(staging, recording, results);
    results.commit();
    return video->fourcc();
  }

  // Members are initialised in the order they are declared, so scratch has to come first and
  // paths, which uses the other three, last. Here the staging folder lies beside the take, not
  // inside it.
  test_helpers::ScratchFolder scratch{"annotated_videos"};
  fs::path recording = scratch.path() / "take";
  fs::path staging = scratch.path() / "staging";
  fs::path source = recording / "synchronized_videos" / "take.id-0.idx-0.mp4";
  AnnotatedVideoPaths paths = annotated_video_paths(recording, source, staging);
};

TEST_F(AnnotatedVideos, EachRunIsDrawnOverTheRunsBefore) {
  EXPECT_EQ(paths.output, recording / "annotated_videos" / "take.id-0.idx-0_annotated.mp4");
  EXPECT_EQ(annotate(kRed), "avc1");
  annotate(kBlue);
  // One file after two runs: the second version replaced the first under the same name.
  EXPECT_EQ(std::distance(fs::directory_iterator(recording / "annotated_videos"), {}), 1);
  auto frames = read_video(paths.output);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  EXPECT_TRUE(shows(frames.back(), kRed));
  EXPECT_TRUE(shows(frames.back(), kBlue));
  EXPECT_FALSE(shows(frames.back(), kGreen));

  annotate(kGreen);
  frames = read_video(paths.output);
  // Both ends are checked, so a base that ran out early or started late would show up.
  for (const int n : {0, kFrames - 1}) {
    EXPECT_TRUE(shows(frames[n], kRed) && shows(frames[n], kBlue) && shows(frames[n], kGreen)) << n;
  }
  const auto probed = ffprobe_video(paths.output);
  EXPECT_EQ(probed.codec, "h264");
  EXPECT_EQ(probed.width, kSize.width);
  EXPECT_EQ(probed.height, kSize.height);
  EXPECT_EQ(probed.frames, kFrames);
}

TEST_F(AnnotatedVideos, APreviousCopyThatEndsEarlyLeavesTheSourceFramesFromThere) {
  // 20 - 10 = 10 frames, numbered 0 to 9, so the first read that finds nothing is the one for
  // frame 10. The copies of a cv::Mat share their pixels, so the loop below draws the same square
  // into one image again and again.
  std::vector<cv::Mat> earlier(kFrames - 10, cv::Mat(kSize, CV_8UC3, cv::Scalar::all(90)));
  for (auto& frame : earlier) cv::rectangle(frame, kRed.area, kRed.color, cv::FILLED);
  write_video(paths.output, earlier);
  test_helpers::LogCapture logs;
  annotate(kBlue);
  EXPECT_TRUE(logs.contains(
      "INFO Previous annotated video ran out of frames at frame 10 for take.id-0.idx-0 — falling "
      "back to source frames"));
  const auto frames = read_video(paths.output);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  for (int n = 0; n < kFrames; ++n) {
    // Red comes from the earlier copy and so ends with frame 9; blue is drawn by this run and has
    // to be on all 20.
    EXPECT_EQ(shows(frames[n], kRed), n < 10) << n;
    EXPECT_TRUE(shows(frames[n], kBlue)) << n;
  }
}

TEST_F(AnnotatedVideos, WithoutAnH264EncoderTheNextCodecIsUsedWithAWarning) {
  test_helpers::LogCapture logs;
  // Stands in for a machine without the encoder: null for "avc1", the real opener for the rest.
  const auto no_avc1 = [](const fs::path& path, std::string_view fourcc, double fps,
                          cv::Size size) {
    return fourcc == "avc1" ? nullptr : open_video_writer(path, fourcc, fps, size);
  };
  EXPECT_EQ(annotate(kRed, no_avc1), "mp4v");
  EXPECT_TRUE(logs.contains(
      "WARNING H.264 ('avc1') encoder unavailable for take.id-0.idx-0 — using 'mp4v' instead"));
  const auto probed = ffprobe_video(paths.output);
  EXPECT_EQ(probed.codec, "mpeg4");
  EXPECT_EQ(probed.frames, kFrames);

  // Refuses every codec, which makes open() throw after its last attempt. The message names the
  // final output path, not the one under "writing".
  const auto none = [](const fs::path&, std::string_view, double, cv::Size) {
    return std::unique_ptr<camera::VideoWriterABC>();
  };
  try {
    AnnotatedVideo::open(recording, source, staging, 30.0, kSize, none);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create video writer for: " + paths.output.string());
  }
  // The earlier copy is as it was, and nothing waits to be placed.
  EXPECT_EQ(ffprobe_video(paths.output).frames, kFrames);
  EXPECT_FALSE(fs::exists(paths.staged));
  EXPECT_FALSE(fs::exists(paths.writing));
}

// A take moved or removed while its videos are read takes the pipeline's staging folder with it:
// a video opened after that fails and makes no folder at the take's old place.
TEST_F(AnnotatedVideos, AStagingFolderThatIsGoneIsNotMadeAgain) {
  // Clears the target first so the rename cannot fail on a folder that is already there. As
  // staging is not inside the take here, it is removed separately to get the same state.
  fs::remove_all(recording.parent_path() / "moved");
  fs::rename(recording, recording.parent_path() / "moved");
  fs::remove_all(staging);
  try {
    AnnotatedVideo::open(recording, source, staging, 30.0, kSize);
    FAIL();
  } catch (const RuntimeError& e) {
    // Only the start is compared, because the rest is the operating system's own error text.
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Cannot write the annotated video " +
                                                       paths.writing.string()))
        << e.what();
  }
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(recording));
}

TEST_F(AnnotatedVideos, AnIncompleteRunLeavesThePreviousCopyAndStagesNothing) {
  annotate(kRed);
  // The raw bytes are kept, since comparing them also catches a re-encoded copy that would look
  // the same.
  const std::string before = test_helpers::read_file(paths.output);
  {
    auto video = AnnotatedVideo::open(recording, source, staging, 30.0, kSize);
    // An empty image can serve as the source because the earlier copy has 20 frames and just three
    // are read, so base_frame() does not fall back to it.
    cv::Mat no_source;
    for (int n = 0; n < 3; ++n) video->write(video->base_frame(no_source, n));
    EXPECT_TRUE(fs::exists(paths.writing));
    EXPECT_EQ(test_helpers::read_file(paths.output), before);  // never written in place
    // Destroyed without finishing, as after a failure.
  }
  // The block above ended through the destructor; this run is stopped by an explicit
  // finish(false), and both must leave nothing behind.
  auto stopped = AnnotatedVideo::open(recording, source, staging, 30.0, kSize);
  stopped->finish(false);
  EXPECT_FALSE(fs::exists(paths.writing));
  EXPECT_FALSE(fs::exists(paths.staged));
  // Staging and committing after the stopped run must change nothing: the same bytes and still a
  // single file.
  runtime::StagedFiles results(recording);
  stage_annotated_videos(staging, recording, results);
  results.commit();
  EXPECT_EQ(test_helpers::read_file(paths.output), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(recording / "annotated_videos"), {}), 1);
}

}  // namespace
}  // namespace quiltra::processing
