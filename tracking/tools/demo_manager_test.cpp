/*
 * Drives the demo loops without a person or a camera: a scripted window supplies the keys, a
 * scripted source the frames, and a recording annotator notes what reached it. The manager takes
 * ownership of the window, so tests hold on to its shared lists and counters to read them
 * afterwards. Two tests go further, one opening a real window on a virtual display and one
 * measuring the processor time of the camera thread.
 */
#include "tracking/tools/demo_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ctime>
#include <deque>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "runtime/errors.h"
#include "tracking/detectors/charuco/charuco_test_tracker.h"

// Declared at global scope, outside the namespaces, so that it refers to the C library's variable;
// the spawned display server inherits this environment.
extern char** environ;

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;

// Remembers what it was asked to draw and returns the frame unchanged.
class RecordingAnnotator : public Annotator {
 public:
  // Notes the size after rotation, since the manager rotates before it annotates.
  cv::Mat annotate(const cv::Mat& image, const Observation& observation) override {
    frame_numbers.push_back(observation.frame_number);
    sizes.push_back(image.size());
    return image.clone();
  }
  std::vector<std::int64_t> frame_numbers;
  std::vector<cv::Size> sizes;
};

// Keys from a script (then "q"); remembers the shown images.
class ScriptedWindow : public DemoWindow {
 public:
  explicit ScriptedWindow(std::deque<int> keys) : keys_(std::move(keys)) {}
  void create(const std::string& title) override { created.push_back(title); }
  // Stores a clone, so later drawing cannot alter an image already recorded.
  void show(const std::string&, const cv::Mat& image) override { shown->push_back(image.clone()); }
  int wait_key(int) override {
    // An exhausted script quits, so a loop under test ends even when its keys run out.
    if (keys_.empty()) return 'q';
    const int key = keys_.front();
    keys_.pop_front();
    // Runs for scripted keys only, not for the final "q", and before the loop fetches its frame,
    // so a source changed here is seen in the same round.
    if (on_key) on_key();
    return key;
  }
  void destroy_all() override { ++*destroyed; }

  std::vector<std::string> created;
  // Shared, because the window itself is moved into the manager.
  std::shared_ptr<std::vector<cv::Mat>> shown = std::make_shared<std::vector<cv::Mat>>();
  std::shared_ptr<int> destroyed = std::make_shared<int>(0);
  std::function<void()> on_key;

 private:
  std::deque<int> keys_;
};

// A camera whose newest frame is a flat image of grey level `level`.
class ScriptedSource : public FrameSource {
 public:
  std::optional<cv::Mat> latest() override {
    // A negative level stands for a camera that has delivered nothing yet.
    if (level < 0) return std::nullopt;
    return cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(level));
  }
  int level = 10;
};

// Counts pure white only, so neither the grey background nor the black outline of the text is
// included.
int white_pixels(const cv::Mat& image, cv::Rect area) {
  cv::Mat mask;
  cv::inRange(image(area), cv::Scalar::all(255), cv::Scalar::all(255), mask);
  return cv::countNonZero(mask);
}

