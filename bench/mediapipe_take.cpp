// Processor time of tracking a take with MediaPipe's whole-body tracker (pose, two hand crops, a
// face crop; heavy pose by default, as recorded takes are processed) when nobody is in view,
// against the same take with people in view. Each camera's video is tracked in a process of its
// own, all cameras at once, as the recorded-video workers run: the tracker built, every frame
// through process_image; the figure is the processor time of those processes. The people are
// opencv-doc's vtest.avi (each camera from its own offset) scaled onto a 1280x720 canvas; the
// empty take is the same hall without them (the per-pixel median of frames spread over the clip),
// and decodes the same frames so that both takes pay the same reading. Beside them, the person
// detector alone: the pose landmarker in image mode on the empty hall, where it runs nothing else.
// Goal: the empty take costs about what the person detector alone costs beside the whole tracker,
// well under 0.6 of the take with people.
//
//   bench_mediapipe_take [frames] [cameras] [lite|full|heavy]   (default 75 3 heavy)

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "processing/tracking/tracker_factory.h"
#include "testing/mediapipe_paths.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/detectors/mediapipe/tasks/onnx_landmarkers.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace quiltra;
using quiltra::bench::Clock;
using quiltra::bench::median;
using quiltra::bench::seconds_since;

namespace {

constexpr int kSourceOffset = 120;  // frames between the cameras' starts in the clip
const fs::path kClip = test_helpers::opencv_example_data_dir() / "vtest.avi";

double processor_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// `frame` (BGR, any size) scaled to a height of 720 and centred on a black 1280x720 canvas.
void onto_canvas(const cv::Mat& frame, cv::Mat& canvas) {
  canvas.create(720, 1280, CV_8UC3);
  canvas.setTo(cv::Scalar::all(0));
  const int width = std::min(1280, frame.cols * 720 / frame.rows);
  cv::resize(frame, canvas(cv::Rect((1280 - width) / 2, 0, width, 720)), cv::Size(width, 720), 0, 0,
             cv::INTER_LINEAR);
}

// The hall without its walkers: the per-pixel median of 31 frames spread over the clip.
cv::Mat empty_hall() {
  cv::VideoCapture clip(kClip.string());
  const int count = static_cast<int>(clip.get(cv::CAP_PROP_FRAME_COUNT));
  std::vector<cv::Mat> samples;
  cv::Mat frame;
  for (int n = 0; clip.read(frame); ++n) {
    if (n % std::max(1, count / 31) == 0) samples.push_back(frame.clone());
  }
  cv::Mat hall(samples[0].size(), CV_8UC3);
  std::vector<std::uint8_t> values(samples.size());
  for (int i = 0; i < hall.rows * hall.cols * 3; ++i) {
    for (std::size_t s = 0; s < samples.size(); ++s) values[s] = samples[s].data[i];
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    hall.data[i] = values[values.size() / 2];
  }
  return hall;
}

// Made once by the benchmark, read by the camera processes.
fs::path hall_path() { return fs::path(std::getenv("HOME")) / "empty_hall.png"; }

// One camera of a take, in its own process: prints the frames with a pose found.
int track_camera(bool people, int camera, int frames, const std::string& complexity) {
  const cv::Mat hall = people ? cv::Mat() : cv::imread(hall_path().string());
  cv::VideoCapture clip(kClip.string());
  clip.set(cv::CAP_PROP_POS_FRAMES, camera * kSourceOffset);
  const double start = processor_seconds(RUSAGE_SELF);
  auto [tracker, session] = processing::build_mediapipe_tracker({.model_complexity = complexity});
  const double built = processor_seconds(RUSAGE_SELF);
  tracking::TrackerState state;
  cv::Mat frame, canvas;
  int found = 0;
  std::map<std::string, int> children_found;
  for (int n = 0; n < frames; ++n) {
    if (!clip.read(frame)) {
      clip.set(cv::CAP_PROP_POS_FRAMES, 0);
      clip.read(frame);
    }
    onto_canvas(people ? frame : hall, canvas);
    auto [observation, next] = tracker->process_image(canvas, n, state);
    state = std::move(next);
    const auto& body = observation.stages.at("body");
    if (body.keypoints && body.keypoints->n_valid() > 0) ++found;
    for (const auto& [name, child] : body.children) {
      if (child.keypoints && child.keypoints->n_valid() > 0) ++children_found[name];
    }
  }
  tracker->close();
  const double done = processor_seconds(RUSAGE_SELF);
  fmt::print(
      "  camera {}: a pose on {} of {} frames (right hand {}, left hand {}, face {}); "
      "processor time: creation {:.1f} s, {:.0f} ms per frame\n",
      camera, found, frames, children_found["right_hand"], children_found["left_hand"],
      children_found["face"], built - start, (done - built) / frames * 1000.0);
  return 0;
}

// Runs every camera of a take at once, each in a process of its own; their processor seconds.
double take_seconds(bool people, int cameras, int frames, const std::string& complexity) {
  const double before = processor_seconds(RUSAGE_CHILDREN);
  std::vector<pid_t> children;
  for (int c = 0; c < cameras; ++c) {
    std::vector<std::string> args{
        "/proc/self/exe",       "--camera", people ? "people" : "empty", std::to_string(c),
        std::to_string(frames), complexity};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start a camera process");
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("a camera process failed");
    }
  }
  return processor_seconds(RUSAGE_CHILDREN) - before;
}

