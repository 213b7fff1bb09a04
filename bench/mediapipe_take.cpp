// Processor time of tracking a take with MediaPipe's whole-body tracker (pose, two hand crops, a
// face crop; heavy pose by default, as recorded takes are processed) when nobody is in view,
// against the same take with people in view. Each camera's video is tracked in a process of its
// own, all cameras at once, as the recorded-video workers run: the tracker built, every frame
// through process_image; the figure is the processor time of those processes. The people are
// opencv-doc's vtest.avi (each camera from its own offset) scaled onto a 1280x720 canvas; the
// empty take is the same hall without them (the per-pixel median of frames spread over the clip),
// and decodes the same frames so that both takes pay the same reading. The walkers are small and
// a pose is found on part of their frames only, so a third take shows a person close up on every
// frame (opencv-doc's basketball1.png, swaying a little from frame to frame).
// Beside them, what the tracker's rules run on a frame with nobody: the person detector (the pose
// landmarker in image mode on the empty hall: its detector, and its landmark network where the
// detector fires), and, with no body points to crop around, the two hand stages' and the face
// stage's detectors on the whole frame (hand and face landmarkers in image mode on the hall).
// Goal: the empty take costs what those detectors cost, nothing more (no landmarker made again,
// no network converted again).
//
//   bench_mediapipe_take [frames] [cameras] [lite|full|heavy]   (default 75 3 heavy)

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// `reading`: the empty take's frames read and composed, no tracker.
enum class Scene { people, close_up, empty, reading };
constexpr std::array<const char*, 4> kSceneNames{"people", "close_up", "empty", "reading"};

// One camera of a take, in its own process: prints the frames with a pose found.
int track_camera(Scene scene, int camera, int frames, const std::string& complexity) {
  const bool hall_only = scene == Scene::empty || scene == Scene::reading;
  const cv::Mat hall = hall_only ? cv::imread(hall_path().string()) : cv::Mat();
  const cv::Mat player =
      scene == Scene::close_up
          ? cv::imread((test_helpers::opencv_example_data_dir() / "basketball1.png").string())
          : cv::Mat();
  cv::VideoCapture clip(kClip.string());
  clip.set(cv::CAP_PROP_POS_FRAMES, camera * kSourceOffset);
  const double start = processor_seconds(RUSAGE_SELF);
  auto tracker = scene == Scene::reading
                     ? nullptr
                     : processing::build_mediapipe_tracker({.model_complexity = complexity}).first;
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
    if (scene == Scene::close_up) {
      // Up to 24 px to either side, each camera at its own phase.
      const double shift = 24.0 * std::sin(0.2 * n + camera);
      const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, shift, 0, 1, 0);
      cv::warpAffine(player, frame, move, player.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
    onto_canvas(hall_only ? hall : frame, canvas);
    if (!tracker) continue;
    auto [observation, next] = tracker->process_image(canvas, n, state);
    state = std::move(next);
    const auto& body = observation.stages.at("body");
    if (body.keypoints && body.keypoints->n_valid() > 0) ++found;
    for (const auto& [name, child] : body.children) {
      if (child.keypoints && child.keypoints->n_valid() > 0) ++children_found[name];
    }
  }
  if (tracker) tracker->close();
  const double done = processor_seconds(RUSAGE_SELF);
  if (!tracker || frames == 0) return 0;
  fmt::print(
      "  camera {}: a pose on {} of {} frames (right hand {}, left hand {}, face {}); "
      "processor time: creation {:.1f} s, {:.0f} ms per frame\n",
      camera, found, frames, children_found["right_hand"], children_found["left_hand"],
      children_found["face"], built - start, (done - built) / frames * 1000.0);
  return 0;
}

