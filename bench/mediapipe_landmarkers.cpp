// What a landmarker's creation costs, first and second time in the process (networks are converted
// once per process and their sessions shared), and what its reset costs (the reset a tracker
// makes after frames without anyone). Then the per-frame cost of MediaPipe's landmarkers (pose
// lite, full, heavy; hand; face) at 1080p, beside the floor they stand on: the same networks of
// the same bundles, converted to ONNX (kept to the outputs the landmarkers read) and run bare by
// ONNX Runtime on the CPU (one thread, as the landmarkers run them) over buffers bound once.
// A landmarker's frame costs its detector (every frame in image mode; in video mode only while it
// tracks fewer than it looks for) and its landmark network once per region, so the bare figure
// of a frame is detector + landmarks × found; the ratio is landmarker / bare. The frames are
// opencv-doc's messi5.jpg scaled onto a black 1920x1080 canvas and a close-up of basketball1.png
// scaled to 1920x1080. Prints median milliseconds. testing/mediapipe_reference/make_reference.py
// --time measures MediaPipe's own WASM runtime on the same frames for comparison (--images with
// a folder holding the close-up for the second). First, what a process holds for the landmarkers
// of one live tracker (pose lite or heavy, a hand for each side, face), each in a fresh process
// with the server's heap setting: its private and resident memory after their creation, above
// what it held before.
//
//   build/bench/bench_mediapipe_landmarkers [iterations]

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/system/memory_reuse.h"
#include "testing/mediapipe_paths.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/detectors/mediapipe/tasks/onnx_landmarkers.h"
#include "tracking/detectors/mediapipe/tasks/task_bundle.h"
#include "tracking/detectors/mediapipe/tflite/tflite_to_onnx.h"
#include "tracking/sessions/onnx_session.h"

namespace fs = std::filesystem;
using namespace quiltra::tracking;
using quiltra::bench::Clock;
using quiltra::bench::median;
using quiltra::bench::seconds_since;

namespace {

// One network of a bundle, converted and loaded as the landmarkers load theirs, with its input
// (the frame stretched to the network's NHWC input, in [0, 1]) and outputs bound once.
class BareNetwork {
 public:
  BareNetwork(const mediapipe_tasks::TaskBundle& bundle, const std::string& member,
              const cv::Mat& frame, std::span<const std::size_t> kept_outputs = {}) {
    const auto bytes = bundle.read(member);
    const auto conversion = tflite::convert_to_onnx(bytes, member, kept_outputs);
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    session_ = Ort::Session(ort_env(), conversion.model.data(), conversion.model.size(), options);
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const auto bind = [&](const tflite::TensorSignature& signature, std::vector<float>& values) {
      shapes_.push_back(signature.shape);
      auto& shape = shapes_.back();
      if (shape[0] < 1) shape[0] = 1;
      std::int64_t count = 1;
      for (const auto d : shape) count *= d;
      values.assign(static_cast<std::size_t>(count), 0.0f);
      return Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape.data(),
                                             shape.size());
    };
    shapes_.reserve(conversion.outputs.size() + 1);
    input_names_.push_back(conversion.inputs.at(0).name);
    input_ = bind(conversion.inputs.at(0), input_values_);
    const auto& shape = shapes_.front();
    cv::Mat input(static_cast<int>(shape[1]), static_cast<int>(shape[2]), CV_32FC3,
                  input_values_.data());
    cv::Mat resized;
    cv::resize(frame, resized, input.size(), 0, 0, cv::INTER_AREA);
    resized.convertTo(input, CV_32FC3, 1.0 / 255.0);
    output_values_.resize(conversion.outputs.size());
    for (std::size_t i = 0; i < conversion.outputs.size(); ++i) {
      output_names_.push_back(conversion.outputs[i].name);
      outputs_.push_back(bind(conversion.outputs[i], output_values_[i]));
    }
    for (const auto& name : output_names_) output_name_pointers_.push_back(name.c_str());
  }

  void run() {
    const char* input_name = input_names_[0].c_str();
    session_.Run(Ort::RunOptions{nullptr}, &input_name, &input_, 1, output_name_pointers_.data(),
                 outputs_.data(), outputs_.size());
  }

 private:
  Ort::Session session_{nullptr};
  std::vector<std::vector<std::int64_t>> shapes_;
  std::vector<float> input_values_;
  std::vector<std::vector<float>> output_values_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<const char*> output_name_pointers_;
  Ort::Value input_{nullptr};
  std::vector<Ort::Value> outputs_;
};