TEST(DemoManager, PauseFreezesTheImageAndResumesWithTheNewestFrame) {
  auto tracker = make_charuco_tracker();
  RecordingAnnotator annotator;
  // Eight keys give eight rounds and eight shown images; the ninth key is the automatic "q", which
  // ends the loop before anything is drawn.
  auto window =
      std::make_unique<ScriptedWindow>(std::deque<int>{-1, -1, ' ', -1, -1, ' ', 'h', -1});
  ScriptedSource source;
  auto* scripted = window.get();
  int calls = 0;
  scripted->on_key = [&] {
    // Key number k sets the level to 10 + 10 * k: 30 at the second key and 70 at the sixth.
    source.level = 10 + 10 * ++calls;
  };  // a new camera frame before each key
  auto shown = scripted->shown;
  DemoManager demo(*tracker, annotator, "TamselTracker Demo", std::move(window));
  demo.run_live(source, 0);

  EXPECT_EQ(scripted->created, (std::vector<std::string>{"TamselTracker Demo"}));
  // Processed on keys 1, 2, 6 (resume), 7 and 8; keys 3 to 5 paused.
  EXPECT_EQ(annotator.frame_numbers, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  ASSERT_EQ(shown->size(), 8u);
  // Samples the lower right corner, below both text lines, where the source's grey level is
  // unchanged.
  const auto level = [&](int i) { return (*shown)[i].at<cv::Vec3b>(55, 75)[0]; };
  EXPECT_EQ(level(1), 30);
  EXPECT_EQ(level(2), 30);  // paused: the last image stays
  EXPECT_EQ(level(4), 30);
  // Index 5 is the sixth key. Levels 40 to 60 passed during the pause and are not caught up on.
  EXPECT_EQ(level(5), 70);  // resumed with the newest frame
  EXPECT_GT(demo.frame_rate(), 0.0);
  EXPECT_GT(demo.inference_ms(), 0.0);
}

TEST(DemoManager, OnScreenDisplayShowsRatesAndHelp) {
  auto tracker = make_charuco_tracker();
  RecordingAnnotator annotator;
  auto window = std::make_unique<ScriptedWindow>(std::deque<int>{'h', 27});
  auto shown = window->shown;
  DemoManager demo(*tracker, annotator, "demo", std::move(window));
  const cv::Mat blank(120, 640, CV_8UC3, cv::Scalar::all(40));
  const cv::Mat short_help = demo.with_display(blank);
  // The text baselines are at y = 24 and y = 46, so these areas each cover one line.
  EXPECT_GT(white_pixels(short_help, {8, 10, 150, 18}), 0);  // "FPS: 0.0  |  inference: 0.0 ms"
  EXPECT_GT(white_pixels(short_help, {8, 34, 60, 16}), 0);   // "h: help"
  // The short help ends left of x = 120, while the full line reaches past it; this area tells them
  // apart.
  EXPECT_EQ(white_pixels(short_help, {120, 34, 300, 16}), 0);

  class WideSource : public FrameSource {
   public:
    std::optional<cv::Mat> latest() override {
      return cv::Mat(120, 640, CV_8UC3, cv::Scalar::all(40));
    }
  } source;
  demo.run_live(source, 0);  // "h", then Esc
  // "h" is handled before the frame is drawn, and Esc leaves before drawing, hence exactly one
  // image.
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_GT(white_pixels(shown->front(), {120, 34, 300, 16}), 0);  // the full help line
}

TEST(DemoManager, RotatesFramesAndChecksTheRotation) {
  auto tracker = make_charuco_tracker();
  RecordingAnnotator annotator;
  ScriptedSource source;
  DemoManager demo(*tracker, annotator, "demo",
                   std::make_unique<ScriptedWindow>(std::deque<int>{-1, 0x100000 | 'q'}));
  demo.run_live(source, 90);
  ASSERT_EQ(annotator.sizes.size(), 1u);  // the key's high bits are ignored: 'q' quit
  // The source is 80 wide and 60 high, so a quarter turn gives 60 by 80.
  EXPECT_EQ(annotator.sizes[0], cv::Size(60, 80));
  try {
    // Refused before the source is asked for a frame, so the used-up key script does not matter.
    demo.run_live(source, 45);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "rotation must be one of [0, 90, 180, 270], got 45");
  }
}

TEST(DemoManager, GivesUpWhenNoCameraFrameArrives) {
  auto tracker = make_charuco_tracker();
  RecordingAnnotator annotator;
  ScriptedSource silent;
  silent.level = -1;
  DemoManager demo(*tracker, annotator, "demo",
                   std::make_unique<ScriptedWindow>(std::deque<int>{}));
  // A short timeout replaces the default of 10 s to keep the test quick.
  EXPECT_THROW(demo.run_live(silent, 0, std::chrono::milliseconds(50)), TimeoutError);
  EXPECT_TRUE(annotator.frame_numbers.empty());
}

