// Recorded videos are opened by FFmpeg alone: a whole file opens with FFmpeg as its back-end, and a
// file FFmpeg cannot open (cut before its index, a header followed by damaged bytes, empty,
// missing) is reported as not opened, or as an error naming the file, at once.

#include "camera/types/video_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <random>
#include <string>

#include "runtime/errors.h"
#include "testing/scratch_folder.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(VideoFile, WholeVideosOpenWithFfmpegAndDamagedOnesAreRefused) {
  test_helpers::ScratchFolder folder("video_file");
  fs::create_directories(folder.path());
  const fs::path whole = folder.path() / "whole.mp4";
  {
    cv::VideoWriter writer(whole.string(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 30; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 8, 0, 0)));
  }
  cv::VideoCapture capture = open_video_file(whole);
  ASSERT_TRUE(capture.isOpened());
  EXPECT_EQ(capture.getBackendName(), "FFMPEG");
  EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_COUNT), 30);
  cv::Mat frame;
  EXPECT_TRUE(capture.read(frame));

  const std::string bytes = read_all(whole);
  ASSERT_EQ(bytes.substr(4, 4), "ftyp");
  std::mt19937 random(71);
  std::string damage(4096, '\0');
  for (char& c : damage) c = static_cast<char>(random());
  const std::string ftyp = bytes.substr(0, static_cast<unsigned char>(bytes[3]));
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"cut.mp4", bytes.substr(0, bytes.size() / 2)},
           {"ftyp_then_damage.mp4", ftyp + damage},
           {"empty.mp4", ""}}) {
    const fs::path path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_FALSE(open_video_file(path).isOpened()) << name;
    try {
      open_video_file_or_throw(path);
      ADD_FAILURE() << name << " opened";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), "Failed to open video file: " + path.string());
    }
  }
  EXPECT_FALSE(open_video_file(folder.path() / "missing.mp4").isOpened());
}

}  // namespace
}  // namespace quiltra::camera
