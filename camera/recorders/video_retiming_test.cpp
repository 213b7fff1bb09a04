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
  double rate = 0;                  // the stream's frame rate, as readers guess it
  std::vector<double> frame_times;  // each decoded frame's time, in display order
};

double fraction(const std::string& text) {
  const auto slash = text.find('/');
  return slash == std::string::npos
             ? std::stod(text)
             : std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

Probed ffprobe(const fs::path& video) {
  const auto run_probe = [&](const std::string& entries) {
    const std::vector<std::string> argv{
        "/usr/bin/ffprobe", "-v",    "error", "-select_streams", "v:0",
        "-show_entries",    entries, "-of",   "csv=p=0",         video.string()};
    const auto run = runtime::run_program(argv, {.time_limit = std::chrono::seconds(60)});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::vector<std::string> lines;
    std::istringstream text(run.stdout_text);
    for (std::string line; std::getline(text, line);) {
      while (!line.empty() && line.back() == ',') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  };
  Probed probed;
  for (const auto& line : run_probe("frame=pts_time"))
    probed.frame_times.push_back(std::stod(line));
  const auto format = run_probe("format=duration");
  if (!format.empty()) probed.duration = std::stod(format.front());
  const auto stream = run_probe("stream=r_frame_rate");
  if (!stream.empty()) probed.rate = fraction(stream.front());
  return probed;
}

// The mean grey level of each decoded frame, in display order.
std::vector<double> decoded_grey_levels(const fs::path& video) {
  cv::VideoCapture capture = open_video_file(video);
  std::vector<double> levels;
  for (cv::Mat frame; capture.read(frame);) levels.push_back(cv::mean(frame)[0]);
  return levels;
}

TEST(TakeFrameRate, IsTheFrameCountOverTheShownSpan) {
  const auto times = stalled_take_times();
  const double span = (times.back() - times.front() + 33'333'333) / 1e9;  // median interval
  EXPECT_NEAR(*take_frame_rate(times), times.size() / span, 1e-9);
  EXPECT_FALSE(take_frame_rate(std::span(times).first(1)));
}

class RetimeVideoTest : public testing::TestWithParam<std::string> {};

// Each writer's video (B-frames included) gets the take's constant rate: frame k at k / rate, in
// its order, none lost, and the video as long as the take plus one median frame interval.
TEST_P(RetimeVideoTest, FramesKeepTheirOrderAtTheTakesRate) {
  const std::string fourcc = GetParam();
  if (!probe_codec(fourcc, {WIDTH, HEIGHT})) GTEST_SKIP() << fourcc << " does not work here";
  test_helpers::ScratchFolder folder("retime");
  fs::create_directories(folder.path());
  const std::string extension = writer_extension_or_avi(fourcc);
  const fs::path video = folder.path() / ("cam." + extension);
  const fs::path rewritten = folder.path() / ("new." + extension);
  const auto times = stalled_take_times();
  write_video(video, fourcc, static_cast<int>(times.size()));
  const double rate = *take_frame_rate(times);
  ASSERT_NO_THROW(retime_video(video, rewritten, times.size(), rate));

  const std::vector<double> levels = decoded_grey_levels(rewritten);
  ASSERT_EQ(levels.size(), times.size());
  for (std::size_t i = 1; i < levels.size(); ++i) {
    EXPECT_GT(levels[i], levels[i - 1] + 5) << "frame " << i << " is out of its place";
  }
  const Probed probed = ffprobe(rewritten);
  EXPECT_NEAR(probed.rate, rate, 1e-6 * rate);
  ASSERT_EQ(probed.frame_times.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_NEAR(probed.frame_times[i] - probed.frame_times[0], i / rate, 1e-5) << "frame " << i;
  }
  const double span = (times.back() - times.front() + 33'333'333) / 1e9;
  EXPECT_NEAR(probed.duration, span, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Writers, RetimeVideoTest,
                         testing::Values("X264_FFMPEG", "X264", "mp4v", "MJPG"));

// A video that does not hold the take's frames is refused before anything is written.
TEST(RetimeVideo, AVideoOfAnotherFrameCountIsRefused) {
  test_helpers::ScratchFolder folder("retime");
  fs::create_directories(folder.path());
  const fs::path video = folder.path() / "cam.mp4";
  const fs::path rewritten = folder.path() / "new.mp4";
  write_video(video, "X264_FFMPEG", 5);
  EXPECT_THROW(retime_video(video, rewritten, 6, 30.0), RuntimeError);
  EXPECT_THROW(retime_video(video, rewritten, 4, 30.0), RuntimeError);
  EXPECT_FALSE(fs::exists(rewritten));
  EXPECT_EQ(decoded_grey_levels(video).size(), 5u);
}

}  // namespace
}  // namespace quiltra::camera
