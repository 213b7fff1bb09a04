#include "camera/recorders/video_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <opencv2/videoio.hpp>
#include <thread>

#include "runtime/errors.h"
#include "runtime/ipc/child_process.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "key=value" lines of ffprobe about the first video stream.
std::map<std::string, std::string> ffprobe(const std::string& path) {
  // Standard output must be piped, as the loop below reads the report line by line.
  runtime::SpawnOptions options;
  options.pipe_stdout = true;
  // With -count_frames the stream is decoded and nb_read_frames is a real count, not a number
  // copied from the container's header.
  auto child = runtime::ChildProcess::spawn(
      {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
       "-show_entries", "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of",
       "default=noprint_wrappers=1", path},
      options);
  std::map<std::string, std::string> values;
  // Ends when no further line is delivered or at an empty line, so a failed ffprobe gives an empty
  // or partial map. Callers look keys up with [], where a missing one reads as an empty string and
  // fails the comparison.
  while (auto line = child.read_stdout_line(30.0)) {
    if (line->empty()) break;
    const auto equals = line->find('=');
    // Splits at the first equals sign: "r_frame_rate=30/1" becomes the key "r_frame_rate" and the
    // value "30/1".
    if (equals != std::string::npos) values[line->substr(0, equals)] = line->substr(equals + 1);
  }
  child.wait(30.0);
  return values;
}

class RecorderTest : public testing::Test {
 protected:
  RecordingInfo info(const std::string& name = "take") const {
    return RecordingInfo::create(name, folder_.string());
  }

  // Height comes before width here and in resolution, the reverse of cv::Size. The defaults 48 and
  // 64 therefore describe a video 64 wide and 48 high.
  static CameraConfig config(const std::string& fourcc, int height = 48, int width = 64,
                             RotationTypes rotation = RotationTypes::NO_ROTATION) {
    CameraConfig c;
    c.camera_id = "cam0";
    // Differs from the digit in the id on purpose of the checks: file names must end in
    // ".id-cam0.idx-2." plus the extension, which would expose a mix-up of the two.
    c.camera_index = 2;
    c.resolution = {height, width};
    c.rotation = rotation;
    c.writer_fourcc = fourcc;
    c.framerate = 30;
    return c.validate();
  }

  // Frames first..first+count-1 with a different grey level each.
  static void record(VideoRecorder& recorder, const CameraConfig& c, std::int64_t first,
                     int count) {
    // One record serves all frames. That works because record_frame writes the pixels before it
    // returns and stores a copy of the metadata.
    FrameRecord frame(frame_record_layout(c));
    frame.metadata().camera_info = to_frame_camera_info(c);
    for (int i = 0; i < count; ++i) {
      frame.metadata().frame_number = first + i;
      // Five frames get the levels 40, 60, 80, 100 and 120. From the twelfth frame on the level
      // would pass 255 and saturate, so later frames would look alike.
      frame.image().setTo(cv::Scalar::all(40 + 20 * i));
      recorder.record_frame(frame);
    }
  }

  quiltra::test_helpers::ScratchFolder scratch_{"recorder"};
  const fs::path& folder_ = scratch_.path();
};

// The fields from name to fps describe the input; those from extension to rate are what the
// finished file must show, with rate in ffprobe's fraction form.
struct WriterCase {
  const char* name;
  const char* fourcc;
  int height, width;
  RotationTypes rotation;
  double fps;
  const char* extension;
  const char* codec;
  int video_width, video_height;
  const char* rate;
};

// Names the case in failure messages, where GoogleTest would otherwise print the bytes of the
// struct.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// RecorderTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class WriterPaths : public RecorderTest, public testing::WithParamInterface<WriterCase> {};

