#pragma once
// A tracker shown live in a window: from a webcam (the newest frame always, through a background
// grabber, so inference never waits on the camera) with an on-screen frame-rate display, or from a
// video file. Keys (low 8 bits of the key code): "q" or Esc quit, space pauses, "h" toggles help.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <thread>

#include "tracking/annotation/annotator.h"
#include "tracking/tracker/tracker.h"

namespace quiltra::tracking {

// Window and keyboard of the demo; OpenCV's highgui unless another is given.
class DemoWindow {
 public:
  virtual ~DemoWindow() = default;
  virtual void create(const std::string& title) = 0;
  virtual void show(const std::string& title, const cv::Mat& image) = 0;
  // The key pressed within `delay_ms`, or -1.
  virtual int wait_key(int delay_ms) = 0;
  virtual void destroy_all() = 0;
};

class HighGuiWindow : public DemoWindow {
 public:
  void create(const std::string& title) override;
  void show(const std::string& title, const cv::Mat& image) override;
  int wait_key(int delay_ms) override;
  void destroy_all() override;
};

// Live frames: nothing until a first frame exists, then a copy of the newest one (the same frame
// again when no new one has arrived).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::optional<cv::Mat> latest() = 0;
};

// Reads a camera continuously on a background thread and keeps the newest frame; failed reads are
// ignored, each followed by a 10 ms wait. The thread owns the camera with the grabber and releases
// it when it ends.
class WebcamFrameGrabber : public FrameSource {
 public:
  explicit WebcamFrameGrabber(cv::VideoCapture capture);
  ~WebcamFrameGrabber() override;
  std::optional<cv::Mat> latest() override;
  // Clears the running flag and waits up to 1 s for the thread; a thread still stuck in a camera
  // read is left to finish on its own.
  void stop();

 private:
  struct Shared {
    cv::VideoCapture capture;
    std::mutex mutex;
    std::condition_variable finished_changed;
    cv::Mat frame;
    bool has_frame = false;
    bool running = true;
    bool finished = false;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Accepted rotations in degrees clockwise; ValueError "rotation must be one of [0, 90, 180, 270],
// got {rotation}" for another.
void check_rotation(int rotation);
cv::Mat rotated(const cv::Mat& frame, int rotation);

class DemoManager {
 public:
  // How long the live demo waits for the camera's first frame.
  static constexpr std::chrono::milliseconds kFirstFrameTimeout{10'000};
  static constexpr std::size_t kHistory = 30;

  DemoManager(Tracker& tracker, Annotator& annotator,
              std::string window_title = "TamselTracker Demo",
              std::unique_ptr<DemoWindow> window = nullptr);

  // RuntimeError "Could not open camera at index {index}."; TimeoutError when no frame arrives in
  // time. Returns when the user quits; closes the tracker.
  void run_webcam(int camera_index = 0, int rotation = 0);
  // RuntimeError "Could not open video: {path}". Returns at the end or when the user quits;
  // closes the tracker.
  void run_video(const std::filesystem::path& video_path, int rotation = 0);

  // The live loop over any frame source, until the user quits (the tracker stays open).
  // TimeoutError "No camera frame arrived within {s} s" when the source stays empty.
  void run_live(FrameSource& source, int rotation,
                std::chrono::milliseconds first_frame_timeout = kFirstFrameTimeout);

  // A copy of `image` with the frame rate, inference time and key help.
  cv::Mat with_display(const cv::Mat& image) const;
  double frame_rate() const;    // 1 / mean interval between processed frames, 0 without any
  double inference_ms() const;  // mean tracker call, 0 without any

  const std::string& window_title() const { return window_title_; }

 private:
  Tracker& tracker_;
  Annotator& annotator_;
  std::string window_title_;
  std::unique_ptr<DemoWindow> window_;
  std::deque<double> intervals_s_;
  std::deque<double> durations_s_;
  bool show_help_ = false;
};

}  // namespace quiltra::tracking