// Milliseconds one call of `f` takes.
template <class F>
double ms_of(F&& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start) * 1000.0;
}

// A photo of opencv-doc's examples (or the part `crop` of it) scaled to the canvas height and
// centred on a black 1920x1080 RGB canvas.
cv::Mat frame_1080p(const std::string& name, std::optional<cv::Rect> crop = std::nullopt) {
  const fs::path photo = quiltra::test_helpers::opencv_example_data_dir() / name;
  cv::Mat bgr = cv::imread(photo.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("cannot read " + photo.string());
  if (crop) bgr = bgr(*crop);
  const int width = bgr.cols * 1080 / bgr.rows;
  cv::Mat canvas(1080, 1920, CV_8UC3, cv::Scalar::all(0));
  cv::resize(bgr, canvas(cv::Rect((1920 - width) / 2, 0, width, 1080)), cv::Size(width, 1080), 0, 0,
             cv::INTER_LINEAR);
  cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
  return canvas;
}

struct Case {
  std::string name;
  LandmarkerTask task;
  std::string url;
  std::string detector;  // bundle members
  std::string landmarks;
  int results;  // as many as the trackers look for
};

// The landmark network's outputs each landmarker reads (its converted graph leaves out the rest).
std::vector<std::size_t> read_outputs(LandmarkerTask task) {
  switch (task) {
    case LandmarkerTask::POSE:
      return {0, 1, 3};
    case LandmarkerTask::HAND:
      return {0, 1, 2};
    case LandmarkerTask::FACE:
      break;
  }
  return {};
}

LandmarkerOptions options_for(const Case& c, const fs::path& bundle, LandmarkerRunningMode mode) {
  LandmarkerOptions options;
  options.task = c.task;
  options.model_asset_path = bundle.string();
  options.running_mode = mode;
  options.num_results = c.results;
  return options;
}

// Private (Private_Clean + Private_Dirty) and resident memory of this process, in KiB.
std::pair<long, long> private_and_resident_kib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  long private_kib = 0, resident_kib = 0;
  for (std::string line; std::getline(rollup, line);) {
    const auto value = [&] { return std::stol(line.substr(line.find(':') + 1)); };
    if (line.starts_with("Private_")) private_kib += value();
    if (line.starts_with("Rss:")) resident_kib = value();
  }
  return {private_kib, resident_kib};
}

