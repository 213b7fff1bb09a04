// Takes of three cameras whose files start their streams apart: every output's frame k must show
// the same instant, and with the audio method carry the trimmed sound, for both methods and both
// backends.

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "sync/pipeline/sync_pipeline.h"
#include "sync/test_support.h"

namespace quiltra::sync {
namespace {

using test::make_video;
using test::ScratchFolder;

constexpr double kFps = 30.0;
constexpr double kTimeline = 4.5;  // seconds of shared timeline the cameras record from
// Camera c starts last: its video at 0.8 + 0.2 s on the shared timeline, frame 30.
constexpr int kFirstSharedFrame = 30;

// The shared-timeline frame number shown by every frame of a video, in order.
std::vector<int> frame_numbers(const fs::path& video) {
  cv::VideoCapture capture(video.string());
  std::vector<int> numbers;
  cv::Mat frame;
  while (capture.read(frame)) numbers.push_back(test::frame_number_of(frame));
  return numbers;
}

struct Row {
  std::string name;
  SyncMethod method;
  VideoBackendKind backend;
};

class SynchronizedFrames : public ::testing::TestWithParam<Row> {
 protected:
  // One take for every row: a in Matroska with AAC (its picture starts after the AAC priming),
  // b with its video stream 0.033 s after its sound, c with its video stream 0.2 s after.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<ScratchFolder>();
    const fs::path raw = scratch_->path() / "take" / "raw";
    fs::create_directories(raw);
    const test::TestVideo base{
        .fps = kFps, .length_seconds = 3.0, .flash_at = 2.0, .frame_numbers = true};
    auto camera = [&](double start, double delay) {
      test::TestVideo v = base;
      v.start_seconds = start;
      v.video_delay = delay;
      return v;
    };
    make_video(raw / "a.mkv", camera(0.0, 0.0));
    make_video(raw / "b.mp4", camera(0.4, 0.033));
    make_video(raw / "c.mp4", camera(0.8, 0.2));
    test::make_shared_sound(scratch_->path() / "shared.wav", kTimeline);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static std::unique_ptr<ScratchFolder> scratch_;
};
std::unique_ptr<ScratchFolder> SynchronizedFrames::scratch_;

TEST_P(SynchronizedFrames, EveryOutputShowsTheSameInstantInEachFrame) {
  const Row& row = GetParam();
  const fs::path out = scratch_->path() / row.name;
  SyncRequest request{.raw_video_folder_path = scratch_->path() / "take" / "raw",
                      .synchronized_video_folder_path = out,
                      .method = row.method,
                      .video_handler = row.backend,
                      .create_debug_artifacts = false};
  const SyncResult result = run_pipeline(request);
  ASSERT_EQ(result.videos_after.size(), 3u);
  ASSERT_TRUE(result.synchronized_frame_count.has_value());
  EXPECT_NEAR(result.videos_before[2].video_start_seconds, 0.2, 1e-3);

  for (const auto& video : result.videos_after) {
    const std::vector<int> numbers = frame_numbers(video.filepath);
    ASSERT_EQ(static_cast<std::int64_t>(numbers.size()), *result.synchronized_frame_count)
        << video.video_name;
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      ASSERT_EQ(numbers[k], kFirstSharedFrame + static_cast<int>(k))
          << video.video_name << " frame " << k;
    }
  }
  if (row.method != SyncMethod::AUDIO) return;

  // Each output's sound is its trimmed sound file (AAC adds at most one frame of padding at the
  // end); every trimmed file starts where the first kept frame was taken and lasts as long as
  // the kept frames.
  std::vector<std::string> args{
      (scratch_->path() / "shared.wav").string(),
      std::to_string(test::kSoundRate * kFirstSharedFrame / kFps),
      std::to_string(test::kSoundRate * *result.synchronized_frame_count / kFps)};
  for (const auto& video : result.videos_after) {
    args.push_back(video.filepath.string());
    args.push_back((out / "audio_files" / "trimmed_audio" /
                    (video.video_name.substr(std::string("synced_").size()) + ".wav"))
                       .string());
  }
  const std::string report = test::python(R"(
import sys, subprocess, numpy as np
from scipy import signal
def sound(path):
    raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-map', '0:a:0', '-f', 'f32le',
                          '-ac', '1', '-'], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype='<f4').astype(float)
shared = sound(sys.argv[1]); expected_start = float(sys.argv[2]); expected_length = float(sys.argv[3])
pairs = sys.argv[4:]
for video, trimmed in zip(pairs[::2], pairs[1::2]):
    v, t = sound(video), sound(trimmed)
    n = len(t)
    extra = len(v) - n
    corr = np.corrcoef(v[:n], t)[0, 1]
    c = signal.correlate(shared, t, mode='valid', method='fft')
    start = int(np.argmax(c))
    ok = (n == expected_length and 0 <= extra < 1024 and corr >= 0.99 and
          abs(start - expected_start) <= 2)
    print(ok, n, extra, round(corr, 4), start)
)",
                                          args);
  std::istringstream lines(report);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.starts_with("True")) << "length, padding, correlation, start: " << line;
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

INSTANTIATE_TEST_SUITE_P(
    MethodsAndBackends, SynchronizedFrames,
    ::testing::Values(Row{"AudioFfmpeg", SyncMethod::AUDIO, VideoBackendKind::FFMPEG},
                      Row{"AudioPipedDecoder", SyncMethod::AUDIO, VideoBackendKind::PIPED_DECODER},
                      Row{"BrightnessFfmpeg", SyncMethod::BRIGHTNESS, VideoBackendKind::FFMPEG},
                      Row{"BrightnessPipedDecoder", SyncMethod::BRIGHTNESS,
                          VideoBackendKind::PIPED_DECODER}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace quiltra::sync
