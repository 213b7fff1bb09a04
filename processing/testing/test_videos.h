/*
 * Free functions that share no state and pass a video between them only as a file path. One
 * encodes frames through OpenCV, one decodes them back into memory, and one has the separate
 * ffprobe program report on the file, which gives a second reading that does not go through
 * OpenCV.
 */
#pragma once
// Test-only: writing frames as a video file, reading every frame back, and ffprobe's view of a
// video (codec, size, decoded frame count).

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/videoio.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "processing/testing/fixture_video_writer.h"
#include "sync/test_support.h"

namespace quiltra::processing::test_support {

// Returns void because ASSERT_TRUE leaves the function with a plain return; after a failed open
// the caller still carries on.
inline void write_video(const std::filesystem::path& path, const std::vector<cv::Mat>& frames,
                        std::string_view fourcc = "avc1", double fps = 30.0) {
  std::filesystem::create_directories(path.parent_path());
  // The first frame sets the size for the whole video; an empty list still opens a writer, at 64 ×
  // 48.
  const cv::Size size = frames.empty() ? cv::Size(64, 48) : frames.front().size();
  cv::VideoWriter writer;
  ASSERT_TRUE(open_fixture_video_writer(writer, path, fourcc, fps, size)) << path;
  for (const auto& frame : frames) writer.write(frame);
}

inline std::vector<cv::Mat> read_video(const std::filesystem::path& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  // One Mat is reused for every read, so each stored frame needs its own clone.
  cv::Mat frame;
  while (capture.read(frame)) frames.push_back(frame.clone());
  return frames;
}

struct ProbedVideo {
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
};

inline ProbedVideo ffprobe_video(const std::filesystem::path& path) {
  // With -count_frames ffprobe decodes the stream, so nb_read_frames counts frames actually read.
  const std::string out = sync::test::run_ok(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", path.string()});
  ProbedVideo probed;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    // Only key=value lines are parsed; a key that never appears leaves its default.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "codec_name") probed.codec = value;
    if (key == "width") probed.width = std::stoi(value);
    if (key == "height") probed.height = std::stoi(value);
    if (key == "nb_read_frames") probed.frames = std::stoi(value);
  }
  return probed;
}

}  // namespace quiltra::processing::test_support