TEST_P(WriterPaths, VideoReadsBackWithItsSizeRateAndFrames) {
  const WriterCase& c = GetParam();
  const CameraConfig cfg = config(c.fourcc, c.height, c.width, c.rotation);
  VideoRecorder recorder = VideoRecorder::create(info(), cfg, c.fps);
  // Also proves that the requested codec works on this machine: had a fallback been chosen, the
  // later checks would be about another writer.
  EXPECT_EQ(recorder.writer_fourcc(), c.fourcc);
  EXPECT_TRUE(recorder.video_file_path().ends_with(std::string(".id-cam0.idx-2.") + c.extension))
      << recorder.video_file_path();
  // Records frames 100 to 104, which shows that a take need not start at 0.
  record(recorder, cfg, 100, 5);
  // The file must be closed before it is read back, since containers such as MP4 are completed on
  // release. The recorder still knows its path afterwards.
  const auto metadata = recorder.finish_and_close();
  ASSERT_TRUE(metadata);
  ASSERT_EQ(metadata->size(), 5u);
  EXPECT_EQ(metadata->front().frame_number, 100);
  EXPECT_GT(metadata->back().timestamps.post_frame_record_ns, 0);
  EXPECT_LE(metadata->back().timestamps.pre_frame_record_ns,
            metadata->back().timestamps.post_frame_record_ns);

  cv::VideoCapture reader(recorder.video_file_path());
  ASSERT_TRUE(reader.isOpened());
  // This count is OpenCV's view of the container; the ffprobe count below comes from decoding, so
  // a wrong index cannot hide a lost frame.
  EXPECT_EQ(reader.get(cv::CAP_PROP_FRAME_COUNT), 5);
  cv::Mat first;
  ASSERT_TRUE(reader.read(first));
  EXPECT_EQ(first.size(), cv::Size(c.video_width, c.video_height));

  auto probe = ffprobe(recorder.video_file_path());
  EXPECT_EQ(probe["codec_name"], c.codec);
  EXPECT_EQ(probe["width"], std::to_string(c.video_width));
  EXPECT_EQ(probe["height"], std::to_string(c.video_height));
  EXPECT_EQ(probe["r_frame_rate"], c.rate);
  EXPECT_EQ(probe["nb_read_frames"], "5");
}

