// Recorded videos are opened by FFmpeg alone: a whole file opens with FFmpeg as its back-end, and a
// file FFmpeg cannot open (cut before its index, a header followed by damaged bytes, empty,
// missing, a header followed by gigabytes of zeros, a FIFO) is reported as not opened, or as an
// error naming the file and the cause, within seconds.

#include "camera/types/video_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "camera/types/video_reader.h"
#include "runtime/errors.h"
#include "testing/oversized_videos.h"
#include "testing/scratch_folder.h"
#include "testing/zero_filled_video.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// 30 frames of 64 x 48 in MPEG-4.
void write_whole_video(const fs::path& path) {
  cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                         30.0, cv::Size(64, 48));
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < 30; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 8, 0, 0)));
}

TEST(VideoFile, WholeVideosOpenWithFfmpegAndDamagedOnesAreRefused) {
  test_helpers::ScratchFolder folder("video_file");
  fs::create_directories(folder.path());
  const fs::path whole = folder.path() / "whole.mp4";
  write_whole_video(whole);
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
      EXPECT_TRUE(std::string(error.what())
                      .starts_with("Failed to open video file: " + path.string() + " ("))
          << error.what();
    }
  }
  EXPECT_FALSE(open_video_file(folder.path() / "missing.mp4").isOpened());
}

// What a power cut leaves: a container's header, then zeros up to a size of 4 GiB (sparse). Each
// container is refused within a few seconds, and a whole video opened meanwhile on another thread
// never waits for it.
TEST(VideoFile, AHeaderFollowedByZerosIsRefusedWithinSecondsWithoutHoldingOtherOpens) {
  test_helpers::ScratchFolder folder("video_zeros");
  fs::create_directories(folder.path());
  const fs::path whole = folder.path() / "whole.mp4";
  write_whole_video(whole);
  const auto& containers = test_helpers::zero_filled_containers();
  for (const auto& container : containers) {
    test_helpers::make_zero_filled_video(container, folder.path() / ("zeros." + container.suffix),
                                         std::uintmax_t{4} << 30);
  }

  std::atomic<bool> refusing = true;
  std::atomic<int> healthy_opens = 0;
  std::thread healthy([&] {
    while (refusing) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(open_video_file(whole).isOpened());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
      ++healthy_opens;
    }
  });
  for (const auto& container : containers) {
    const fs::path path = folder.path() / ("zeros." + container.suffix);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(open_video_file(path).isOpened()) << container.suffix;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << container.suffix;
  }
  refusing = false;
  healthy.join();
  EXPECT_GT(healthy_opens.load(), 0);

  const fs::path fifo = folder.path() / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(video_probe_failure(fifo), "is not a plain file");
}

// A frame larger than a video here may have is refused by what the container says, before any
// decoder allocates for it, or by the decoder's own bound when only the frame says it; a
// Matroska attachment is skipped unread: the look reads a fraction of the attachment's size and
// passes within a budget smaller than it.
TEST(VideoFile, HugeFramesAreRefusedAndAttachmentsAreNotRead) {
  test_helpers::ScratchFolder folder("video_bounds");
  const fs::path stated = folder.path() / "huge.avi";
  const fs::path bare = folder.path() / "huge.mjpeg";
  const fs::path attached = folder.path() / "attached.mkv";
  test_helpers::make_huge_frame_video(stated, 16000, 16000);
  test_helpers::make_huge_frame_video(bare, 16000, 16000);
  constexpr std::uint64_t kAttachment = 4 << 20;
  test_helpers::make_video_with_attachment(attached, kAttachment);

  EXPECT_EQ(
      video_probe_failure(stated),
      fmt::format("has frames of 16000x16000 pixels, more than the {} pixels a video here may have",
                  VIDEO_MAX_PIXELS));
  try {
    open_video_file_or_throw(stated);
    ADD_FAILURE() << "opened";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find(stated.string() + " (has frames of 16000x16000"),
              std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(video_probe_failure(bare).has_value()) << "decoded a frame past the bound";

  const VideoProbe probe = probe_video_file(attached, {.max_bytes = kAttachment / 4});
  EXPECT_EQ(probe.failure, std::nullopt);
  EXPECT_LT(probe.bytes_read, kAttachment / 8);
  VideoReader reader = VideoReader::open(attached);
  cv::Mat frame;
  int frames = 0;
  while (reader.read(frame)) ++frames;
  EXPECT_EQ(frames, 30);
}

}  // namespace
}  // namespace quiltra::camera
