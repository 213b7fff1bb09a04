#include "camera/recorders/video_retiming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <sstream>
#include <vector>

#include "camera/recorders/codec_choice.h"
#include "camera/recorders/video_writers.h"
#include "camera/types/video_file.h"
#include "runtime/errors.h"
#include "runtime/system/subprocess.h"
#include "testing/scratch_folder.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;

constexpr int WIDTH = 64;
constexpr int HEIGHT = 48;

// Frame times of a take whose camera stalled: 30 fps, then a 2.5 s stall after frame 9, then
// 10 fps.
std::vector<std::int64_t> stalled_take_times() {
  std::vector<std::int64_t> times;
  std::int64_t t = 5'000'000'000;  // the shared clock's origin is anywhere
  for (int i = 0; i < 24; ++i) {
    times.push_back(t);
    t += i == 9 ? 2'500'000'000 : (i < 15 ? 33'333'333 : 100'000'000);
  }
  return times;
}

// Frame i is grey at level 10 * i, so the decoded order tells whether frames were reordered.
void write_video(const fs::path& path, const std::string& fourcc, int frames) {
  auto writer = open_video_writer(path.string(), fourcc, 30.0, {WIDTH, HEIGHT});
  ASSERT_TRUE(writer->is_opened()) << fourcc;
  for (int i = 0; i < frames; ++i)
    writer->write(cv::Mat(HEIGHT, WIDTH, CV_8UC3, cv::Scalar::all(10 * i)));
  writer->release();
}

struct Probed {
  double duration = 0;              // the container's
  std::vector<double> frame_times;  // each decoded frame's time, in display order
};

Probed ffprobe(const fs::path& video) {
  const std::vector<std::string> argv{"/usr/bin/ffprobe",
                                      "-v",
                                      "error",
                                      "-select_streams",
                                      "v:0",
                                      "-show_entries",
                                      "format=duration:frame=pts_time",
                                      "-of",
                                      "csv=p=0",
                                      video.string()};
  const auto run = runtime::run_program(argv, {.time_limit = std::chrono::seconds(60)});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  Probed probed;
  std::istringstream lines(run.stdout_text);
  std::vector<double> values;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == ',') line.pop_back();
    if (!line.empty()) values.push_back(std::stod(line));
  }
  if (values.empty()) return probed;
  probed.duration = values.back();  // the format's section comes last
  values.pop_back();
  probed.frame_times = values;
  return probed;
}

// The mean grey level of each decoded frame, in display order.
std::vector<double> decoded_grey_levels(const fs::path& video) {
  cv::VideoCapture capture = open_video_file(video);
  std::vector<double> levels;
  for (cv::Mat frame; capture.read(frame);) levels.push_back(cv::mean(frame)[0]);
  return levels;
}

class RetimeVideoTest : public testing::TestWithParam<std::string> {};

// Each writer's video (B-frames included) gets the take's own times: its frames at their times,
// in their order, none lost, and the video as long as the take plus one median frame interval.
TEST_P(RetimeVideoTest, FramesKeepTheirTimesOrderAndCount) {
  const std::string fourcc = GetParam();
  if (!probe_codec(fourcc, {WIDTH, HEIGHT})) GTEST_SKIP() << fourcc << " does not work here";
  test_helpers::ScratchFolder folder("retime");
  fs::create_directories(folder.path());
  const fs::path video = folder.path() / ("cam." + writer_extension_or_avi(fourcc));
  const auto times = stalled_take_times();
  write_video(video, fourcc, static_cast<int>(times.size()));
  ASSERT_NO_THROW(retime_video(video, times));

  const std::vector<double> levels = decoded_grey_levels(video);
  ASSERT_EQ(levels.size(), times.size());
  for (std::size_t i = 1; i < levels.size(); ++i) {
    EXPECT_GT(levels[i], levels[i - 1] + 5) << "frame " << i << " is out of its place";
  }
  const Probed probed = ffprobe(video);
  ASSERT_EQ(probed.frame_times.size(), times.size());
  const double span = (times.back() - times.front()) / 1e9;
  if (writer_extension_or_avi(fourcc) == "avi") {
    // One rate: the mean interval.
    EXPECT_NEAR(probed.duration, span * times.size() / (times.size() - 1), 0.01);
  } else {
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_NEAR(probed.frame_times[i] - probed.frame_times[0], (times[i] - times[0]) / 1e9, 2e-5)
          << "frame " << i;
    }
    EXPECT_NEAR(probed.duration, span + 0.0333, 0.002);
  }
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path(), video) << "nothing is left beside the video";
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, RetimeVideoTest,
                         testing::Values("X264_FFMPEG", "X264", "mp4v", "MJPG"));

// A video that does not hold the take's frames is refused and left as it was.
TEST(RetimeVideo, AVideoOfAnotherFrameCountIsLeftAsItWas) {
  test_helpers::ScratchFolder folder("retime");
  fs::create_directories(folder.path());
  const fs::path video = folder.path() / "cam.mp4";
  write_video(video, "X264_FFMPEG", 5);
  const auto size = fs::file_size(video);
  const std::vector<std::int64_t> six{0, 1'000'000, 2'000'000, 3'000'000, 4'000'000, 5'000'000};
  EXPECT_THROW(retime_video(video, six), RuntimeError);
  EXPECT_THROW(retime_video(video, std::span(six).first(4)), RuntimeError);
  EXPECT_EQ(fs::file_size(video), size);
  EXPECT_EQ(decoded_grey_levels(video).size(), 5u);
}

}  // namespace
}  // namespace quiltra::camera