// Sizes are given as height, width in the input and width, height in the result: 48, 64 turned by
// a quarter is expected as 48 wide and 64 high, while the half turn stays 64 by 48. The MJPG case
// at 1500 fps must come out at 1000/1 with all five frames. A rate of 0 ends as 30/1, and the
// FFmpeg path stores 29.97 as 30/1.
INSTANTIATE_TEST_SUITE_P(
    Writers, WriterPaths,
    testing::Values(WriterCase{"Mjpg", "MJPG", 48, 64, RotationTypes::NO_ROTATION, 30, "avi",
                               "mjpeg", 64, 48, "30/1"},
                    WriterCase{"Mp4v", "mp4v", 48, 64, RotationTypes::ROTATE_180, 25, "mp4",
                               "mpeg4", 64, 48, "25/1"},
                    WriterCase{"Avc1", "avc1", 48, 64, RotationTypes::NO_ROTATION, 30, "mp4",
                               "h264", 64, 48, "30/1"},
                    WriterCase{"OpenCvX264", "X264", 48, 64, RotationTypes::COUNTERCLOCKWISE_90, 30,
                               "mp4", "h264", 48, 64, "30/1"},
                    WriterCase{"MjpgAboveItsRateLimitKeepsEveryFrame", "MJPG", 48, 64,
                               RotationTypes::NO_ROTATION, 1500, "avi", "mjpeg", 64, 48,
                               "1000/1"},
                    WriterCase{"ZeroRateFallsBackTo30", "MJPG", 48, 64, RotationTypes::NO_ROTATION,
                               0, "avi", "mjpeg", 64, 48, "30/1"},
                    WriterCase{"FfmpegQuarterTurn", "X264_FFMPEG", 720, 1280,
                               RotationTypes::CLOCKWISE_90, 29.97, "mp4", "h264", 720, 1280,
                               "30/1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, FallbackCodecsInOrder) {
  std::vector<std::string> probed;
  // Builds a fake probe that accepts just the listed codecs and notes the order of the questions.
  // The set is captured by value because the parameter is gone when the probe runs; probed is
  // shared by reference.
  auto only = [&](std::set<std::string> working) {
    return [&probed, working](const std::string& fourcc, cv::Size) {
      probed.push_back(fourcc);
      return working.count(fourcc) > 0;
    };
  };
  // The requested X264 is asked first and not again as part of the web-compatible list. The search
  // stops at the first success, so mp4v is never asked although it would work: four probes in
  // total.
  EXPECT_EQ(resolve_writer_fourcc("X264", {64, 48}, only({"X264_FFMPEG", "mp4v"})), "X264_FFMPEG");
  EXPECT_EQ(probed, (std::vector<std::string>{"X264", "H264", "avc1", "X264_FFMPEG"}));

  probed.clear();
  testing::internal::CaptureStderr();
  // With the web-compatible codecs all refused, the search moves on to the second list and must
  // say so in the log.
  EXPECT_EQ(resolve_writer_fourcc("X264", {64, 48}, only({"mp4v"})), "mp4v");
  const std::string logs = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      logs.find(
          "No web-compatible codec available. Falling back to non-web-compatible codecs: ['mp4v', "
          "'XVID', 'MJPG']. Recorded videos may not play in the browser."),
      std::string::npos);

  try {
    // An empty set refuses every codec. FAIL() is reached only if nothing was thrown.
    resolve_writer_fourcc("MJPG", {64, 48}, only({}));
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(
        error.what(),
        "No usable video writer codec found (tried 'MJPG', ['X264', 'H264', 'avc1', 'X264_FFMPEG'] "
        "and "
        "['mp4v', 'XVID', 'MJPG']). Ensure OpenCV is built with FFmpeg support or install codec "
        "libraries.");
  }

  // A recorder asked for X264 on a machine where only the FFmpeg path works writes an .mp4.
  const CameraConfig cfg = config("X264");
  // Only the probe is fake. The real writer has to open X264_FFMPEG, so this also checks that the
  // resolved codec, and not the configured one, reaches the factory.
  VideoRecorder recorder =
      VideoRecorder::create(info(), cfg, 30.0, open_video_writer, only({"X264_FFMPEG"}));
  EXPECT_EQ(recorder.writer_fourcc(), "X264_FFMPEG");
  EXPECT_TRUE(recorder.video_file_path().ends_with(".mp4"));
}

TEST_F(RecorderTest, UnlistedWriterTokenFailsEvenWhenItWorks) {
  // Accepts any codec, so the error expected below cannot come from a failed probe, only from the
  // missing table entry.
  auto always = [](const std::string&, cv::Size) { return true; };
  try {
    VideoRecorder::create(info(), config("FMP4"), 30.0, open_video_writer, always);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Unrecognized writer_fourcc 'FMP4' — not found in FOURCC_TO_EXTENSION");
  }
}

TEST_F(RecorderTest, FrameChecks) {
  const CameraConfig cfg = config("MJPG");
  VideoRecorder recorder = VideoRecorder::create(info(), cfg, 30.0);
  // Writes frames 10 and 11, which makes 12 the next number accepted.
  record(recorder, cfg, 10, 2);
  FrameRecord frame(frame_record_layout(cfg));
  frame.metadata().frame_number = 13;
  try {
    recorder.record_frame(frame);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Frame numbers for camera cam0 are not consecutive! Previous: 11, Current: 13");
  }
  FrameRecord small(frame_record_layout(config("MJPG", 24, 32)));
  // The number must be the right one: it is checked before the size, and a wrong number would hide
  // the error wanted here.
  small.metadata().frame_number = 12;
  try {
    recorder.record_frame(small);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Frame shape ((32, 24)) does not match expected shape ((64, 48))");
  }
  // A rotation change reaching the frames mid-take does not change the video: the take keeps the
  // rotation its recorder was opened with.
  FrameRecord rotated(frame_record_layout(cfg));
  // 12 is still free, since neither refused frame advanced the count.
  rotated.metadata().frame_number = 12;
  rotated.metadata().camera_info.rotation = static_cast<int>(RotationTypes::CLOCKWISE_90);
  EXPECT_EQ(recorder.record_frame(rotated), 12);
  // Frames 10, 11 and 12; the two refused frames left no metadata.
  EXPECT_EQ(recorder.finish_and_close()->size(), 3u);
  // This frame carries 13, the correct successor of 12, so the closed writer is the only reason
  // left to refuse it.
  EXPECT_THROW(recorder.record_frame(frame), RuntimeError);
}

TEST_F(RecorderTest, EarlierTakeIsNeverOverwrittenAndEmptyTakeIsNotPublished) {
  const CameraConfig cfg = config("MJPG");
  const RecordingInfo take = info();
  VideoRecorder first = VideoRecorder::create(take, cfg, 30.0);
  record(first, cfg, 0, 1);
  // Closing completes the file; a size taken earlier could still change and make the comparison
  // below meaningless.
  first.finish_and_close();
  const auto size_before = fs::file_size(first.video_file_path());
  EXPECT_THROW(VideoRecorder::create(take, cfg, 30.0), FileExistsError);
  CameraConfig mp4 = cfg;
  mp4.writer_fourcc = "mp4v";  // another extension does not slip past the check either
  EXPECT_THROW(VideoRecorder::create(take, mp4, 30.0), FileExistsError);
  // An equal size shows that the refused attempts did not open the file for writing, which would
  // have truncated it.
  EXPECT_EQ(fs::file_size(first.video_file_path()), size_before);

  // A different name leads to a different folder, so the check for earlier videos finds nothing.
  VideoRecorder empty = VideoRecorder::create(info("other"), cfg, 30.0);
  EXPECT_FALSE(empty.any_data_saved());
  EXPECT_FALSE(empty.finish_and_close().has_value());
}

// A writer whose first frame never finishes.
class HangingWriter final : public VideoWriterABC {
 public:
  bool is_opened() const override { return true; }
  // Far longer than the probe's time limit, so a probe that waited for the writer would be noticed
  // by the length of the test.
  void write(const cv::Mat&) override { std::this_thread::sleep_for(60s); }
  void release() override {}
};

TEST(CodecProbe, HangingWriterIsAbandonedAfterTheTimeLimit) {
  auto hanging = [](const std::string&, const std::string&, double, cv::Size) {
    return std::make_unique<HangingWriter>();
  };
  // A temporary folder of its own: probes of tests running beside this one use the shared one.
  const quiltra::test_helpers::ScratchFolder temp{"codec_probe"};
  // The folder has to exist before TMPDIR points to it, and is_empty at the end throws for a
  // missing path.
  fs::create_directories(temp.path());
  const quiltra::test_helpers::ScopedEnv temp_dir("TMPDIR", temp.string());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(probe_codec("MJPG", {64, 48}, hanging));  // returns after the 5 s limit
  const std::string logs = testing::internal::GetCapturedStderr();
  EXPECT_NE(logs.find("Codec 'MJPG' probe timed out — skipping"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(temp.path()));  // the abandoned probe's file is removed
}

TEST(CodecProbe, WorkingBrokenAndTinyWriters) {
  EXPECT_TRUE(probe_codec("MJPG", {64, 48}));
  EXPECT_TRUE(probe_codec("X264_FFMPEG", {64, 48}));
  // A codec no writer can open gives a plain false, not an exception, so a search through several
  // codecs can go on.
  EXPECT_FALSE(probe_codec("ZZZZ", {64, 48}));
  // Claims to be open and accepts frames but creates no file, so the probe has to look at the
  // output and not just at what the writer reports.
  class Tiny final : public VideoWriterABC {
   public:
    bool is_opened() const override { return true; }
    void write(const cv::Mat&) override {}
    void release() override {}
  };
  auto tiny = [](const std::string&, const std::string&, double, cv::Size) {
    return std::make_unique<Tiny>();
  };
  EXPECT_FALSE(probe_codec("MJPG", {64, 48}, tiny));  // an empty file does not count
}

}  // namespace
}  // namespace quiltra::camera
