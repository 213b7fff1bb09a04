/*
 * Tests the ffmpeg and ffprobe wrappers and both cutting backends, mostly by running the real
 * programs on small generated videos. Parsing, error texts, rotation filters and time limits are
 * checked without video files. Two tests change PATH for the whole process, to hide the programs
 * or to put a script in front of them, and set it back before they check results.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "sync/backends/ffmpeg_backend.h"
#include "sync/backends/piped_decoder_backend.h"
#include "sync/brightness/brightness_lag.h"
#include "sync/errors.h"
#include "sync/test_support.h"

namespace quiltra::sync {
namespace {

// Gives tests the exact error text to compare. The fixed answer for a run that throws nothing
// makes such a comparison fail with a readable message.
std::string failure_text(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

TEST(ParseFfprobeValue, ReadsDecimalsAndFractions) {
  EXPECT_EQ(parse_ffprobe_value("30000/1001\n", "v.mp4"), 30000.0 / 1001.0);
  EXPECT_EQ(parse_ffprobe_value("30/1\r\n", "v.mp4"), 30.0);
  EXPECT_EQ(parse_ffprobe_value("25", "v.mp4"), 25.0);
  EXPECT_EQ(parse_ffprobe_value("'12.5'\t\n", "v.mp4"), 12.5);
  EXPECT_EQ(parse_ffprobe_value("3\n0/1", "v.mp4"), 30.0);  // removed wherever they occur
  // In order: no number, nothing at all, a zero denominator, two slashes, a numerator that is no
  // number, and a numerator that is not whole.
  for (const char* bad : {"N/A\n", "", "1/0", "1/2/3", "a/1", "1.5/2"}) {
    EXPECT_THROW(parse_ffprobe_value(bad, "v.mp4"), VideoProbeError) << bad;
  }
  // The message quotes the output as it came, with the line break shown as an escape, not the
  // cleaned text that was parsed.
  EXPECT_EQ(failure_text([] { parse_ffprobe_value("N/A\n", "dir/v.mp4"); }),
            "Unable to parse ffprobe output 'N/A\\n' for video dir/v.mp4");
}

TEST(BackendSubprocessError, ShowsAndCarriesAllFourValues) {
  BackendSubprocessError error("Failed to trim video a.mp4", "bad input", 1);
  EXPECT_EQ(std::string(error.what()),
            "Failed to trim video a.mp4 (returncode=1, timed_out=False, stderr=bad input)");
  // The error has to survive a trip through JSON with its parts separate, not just as the combined
  // text.
  nlohmann::json j = error;
  auto back = backend_subprocess_error_from_json(j);
  EXPECT_EQ(back.message(), "Failed to trim video a.mp4");
  EXPECT_EQ(back.stderr_text(), "bad input");
  EXPECT_EQ(back.returncode(), 1);
  EXPECT_FALSE(back.timed_out());
  // A timed-out program has no exit code, so the code must come back empty and not as 0.
  BackendSubprocessError timed("Command timed out after 30s: ffmpeg -i a", "", std::nullopt, true);
  auto timed_back = backend_subprocess_error_from_json(nlohmann::json(timed));
  EXPECT_FALSE(timed_back.returncode().has_value());
  EXPECT_TRUE(timed_back.timed_out());
}

TEST(Backends, KindsRotationsAndTimeLimits) {
  EXPECT_NE(dynamic_cast<FfmpegBackend*>(get_backend("ffmpeg").get()), nullptr);
  EXPECT_NE(dynamic_cast<PipedDecoderBackend*>(get_backend("piped_decoder").get()), nullptr);
  EXPECT_EQ(failure_text([] { get_backend("gstreamer"); }),
            "Unknown video backend kind: gstreamer");
  // A quarter turn one way equals three quarters the other way, so 90 and -270 share a filter. A
  // half turn is two quarter turns, and 45 degrees has no such filter.
  EXPECT_EQ(rotation_filter(90), "transpose=cclock");
  EXPECT_EQ(rotation_filter(-270), "transpose=cclock");
  EXPECT_EQ(rotation_filter(-90), "transpose=clock");
  EXPECT_EQ(rotation_filter(270), "transpose=clock");
  EXPECT_EQ(rotation_filter(180), "transpose=cclock,transpose=cclock");
  EXPECT_EQ(rotation_filter(-180), "transpose=clock,transpose=clock");
  EXPECT_FALSE(rotation_filter(45).has_value());
  // A cut's limit grows with the source: ten minutes of video may take well over 30 s.
  EXPECT_EQ(trim_time_limit_seconds(0.0), 30.0);
  // The base of 30 s plus 10 s for each of the 600 seconds of video.
  EXPECT_EQ(trim_time_limit_seconds(600.0), 6030.0);
}

TEST(Backends, MissingProgramsAreNamedAndNothingRuns) {
  test::ScratchFolder scratch;
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = std::getenv("PATH");
  // The scratch folder is empty, so neither program can be found through PATH.
  setenv("PATH", scratch.path().c_str(), 1);
  const std::string ffmpeg_text =
      failure_text([&] { extract_audio("a.mp4", scratch.path() / "a.wav"); });
  const std::string ffprobe_text = failure_text([&] { FfmpegBackend().probe("a.mp4"); });
  // Restored before the checks, so that a failing one cannot leave later tests without their
  // programs.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(ffmpeg_text, "ffmpeg not found, please install ffmpeg and add it to your PATH");
  EXPECT_EQ(ffprobe_text, "ffprobe not found, please install ffmpeg and add it to your PATH");
  EXPECT_FALSE(fs::exists(scratch.path() / "a.wav"));
}

TEST(Backends, StoppingARunEndsItsChildProgram) {
  test::ScratchFolder scratch;
  // A stand-in ffmpeg that records its process id and then hangs.
  const auto fake = scratch.path() / "ffmpeg";
  // The process id is written to a temporary name and then renamed, so the file is complete once
  // it appears. exec keeps the same process id for the sleep, so the recorded id is that of the
  // program to be ended.
  std::ofstream(fake) << "#!/bin/sh\necho $$ > \"" << (scratch.path() / "pid").string()
                      << ".tmp\"; mv \"" << (scratch.path() / "pid").string() << ".tmp\" \""
                      << (scratch.path() / "pid").string() << "\"\nexec sleep 600\n";
  fs::permissions(fake, fs::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  // The old PATH stays behind the scratch folder, because the script itself needs mv and sleep.
  setenv("PATH", (scratch.path().string() + ":" + saved).c_str(), 1);

  std::stop_source stop;
  std::jthread stopper([&] {
    // Stopping before the file exists would test a run that never started its program.
    while (!fs::exists(scratch.path() / "pid"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  std::string text =
      failure_text([&] { extract_audio("in.mp4", scratch.path() / "out.wav", stop.get_token()); });
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(text, "Synchronization stopped");
  int pid = 0;
  std::ifstream(scratch.path() / "pid") >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and just asks whether the process exists. A child that ended but was
  // not yet waited for would still be found.
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
}

// Each backend cuts 10 frames from 0.2 s, that is frames 5 to 14. The first must be white, so a
// cut one frame early fails, and the last must be dark again.
TEST(Backends, BothCutsStartAtTheStartFrame) {
  test::ScratchFolder scratch;
  const auto source = scratch.path() / "cam.mp4";
  // White from 0.2 s: frame 5 is the first white frame at 25 fps.
  test::make_video(source, {.length_seconds = 1.0, .flash_at = 0.2});
  for (auto kind : {VideoBackendKind::FFMPEG, VideoBackendKind::PIPED_DECODER}) {
    const auto out = scratch.path() / fmt::format("{}.mp4", to_string(kind));
    auto backend = get_backend(kind);
    EXPECT_EQ(backend->trim(source, 5 / 25.0, 10, out), out);
    auto probed = test::ffprobe_streams(out);
    EXPECT_EQ(probed.frames, 10) << to_string(kind);
    // The ffmpeg cut keeps the sound, while the piped decoder writes the picture alone.
    EXPECT_EQ(probed.audio_streams, kind == VideoBackendKind::FFMPEG ? 1 : 0);
    auto series = compute_brightness_series({out, "out", 0.4, 25.0, 10, 0.0, {}});
    ASSERT_EQ(series.size(), 10u);
    EXPECT_GT(series[0], 200.0) << to_string(kind);
    EXPECT_LT(series[9], 200.0) << to_string(kind);
  }
  // A cut from the very start seeks to 0, not to a negative time.
  EXPECT_EQ(
      test::ffprobe_streams(FfmpegBackend().trim(source, 0.0, 3, scratch.path() / "z.mp4")).frames,
      3);
  // The source lasts 1 s, so a start at 2.0 s lies past its end; at 25 fps that is frame 50, and
  // five frames reach to 55.
  EXPECT_EQ(failure_text(
                [&] { PipedDecoderBackend().trim(source, 2.0, 5, scratch.path() / "late.mp4"); }),
            fmt::format("No frames written when trimming {} (requested frames [50, 55))",
                        source.string()));
}

// ffprobe succeeds with empty output when no stream matches, so the wrapper has to notice that
// itself. ffmpeg fails outright when there is nothing to write, which surfaces as a subprocess
// error.
TEST(Backends, SoundlessVideoHasNoSampleRate) {
  test::ScratchFolder scratch;
  const auto source = scratch.path() / "quiet.mp4";
  test::make_video(source, {.length_seconds = 0.5, .audio = false});
  EXPECT_EQ(
      failure_text([&] { extract_audio_sample_rate(source); }),
      fmt::format("No audio stream found for video {}, ensure video has audio", source.string()));
  EXPECT_THROW(extract_audio(source, scratch.path() / "quiet.wav"), BackendSubprocessError);
}

TEST(PipedDecoder, RotatedSourcesAreTurnedUpright) {
  test::ScratchFolder scratch;
  const auto plain = scratch.path() / "plain.mp4";
  test::make_video(plain, {.length_seconds = 0.4, .audio = false});
  auto rotated = [&](int degrees) {
    const auto path = scratch.path() / fmt::format("rot{}.mp4", degrees);
    // Copies the encoded frames unchanged and sets just the rotation tag, so the stored picture
    // stays 96x64.
    test::run_ok({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", plain.string(), "-c", "copy",
                  "-metadata:s:v:0", fmt::format("rotate={}", degrees), path.string()});
    return path;
  };
  const auto out = scratch.path() / "upright.mp4";
  PipedDecoderBackend().trim(rotated(90), 0.0, 5, out);
  cv::VideoCapture capture(out.string());
  EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), 64);  // 96x64 turned a quarter
  EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_HEIGHT), 96);
  // A turn that is no multiple of a quarter has no filter and must be refused instead of being
  // written askew.
  EXPECT_THROW(PipedDecoderBackend().trim(rotated(45), 0.0, 5, scratch.path() / "x.mp4"),
               TamselSyncError);
}

}  // namespace
}  // namespace quiltra::sync