// In a child process, so that each figure starts from a process that has loaded nothing.
void print_tracker_footprint(const std::string& complexity) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child != 0) {
    ::waitpid(child, nullptr, 0);
    return;
  }
  quiltra::runtime::keep_freed_memory_for_reuse();
  const auto models = quiltra::test_helpers::mediapipe_models_dir();
  const auto bundle = [&](const std::string& url) {
    return (models / url.substr(url.find("mediapipe-models"))).string();
  };
  const auto landmarkers = onnx_landmarker_factory();
  const auto [private_before, resident_before] = private_and_resident_kib();
  std::vector<std::unique_ptr<Landmarker>> held;
  const auto add = [&](LandmarkerTask task, const std::string& url) {
    LandmarkerOptions options;
    options.task = task;
    options.model_asset_path = bundle(url);
    held.push_back(landmarkers(options));
  };
  add(LandmarkerTask::POSE, POSE_MODEL_URLS.at(complexity));
  add(LandmarkerTask::HAND, HAND_MODEL_URL);
  add(LandmarkerTask::HAND, HAND_MODEL_URL);
  add(LandmarkerTask::FACE, FACE_MODEL_URL);
  const auto [private_after, resident_after] = private_and_resident_kib();
  fmt::print("pose {} + hands + face landmarkers hold {:.1f} MiB private, {:.1f} MiB resident\n",
             complexity, (private_after - private_before) / 1024.0,
             (resident_after - resident_before) / 1024.0);
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* complexity : {"lite", "heavy"}) print_tracker_footprint(complexity);
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // Messi's face is too small for the face detector and his hands for the palm detector; the
  // close-up (the part 192x108 at (0, 60) of basketball1.png: the player's face and raised hand)
  // has all found.
  const std::vector<std::pair<std::string, cv::Mat>> frames = {
      {"messi5.jpg", frame_1080p("messi5.jpg")},
      {"basketball1.png close-up", frame_1080p("basketball1.png", cv::Rect(0, 60, 192, 108))}};
  const auto landmarkers = onnx_landmarker_factory();
  const std::vector<Case> cases = {
      {"pose lite", LandmarkerTask::POSE, POSE_MODEL_URLS.at("lite"), "pose_detector.tflite",
       "pose_landmarks_detector.tflite", 1},
      {"pose full", LandmarkerTask::POSE, POSE_MODEL_URLS.at("full"), "pose_detector.tflite",
       "pose_landmarks_detector.tflite", 1},
      {"pose heavy", LandmarkerTask::POSE, POSE_MODEL_URLS.at("heavy"), "pose_detector.tflite",
       "pose_landmarks_detector.tflite", 1},
      {"hand", LandmarkerTask::HAND, HAND_MODEL_URL, "hand_detector.tflite",
       "hand_landmarks_detector.tflite", 2},
      {"face", LandmarkerTask::FACE, FACE_MODEL_URL, "face_detector.tflite",
       "face_landmarks_detector.tflite", 1},
  };
  const auto bundle_of = [](const Case& c) {
    return quiltra::test_helpers::mediapipe_models_dir() /
           c.url.substr(c.url.find("mediapipe-models"));
  };

  // Heavy first, so that its first creation converts the person detector it shares with the
  // other pose bundles.
  fmt::print("creation in ms: first in the process, second (another camera's), reset:\n");
  for (const std::size_t i : {2, 1, 0, 3, 4}) {
    const Case& c = cases[i];
    const auto options = options_for(c, bundle_of(c), LandmarkerRunningMode::VIDEO);
    std::unique_ptr<Landmarker> first, second;
    const double first_ms = ms_of([&] { first = landmarkers(options); });
    const double second_ms = ms_of([&] { second = landmarkers(options); });
    first->detect_for_video(frames[1].second, 0);  // something to forget
    const double reset_ms = ms_of([&] { first->reset(); });
    fmt::print("{}: first {:.0f} ms, second {:.1f} ms, reset {:.3f} ms\n", c.name, first_ms,
               second_ms, reset_ms);
    std::fflush(stdout);
  }

  for (const auto& [frame_name, frame] : frames) {
    fmt::print("{} on a 1920x1080 canvas:\n", frame_name);
    for (const auto& c : cases) {
      try {
        const fs::path bundle_path = bundle_of(c);
        const mediapipe_tasks::TaskBundle bundle(bundle_path.string());
        BareNetwork detector(bundle, c.detector, frame);
        BareNetwork landmarks(bundle, c.landmarks, frame, read_outputs(c.task));
        auto image = landmarkers(options_for(c, bundle_path, LandmarkerRunningMode::IMAGE));
        auto video = landmarkers(options_for(c, bundle_path, LandmarkerRunningMode::VIDEO));
        std::size_t found = 0;
        std::size_t tracked = 0;
        std::int64_t time_ms = 0;
        // Every round runs all four, so that the machine's load changes weigh on each alike.
        std::vector<double> detector_ms, landmarks_ms, image_ms, video_ms, image_bare, video_bare;
        for (int i = 0; i <= iterations; ++i) {
          const double d = ms_of([&] { detector.run(); });
          const double l = ms_of([&] { landmarks.run(); });
          const double im = ms_of([&] { found = image->detect(frame).landmarks.size(); });
          const double vi = ms_of(
              [&] { tracked = video->detect_for_video(frame, time_ms += 33).landmarks.size(); });
          if (i == 0) continue;  // the first round allocates
          detector_ms.push_back(d);
          landmarks_ms.push_back(l);
          image_ms.push_back(im);
          video_ms.push_back(vi);
          image_bare.push_back(d + l * static_cast<double>(found));
          video_bare.push_back((tracked < static_cast<std::size_t>(c.results) ? d : 0.0) +
                               l * static_cast<double>(tracked));
        }
        fmt::print("{}: bare detector {:.2f} ms, bare landmarks {:.2f} ms per run\n", c.name,
                   median(detector_ms), median(landmarks_ms));
        fmt::print(
            "  image mode: landmarker {:.2f} ms per frame ({} found), bare {:.2f} ms, ratio "
            "{:.3f}\n",
            median(image_ms), found, median(image_bare), median(image_ms) / median(image_bare));
        fmt::print(
            "  video mode: landmarker {:.2f} ms per frame ({} tracked), bare {:.2f} ms, ratio "
            "{:.3f}\n",
            median(video_ms), tracked, median(video_bare), median(video_ms) / median(video_bare));
      } catch (const std::exception& e) {
        fmt::print("{}: {}\n", c.name, e.what());
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
