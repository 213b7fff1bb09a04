// A recorded video's frames are each held to the pixel bound and to the stream's size where they
// are decoded: a video whose first frames are small and a later one larger opens (its header and
// first frame are small) and is refused at that frame, naming the file. A video stored turned or
// mirrored, with the display matrix that shows it upright, is read as ffmpeg shows it.

#include "camera/types/video_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <string>

#include "camera/types/display_orientation.h"
#include "runtime/errors.h"
#include "runtime/system/subprocess.h"
#include "testing/display_matrix_video.h"
#include "testing/oversized_videos.h"
#include "testing/scratch_folder.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;

TEST(VideoReader, ALaterFrameBeyondTheBoundOrOfAnotherSizeRefusesTheVideoNamingIt) {
  test_helpers::ScratchFolder folder("video_reader");
  struct Case {
    std::uint16_t size;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {16000, fmt::format("cannot decode frame 3 within the {} pixels a frame here may have",
                          VIDEO_MAX_PIXELS)},
      {32, "changes its frame size from 16x16 to 32x32 at frame 3"}};
  for (const auto& c : cases) {
    const fs::path video = folder.path() / fmt::format("growing_{}.avi", c.size);
    test_helpers::make_growing_frame_video(video, 3, c.size, c.size);
    VideoReader reader = VideoReader::open(video);
    EXPECT_EQ(reader.width(), 16);
    cv::Mat frame;
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(reader.read(frame)) << n;
    EXPECT_EQ(frame.size(), cv::Size(16, 16));
    try {
      reader.read(frame);
      ADD_FAILURE() << video << " read past its frame 3";
    } catch (const RuntimeError& error) {
      EXPECT_TRUE(
          std::string(error.what()).starts_with("Video file " + video.string() + " " + c.refusal))
          << error.what();
    }
  }
}

std::string run_ok(const std::vector<std::string>& argv) {
  const auto run = runtime::run_program(argv, {.time_limit = std::chrono::seconds(300)});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return run.stdout_text;
}

// Every turn and mirror a display matrix holds, against ffmpeg's own reading of the file (its
// autorotate): the same size, the same pixels in every frame (a lossless codec, so the colour
// conversion is exact), and ffprobe finds the matrix written.
TEST(VideoReader, FramesComeOutAsFfmpegShowsThemByTheDisplayMatrix) {
  test_helpers::ScratchFolder folder("video_reader_turned");
  fs::create_directories(folder.path());
  const fs::path stored = folder.path() / "stored.mov";
  run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=48x32:rate=5", "-frames:v",
          "3", "-c:v", "png", stored.string()});
  for (const int degrees : {0, 90, 180, 270}) {
    for (const bool mirrored : {false, true}) {
      SCOPED_TRACE(fmt::format("{} degrees{}", degrees, mirrored ? ", mirrored" : ""));
      const fs::path video = folder.path() / fmt::format("turned_{}_{}.mov", degrees, mirrored);
      test_helpers::copy_with_display_matrix(stored, video,
                                             test_helpers::display_matrix(degrees, mirrored));
      if (!mirrored && degrees != 0) {  // an upright matrix is not written
        const std::string rotation =
            run_ok({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                    "stream_side_data=rotation", "-of", "default=nw=1:nk=1", video.string()});
        // ffprobe states the turn counter-clockwise, within (-180, 180].
        EXPECT_EQ(rotation, fmt::format("{}\n", degrees <= 180 ? -degrees : 360 - degrees));
      }
      const bool quarter = degrees % 180 != 0;
      const cv::Size shown = quarter ? cv::Size(32, 48) : cv::Size(48, 32);
      const std::string shown_by_ffmpeg = run_ok({"ffmpeg", "-v", "error", "-i", video.string(),
                                                  "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
      ASSERT_EQ(shown_by_ffmpeg.size(), 3u * shown.area() * 3);
      VideoReader reader = VideoReader::open(video);
      EXPECT_EQ(cv::Size(reader.width(), reader.height()), shown);
      cv::Mat frame;
      for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(reader.read(frame)) << n;
        ASSERT_EQ(frame.size(), shown);
        const cv::Mat expected(shown, CV_8UC3,
                               const_cast<char*>(shown_by_ffmpeg.data()) + n * shown.area() * 3);
        EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0) << "frame " << n;
      }
      EXPECT_FALSE(reader.read(frame));
    }
  }
}

// A matrix that turns by no quarter turn shows the frames as stored, as one that scales to
// nothing does.
TEST(DisplayOrientation, OtherTurnsAndEmptyMatricesLeaveFramesAsStored) {
  EXPECT_TRUE(DisplayOrientation::from_matrix(test_helpers::display_matrix(45)).upright());
  EXPECT_TRUE(DisplayOrientation::from_matrix(test_helpers::display_matrix(0)).upright());
  EXPECT_TRUE(DisplayOrientation::from_matrix(std::array<std::int32_t, 9>{}).upright());
  const auto almost = DisplayOrientation::from_matrix(test_helpers::display_matrix(90.4));
  EXPECT_TRUE(almost.transposed);
}

}  // namespace
}  // namespace quiltra::camera
