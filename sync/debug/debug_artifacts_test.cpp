/*
 * Checks the debug output of a run by reading back what was written. The TOML goes through two
 * Python parsers, the plots are decoded as images, and the stage runs on a context whose audio
 * folder does not exist. Each test works in a scratch folder of its own.
 */
#include "sync/debug/debug_artifacts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sync/audio/wav_io.h"
#include "sync/test_support.h"

namespace quiltra::sync {
namespace {

TEST(DebugToml, PythonReadersSeeTheRecords) {
  test::ScratchFolder scratch;
  // The space in "cam 1" matters, since TOML accepts such a key only in quotes. The second video
  // has neither a frame count nor an audio start, so both keys must be missing from its table.
  std::vector<VideoInfo> before{{"/raw/cam 1.mp4", "cam 1", 3.0, 29.97002997002997, 90, 0.2, 0.0},
                                {"/raw/cam-2.mp4", "cam-2", 2.5, 25.0, std::nullopt, 0.0, {}}};
  std::vector<VideoInfo> after{{"/out/synced_cam 1.mp4", "synced_cam 1", 2.0, 25.0, 50, 0.0, 0.0}};
  std::vector<LagResult> lags{{"cam 1", 0.5, std::nullopt}, {"cam-2", 0.0, 12.25}};
  auto path =
      save_debug_toml(scratch.path() / "synchronization_debug.toml", before, after, lags, 25.0, 50);
  // A failed assert ends the script before its prints, so a difference between the two parsers
  // also shows up as wrong output.
  std::string read = test::python(R"(
import sys, tomllib, toml
a = tomllib.load(open(sys.argv[1], 'rb'))
assert a == toml.load(sys.argv[1])
r = a['raw_video_information']
print(a['synchronized_video_fps'], a['synchronized_video_frame_count'], r['cam 1']['fps'],
      'frame_count' in r['cam-2'], r['cam 1']['filepath'], sorted(a['lag_results']['cam 1']),
      a['lag_results']['cam-2']['confidence'], list(a['synchronized_video_information']))
print(r['cam 1']['video_start_seconds'], r['cam 1']['audio_start_seconds'],
      r['cam-2']['video_start_seconds'], 'audio_start_seconds' in r['cam-2'])
)",
                                  {path.string()});
  // Number types count here: Python prints 25.0 for a float and 50 for an integer, so an fps
  // written as 25 would fail.
  EXPECT_EQ(read,
            "25.0 50 29.97002997002997 False /raw/cam 1.mp4 ['lag_seconds', 'video_name'] 12.25 "
            "['synced_cam 1']\n0.2 0.0 0.0 False\n");

  // Unknown values are left out.
  save_debug_toml(path, before, {}, {});
  // Empty spans must still give their tables, or readers that index them by name would break.
  EXPECT_EQ(test::python(R"(
import sys, tomllib
a = tomllib.load(open(sys.argv[1], 'rb'))
print(sorted(a))
)",
                         {path.string()}),
            "['lag_results', 'raw_video_information', 'synchronized_video_information']\n");
}

TEST(DebugPlot, DrawsWaveformsAndBrightnessSeries) {
  test::ScratchFolder scratch;
  std::vector<float> wave(8000);
  for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = 0.5f * std::sin(0.01f * i);
  write_wav_pcm24(scratch.path() / "a.wav", wave, 8000);
  std::vector<fs::path> files{scratch.path() / "a.wav"};
  auto audio_plot = plot_audio_waveforms(files, files, scratch.path() / "audio.png");
  cv::Mat image = cv::imread(audio_plot.string());
  // ASSERT stops the test here when the file could not be read; cvtColor would throw on the empty
  // image.
  ASSERT_EQ(image.size(), cv::Size(640, 480));
  // Something beside the white background and the black frame was drawn (the coloured lines).
  cv::Mat hsv;
  cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
  cv::Mat saturated;
  // White, black and grey have saturation 0, so a minimum of 40 leaves just the coloured pixels,
  // whatever their hue.
  cv::inRange(hsv, cv::Scalar(0, 40, 0), cv::Scalar(180, 255, 255), saturated);
  EXPECT_GT(cv::countNonZero(saturated), 500);

  auto brightness_plot =
      plot_brightness_series({{"a", {10, 10, 200, 10}}}, {{"a", 30.0}}, {{"synced_a", {200, 10}}},
                             {{"synced_a", 30.0}}, scratch.path() / "brightness.png");
  EXPECT_FALSE(cv::imread(brightness_plot.string()).empty());
}

TEST(DebugArtifactsStage, APlotFailureKeepsTheTomlAndTheRun) {
  test::ScratchFolder scratch;
  PipelineContext context;
  context.request.method = SyncMethod::AUDIO;
  context.synchronized_folder_path = scratch.path();
  context.audio_folder_path = scratch.path() / "missing_audio_folder";
  auto done = DebugArtifactsStage().run(context, {});
  // The list must hold the TOML alone: a plot that failed may not be reported as an artefact.
  EXPECT_EQ(done.debug_artifact_paths,
            std::vector<fs::path>{scratch.path() / "synchronization_debug.toml"});
  EXPECT_TRUE(fs::exists(scratch.path() / "synchronization_debug.toml"));
  EXPECT_FALSE(fs::exists(scratch.path() / "debug_plot.png"));
}

}  // namespace
}  // namespace quiltra::sync
