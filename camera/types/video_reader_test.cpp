// A recorded video's frames are each held to the pixel bound and to the stream's size where they
// are decoded: a video whose first frames are small and a later one larger opens (its header and
// first frame are small) and is refused at that frame, naming the file.

#include "camera/types/video_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <string>

#include "runtime/errors.h"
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

}  // namespace
}  // namespace quiltra::camera