TEST(DemoManager, PlaysAVideoFileAndClosesTheTracker) {
  const fs::path video = fs::temp_directory_path() / fmt::format("quiltra_demo_{}.avi", ::getpid());
  {
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                           {64, 48});
    for (int i = 0; i < 4; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(50 * i)));
  }
  auto tracker = make_charuco_tracker();
  RecordingAnnotator annotator;
  // One key more than there are frames, so playback stops at the end of the file and not through
  // "q".
  auto window = std::make_unique<ScriptedWindow>(std::deque<int>{-1, -1, -1, -1, -1});
  auto destroyed = window->destroyed;
  DemoManager demo(*tracker, annotator, "demo", std::move(window));
  demo.run_video(video, 180);
  EXPECT_EQ(annotator.frame_numbers, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(*destroyed, 1);

  auto second = make_charuco_tracker();
  DemoManager quitting(*second, annotator, "demo",
                       std::make_unique<ScriptedWindow>(std::deque<int>{-1, 'q'}));
  quitting.run_video(video, 0);
  // The annotator is shared with the first run, so the counts add up. Keys are read after a frame
  // is shown, so the one on which "q" arrives has been tracked as well: 4 + 2.
  EXPECT_EQ(annotator.frame_numbers.size(), 4u + 2u);
  try {
    // Opening fails before the tracker is used, so it does not matter that the previous run closed
    // it.
    quitting.run_video(video.string() + ".missing", 0);
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not open video: " + video.string() + ".missing");
  }
  fs::remove(video);
}

// The real highgui window on a virtual X server.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    // The process id picks a display from 90 to 489, which makes clashes between parallel runs
    // less likely: 1234 % 400 = 34 gives ":124" and the socket X124.
    display_ = fmt::format(":{}", 90 + ::getpid() % 400);
    const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
    std::vector<std::string> args{"Xvfb",       display_,    "-screen", "0",
                                  "640x480x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn call;
    // the null pointer ends the list.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Waits up to 1000 * 10 ms = 10 s for the socket, since a client connecting earlier would find
    // no server.
    for (int i = 0; i < 1000 && pid_ > 0 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~VirtualDisplay() {
    // Waiting after the signal collects the child, so no zombie process remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class QuitAfter : public HighGuiWindow {
 public:
  int wait_key(int delay_ms) override {
    // The real call is still made, because highgui handles its window events there; its key is
    // ignored.
    HighGuiWindow::wait_key(delay_ms);
    return ++calls > 5 ? 'q' : -1;
  }
  int calls = 0;
};

TEST(DemoManager, ShowsItsWindowOnAnXServer) {
  // Declared first and so destroyed last, after the manager and its window.
  VirtualDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb could not be started";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  auto tracker = make_charuco_tracker();
  RecordingAnnotator annotator;
  ScriptedSource source;
  DemoManager demo(*tracker, annotator, "TamselTracker Demo", std::make_unique<QuitAfter>());
  EXPECT_NO_THROW(demo.run_live(source, 0));
  // Five rounds return no key and track one frame each; the sixth returns "q".
  EXPECT_EQ(annotator.frame_numbers.size(), 5u);
  // The live loop leaves its window open, so it is closed here while the server still runs.
  HighGuiWindow().destroy_all();
}

// A camera whose reads keep failing costs the grabber almost no processor time: it waits between
// attempts instead of spinning.
TEST(WebcamFrameGrabber, FailingCameraLeavesTheProcessorIdle) {
  // This clock adds up all threads of the process, so the grabber's thread is included.
  const auto cpu_seconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
  };
  WebcamFrameGrabber grabber{cv::VideoCapture()};  // never opened: every read fails at once
  const double start = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Processor seconds per elapsed second: the limit of 0.05 allows 0.1 s over the two seconds, in
  // which a 10 ms wait permits about 200 attempts.
  const double share = (cpu_seconds() - start) / 2.0;
  EXPECT_FALSE(grabber.latest().has_value());
  grabber.stop();
  EXPECT_LT(share, 0.05);
}

}  // namespace
}  // namespace quiltra::tracking
