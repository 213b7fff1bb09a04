/*
 * Shows a tracker's results in a window, either live or from a file. For a webcam, a background
 * thread keeps overwriting one shared frame under a mutex, and the live loop takes a copy of it
 * whenever it is ready for more, so slow tracking skips frames instead of queueing them. A file is
 * read frame by frame on the calling thread. Both loops feed the state returned by one tracker
 * call into the next. The webcam and file entry points close the tracker once their source has
 * opened, also after an exception; the live loop leaves that to its caller.
 */
#include "tracking/tools/demo_manager.h"

#include <fmt/format.h>

#include <numeric>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/types/video_file.h"
#include "runtime/errors.h"
#include "tracking/data_primitives/processing_timer.h"
#include "tracking/tools/batch_processing.h"

namespace quiltra::tracking {

namespace {

constexpr int kEsc = 27;
constexpr std::chrono::milliseconds kFailedReadWait{10};

// Keeps a sliding window: with 30 values stored, the next one pushes out the oldest.
void remember(std::deque<double>& history, double value) {
  history.push_back(value);
  if (history.size() > DemoManager::kHistory) history.pop_front();
}

// Zero for an empty history avoids 0 / 0; frame_rate relies on it to report 0.
double mean(const std::deque<double>& values) {
  return values.empty() ? 0.0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

bool is_quit(int key) { return key == 'q' || key == kEsc; }

}  // namespace

void HighGuiWindow::create(const std::string& title) { cv::namedWindow(title); }
void HighGuiWindow::show(const std::string& title, const cv::Mat& image) {
  cv::imshow(title, image);
}
int HighGuiWindow::wait_key(int delay_ms) { return cv::waitKey(delay_ms); }
void HighGuiWindow::destroy_all() { cv::destroyAllWindows(); }

// The thread captures its own reference to the shared state and not the grabber, so it can go on
// after the grabber is destroyed.
WebcamFrameGrabber::WebcamFrameGrabber(cv::VideoCapture capture)
    : shared_(std::make_shared<Shared>()) {
  shared_->capture = std::move(capture);
  thread_ = std::thread([shared = shared_] {
    cv::Mat frame;
    while (true) {
      {
        // The lock ends before the read, so a blocked camera holds up neither latest nor stop.
        std::lock_guard lock(shared->mutex);
        if (!shared->running) break;
      }
      if (!shared->capture.read(frame) || frame.empty()) {
        std::this_thread::sleep_for(kFailedReadWait);  // a failing camera must not spin a core
        continue;
      }
      std::lock_guard lock(shared->mutex);
      // Copied, because the next read may overwrite the local frame while no lock is held.
      frame.copyTo(shared->frame);
      shared->has_frame = true;
    }
    // Released before finished is set, so a stop that sees the flag knows the camera is free
    // again.
    shared->capture.release();
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->finished_changed.notify_all();
  });
}

WebcamFrameGrabber::~WebcamFrameGrabber() { stop(); }

std::optional<cv::Mat> WebcamFrameGrabber::latest() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->has_frame) return std::nullopt;
  // A clone, since the thread reuses this buffer for the next frame.
  return shared_->frame.clone();
}

void WebcamFrameGrabber::stop() {
  // Makes a second call harmless: run_webcam stops the grabber and its destructor does so again.
  if (!thread_.joinable()) return;
  std::unique_lock lock(shared_->mutex);
  shared_->running = false;
  // Waiting gives up the mutex, which the thread needs to see the cleared flag and to report its
  // end. The predicate also covers a thread that finished earlier.
  const bool finished = shared_->finished_changed.wait_for(lock, std::chrono::seconds(1),
                                                           [&] { return shared_->finished; });
  lock.unlock();
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();  // it keeps the shared state, camera included, until its read returns
  }
}

void check_rotation(int rotation) {
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
    throw ValueError(fmt::format("rotation must be one of [0, 90, 180, 270], got {}", rotation));
  }
}

// Expects a value that passed check_rotation: anything but 0, 90 and 180 is turned as 270, which
// is 90 degrees counterclockwise. At 0 the result shares its pixels with the input.
cv::Mat rotated(const cv::Mat& frame, int rotation) {
  if (rotation == 0) return frame;
  cv::Mat out;
  cv::rotate(frame, out,
             rotation == 90    ? cv::ROTATE_90_CLOCKWISE
             : rotation == 180 ? cv::ROTATE_180
                               : cv::ROTATE_90_COUNTERCLOCKWISE);
  return out;
}

// Tracker and annotator are held by reference and must outlive the manager; the window is owned.
DemoManager::DemoManager(Tracker& tracker, Annotator& annotator, std::string window_title,
                         std::unique_ptr<DemoWindow> window)
    : tracker_(tracker),
      annotator_(annotator),
      window_title_(std::move(window_title)),
      window_(window ? std::move(window) : std::make_unique<HighGuiWindow>()) {}