// The bundles where the model cache looks for them, in a home folder of the benchmark's own.
fs::path cache_bundles(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  std::vector<std::string> urls{tracking::HAND_MODEL_URL, tracking::FACE_MODEL_URL};
  for (const auto& [name, url] : tracking::POSE_MODEL_URLS) urls.push_back(url);
  for (const auto& url : urls) {
    const fs::path target = tracking::mediapipe_cache_path(url);
    fs::create_directories(target.parent_path());
    fs::copy_file(test_helpers::mediapipe_models_dir() / url.substr(url.find("mediapipe-models")),
                  target, fs::copy_options::overwrite_existing);
  }
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--camera") {
    return track_camera(std::string(argv[2]) == "people", std::atoi(argv[3]), std::atoi(argv[4]),
                        argv[5]);
  }
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 75;
  const int cameras = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string complexity = argc > 3 ? argv[3] : "heavy";
  ::setenv("MEDIAPIPE_DISABLE_GPU", "1", 1);
  const fs::path home =
      fs::temp_directory_path() / fmt::format("bench_mediapipe_take_{}", getpid());
  cache_bundles(home);

  // The person detector alone: the pose landmarker in image mode on the empty hall.
  const cv::Mat hall = empty_hall();
  cv::imwrite(hall_path().string(), hall);
  cv::Mat canvas, rgb;
  onto_canvas(hall, canvas);
  cv::cvtColor(canvas, rgb, cv::COLOR_BGR2RGB);
  tracking::LandmarkerOptions options;
  options.model_asset_path = tracking::get_pose_model_path(complexity).string();
  options.running_mode = tracking::LandmarkerRunningMode::IMAGE;
  const auto pose = tracking::onnx_landmarker_factory()(options);
  std::vector<double> detector_ms;
  for (int i = 0; i <= 20; ++i) {
    const auto start = Clock::now();
    const bool none = pose->detect(rgb).landmarks.empty();
    if (i > 0) detector_ms.push_back(seconds_since(start) * 1000.0);
    if (!none) fmt::print("(the empty hall shows a pose)\n");
  }

  fmt::print("{} cameras x {} frames at 1280x720, MediaPipe whole body, pose {}:\n", cameras,
             frames, complexity);
  fmt::print("take with people in view:\n");
  const double people = take_seconds(true, cameras, frames, complexity);
  fmt::print("take with nobody in view:\n");
  const double empty = take_seconds(false, cameras, frames, complexity);
  const double camera_frames = static_cast<double>(cameras) * frames;
  fmt::print("people in view: {:.1f} s of processor time, {:.0f} ms per camera-frame\n", people,
             people / camera_frames * 1000.0);
  fmt::print("nobody in view: {:.1f} s of processor time, {:.0f} ms per camera-frame\n", empty,
             empty / camera_frames * 1000.0);
  fmt::print("nobody / people: {:.2f} (goal: well under 0.6)\n", empty / people);
  fmt::print("person detector alone: {:.1f} ms per frame, {:.2f} of the take with people\n",
             median(detector_ms), median(detector_ms) / (people / camera_frames * 1000.0));
  fs::remove_all(home);
  return 0;
}