// Runs every camera of a take at once, each in a process of its own; their processor seconds.
double take_seconds(Scene scene, int cameras, int frames, const std::string& complexity) {
  const double before = processor_seconds(RUSAGE_CHILDREN);
  std::vector<pid_t> children;
  for (int c = 0; c < cameras; ++c) {
    std::vector<std::string> args{
        "/proc/self/exe",       "--camera", kSceneNames[static_cast<int>(scene)], std::to_string(c),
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
    const auto scene = std::find(kSceneNames.begin(), kSceneNames.end(), std::string(argv[2]));
    return track_camera(static_cast<Scene>(scene - kSceneNames.begin()), std::atoi(argv[3]),
                        std::atoi(argv[4]), argv[5]);
  }
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 75;
  const int cameras = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string complexity = argc > 3 ? argv[3] : "heavy";
  const fs::path home =
      fs::temp_directory_path() / fmt::format("bench_mediapipe_take_{}", getpid());
  cache_bundles(home);

  // What the rules run on a frame with nobody, each landmarker in image mode on the empty hall.
  const cv::Mat hall = empty_hall();
  cv::imwrite(hall_path().string(), hall);
  cv::Mat canvas, rgb;
  onto_canvas(hall, canvas);
  cv::cvtColor(canvas, rgb, cv::COLOR_BGR2RGB);
  const auto image_mode_ms = [&](tracking::LandmarkerTask task, const fs::path& model) {
    tracking::LandmarkerOptions options;
    options.task = task;
    options.model_asset_path = model.string();
    options.running_mode = tracking::LandmarkerRunningMode::IMAGE;
    const auto landmarker = tracking::onnx_landmarker_factory()(options);
    std::vector<double> ms;
    for (int i = 0; i <= 20; ++i) {
      const auto start = Clock::now();
      const bool none = landmarker->detect(rgb).landmarks.empty();
      if (i > 0) ms.push_back(seconds_since(start) * 1000.0);
      if (!none) fmt::print("(the empty hall shows what a landmarker looks for)\n");
    }
    landmarker->close();
    return median(ms);
  };
  const double person_ms =
      image_mode_ms(tracking::LandmarkerTask::POSE, tracking::get_pose_model_path(complexity));
  const double hand_ms =
      image_mode_ms(tracking::LandmarkerTask::HAND, tracking::get_hand_model_path());
  const double face_ms =
      image_mode_ms(tracking::LandmarkerTask::FACE, tracking::get_face_model_path());
  const double rules_ms = person_ms + 2 * hand_ms + face_ms;

  fmt::print("{} cameras x {} frames at 1280x720, MediaPipe whole body, pose {}:\n", cameras,
             frames, complexity);
  const double camera_frames = static_cast<double>(cameras) * frames;
  std::array<double, 4> seconds{};
  for (const Scene scene : {Scene::people, Scene::close_up, Scene::empty}) {
    fmt::print("take {}:\n", std::array{"with people walking in view", "with a person close up",
                                        "with nobody in view"}[static_cast<int>(scene)]);
    seconds[static_cast<int>(scene)] = take_seconds(scene, cameras, frames, complexity);
  }
  seconds[static_cast<int>(Scene::reading)] =
      take_seconds(Scene::reading, cameras, frames, complexity);
  const double building = take_seconds(Scene::empty, cameras, 0, complexity);
  const auto per_frame_ms = [&](Scene scene) {
    return seconds[static_cast<int>(scene)] / camera_frames * 1000.0;
  };
  for (const Scene scene : {Scene::people, Scene::close_up, Scene::empty, Scene::reading}) {
    fmt::print("{:<24} {:.1f} s of processor time, {:.0f} ms per camera-frame\n",
               std::array{"people walking in view:", "a person close up:", "nobody in view:",
                          "reading alone:"}[static_cast<int>(scene)],
               seconds[static_cast<int>(scene)], per_frame_ms(scene));
  }
  fmt::print("building the trackers alone: {:.1f} s, {:.1f} s per camera\n", building,
             building / cameras);
  fmt::print("nobody / people walking: {:.2f}; nobody / person close up: {:.2f}\n",
             per_frame_ms(Scene::empty) / per_frame_ms(Scene::people),
             per_frame_ms(Scene::empty) / per_frame_ms(Scene::close_up));
  fmt::print(
      "what the rules run on a frame with nobody: person detector {:.1f} ms (its landmark network "
      "included where it fires), hand detector on the whole frame {:.1f} ms twice, face detector "
      "{:.1f} ms: {:.1f} ms\n",
      person_ms, hand_ms, face_ms, rules_ms);
  const double tracking_ms =
      (seconds[static_cast<int>(Scene::empty)] - seconds[static_cast<int>(Scene::reading)] -
       building) /
      camera_frames * 1000.0;
  fmt::print(
      "nobody in view, beyond reading and building: {:.1f} ms per camera-frame = {:.2f} x what the "
      "rules run (goal: about 1)\n",
      tracking_ms, tracking_ms / rules_ms);
  fs::remove_all(home);
  return 0;
}