// Inverts the mean interval instead of averaging rates: 0.04 s and 0.06 s give 0.05 s, hence 20
// frames per second.
double DemoManager::frame_rate() const {
  const double interval = mean(intervals_s_);
  return interval > 0.0 ? 1.0 / interval : 0.0;
}

double DemoManager::inference_ms() const { return mean(durations_s_) * 1000.0; }

cv::Mat DemoManager::with_display(const cv::Mat& image) const {
  // Drawn on a copy, because the live loop passes the same image again while paused and the texts
  // would pile up.
  cv::Mat canvas = image.clone();
  const std::string lines[] = {
      fmt::format("FPS: {:.1f}  |  inference: {:.1f} ms", frame_rate(), inference_ms()),
      show_help_ ? "SPACE: pause  |  h: toggle help  |  q/ESC: quit" : "h: help"};
  for (int i = 0; i < 2; ++i) {
    const cv::Point origin(8, 24 + 22 * i);
    // The thick black text goes first, so that it remains as an outline around the thin white one.
    cv::putText(canvas, lines[i], origin, cv::FONT_HERSHEY_SIMPLEX, 0.55, cv::Scalar(0, 0, 0), 3);
    cv::putText(canvas, lines[i], origin, cv::FONT_HERSHEY_SIMPLEX, 0.55, cv::Scalar(255, 255, 255),
                1);
  }
  return canvas;
}

void DemoManager::run_webcam(int camera_index, int rotation) {
  // Checked before the camera is opened, so a wrong value leaves the tracker open.
  check_rotation(rotation);
  cv::VideoCapture capture(camera_index);
  if (!capture.isOpened())
    throw RuntimeError(fmt::format("Could not open camera at index {}.", camera_index));
  capture.set(cv::CAP_PROP_FRAME_WIDTH, 1280);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, 720);
  WebcamFrameGrabber grabber(std::move(capture));
  try {
    run_live(grabber, rotation);
  } catch (...) {
    grabber.stop();
    window_->destroy_all();
    tracker_.close();
    throw;
  }
  grabber.stop();
  window_->destroy_all();
  tracker_.close();
}

void DemoManager::run_live(FrameSource& source, int rotation,
                           std::chrono::milliseconds first_frame_timeout) {
  check_rotation(rotation);
  const auto give_up = std::chrono::steady_clock::now() + first_frame_timeout;
  // Looks before checking the deadline, so even a zero timeout tries once. The window is created
  // only after a frame exists.
  while (!source.latest()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      throw TimeoutError(fmt::format("No camera frame arrived within {} s",
                                     std::chrono::duration<double>(first_frame_timeout).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  window_->create(window_title_);
  TrackerState state;
  std::int64_t frame_number = 0;
  std::optional<double> previous_frame_s;
  bool paused = false;
  cv::Mat annotated;
  while (true) {
    // Without a key, -1 becomes 255, which matches no command.
    const int key = window_->wait_key(1) & 0xFF;
    if (is_quit(key)) break;
    if (key == ' ') paused = !paused;
    if (key == 'h') show_help_ = !show_help_;
    if (!paused) {
      if (auto latest = source.latest()) {
        const cv::Mat frame = rotated(*latest, rotation);
        const double now_s = ProcessingTimer::start();
        // The first frame has no predecessor and adds no interval.
        if (previous_frame_s) remember(intervals_s_, now_s - *previous_frame_s);
        previous_frame_s = now_s;
        const double call_start = ProcessingTimer::start();
        auto [observation, next_state] = tracker_.process_image(
            frame, frame_number, state, static_cast<std::int64_t>(now_s * 1000.0));
        remember(durations_s_, ProcessingTimer::start() - call_start);
        state = std::move(next_state);
        annotated = annotator_.annotate(frame, observation);
        ++frame_number;
      }
    }
    // Redrawn on paused rounds too, so a help toggle shows at once; the image is empty only until
    // a first frame has been processed.
    if (!annotated.empty()) window_->show(window_title_, with_display(annotated));
  }
}

void DemoManager::run_video(const std::filesystem::path& video_path, int rotation) {
  check_rotation(rotation);
  cv::VideoCapture capture = camera::open_video_file(video_path);
  if (!capture.isOpened())
    throw RuntimeError(fmt::format("Could not open video: {}", video_path.string()));
  const double fps = video_frame_rate(capture);
  // Shared by the normal and the failing exit, and run once on either.
  auto finish = [&] {
    capture.release();
    window_->destroy_all();
    tracker_.close();
  };
  try {
    TrackerState state;
    cv::Mat raw;
    for (std::int64_t frame_number = 0; capture.read(raw); ++frame_number) {
      const cv::Mat frame = rotated(raw, rotation);
      auto [observation, next_state] =
          tracker_.process_image(frame, frame_number, state, video_timestamp_ms(frame_number, fps));
      state = std::move(next_state);
      window_->show(window_title_, annotator_.annotate(frame, observation));
      if (is_quit(window_->wait_key(1) & 0xFF)) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace quiltra::tracking
