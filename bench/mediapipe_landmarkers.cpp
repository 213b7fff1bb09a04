// Per-run cost of MediaPipe's landmarker networks (pose lite, full, heavy; hand; face), converted
// to ONNX and run bare by ONNX Runtime on the CPU: the floor a landmarker's per-frame cost at 1080p
// stands on (its detector once per frame and its landmark network once per find). The frame is
// messi5.jpg (opencv-doc) scaled onto a black 1920x1080 canvas. Prints median milliseconds.
// testing/mediapipe_reference/make_reference.py --time measures MediaPipe's own WASM runtime on
// the same frame for comparison.
//
//   build/bench/bench_mediapipe_landmarkers [iterations]

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/mediapipe_paths.h"
#include "tracking/detectors/mediapipe/tflite/tflite_to_onnx.h"
#include "tracking/sessions/onnx_session.h"

namespace fs = std::filesystem;
using namespace quiltra::tracking;
using Clock = std::chrono::steady_clock;

namespace {

// One converted network with its input prepared once: the frame stretched to the network's
// (NHWC) input, in [0, 1].
class BareNetwork {
 public:
  BareNetwork(const fs::path& tflite, const cv::Mat& frame, const fs::path& work_dir) {
    std::ifstream file(tflite, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    const auto conversion = tflite::convert_to_onnx(
        std::as_bytes(std::span(bytes.data(), bytes.size())), tflite.filename().string());
    const fs::path onnx = work_dir / tflite.filename().replace_extension(".onnx");
    std::ofstream(onnx, std::ios::binary) << conversion.model;
    loaded_.emplace(build_tuned_ort_session(onnx, ExecutionProviderName::cpu, false, "bare",
                                            FALLBACK_ARENA_BYTES, 0, std::nullopt));
    shape_ = conversion.inputs.at(0).shape;
    std::int64_t count = 1;
    for (auto d : shape_) count *= d;
    values_.assign(static_cast<std::size_t>(count), 0.0f);
    if (shape_.size() == 4 && shape_[3] == 3) {
      cv::Mat input(static_cast<int>(shape_[1]), static_cast<int>(shape_[2]), CV_32FC3,
                    values_.data());
      cv::Mat resized;
      cv::resize(frame, resized, input.size(), 0, 0, cv::INTER_AREA);
      resized.convertTo(input, CV_32FC3, 1.0 / 255.0);
    }
    for (const auto& name : loaded_->input_names) input_names_.push_back(name.c_str());
    for (const auto& name : loaded_->output_names) output_names_.push_back(name.c_str());
  }

  void run() {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value value = Ort::Value::CreateTensor<float>(memory, values_.data(), values_.size(),
                                                       shape_.data(), shape_.size());
    loaded_->session.Run(Ort::RunOptions{nullptr}, input_names_.data(), &value, 1,
                         output_names_.data(), output_names_.size());
  }

 private:
  std::optional<LoadedOnnxModel> loaded_;
  std::vector<std::int64_t> shape_;
  std::vector<float> values_;
  std::vector<const char*> input_names_;
  std::vector<const char*> output_names_;
};

template <class F>
double median_ms(int iterations, F&& f) {
  f();  // not counted: first-run allocations
  std::vector<double> times;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// messi5.jpg scaled to the canvas height and centred on a black 1920x1080 RGB canvas.
cv::Mat frame_1080p() {
  const fs::path photo = quiltra::test_helpers::opencv_example_data_dir() / "messi5.jpg";
  cv::Mat bgr = cv::imread(photo.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("cannot read " + photo.string());
  const int width = bgr.cols * 1080 / bgr.rows;
  cv::Mat canvas(1080, 1920, CV_8UC3, cv::Scalar::all(0));
  cv::resize(bgr, canvas(cv::Rect((1920 - width) / 2, 0, width, 1080)), cv::Size(width, 1080), 0, 0,
             cv::INTER_LINEAR);
  cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
  return canvas;
}

struct Case {
  std::string name;
  std::string detector;  // npm network names
  std::string landmarks;
};

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path work_dir = fs::temp_directory_path() / "quiltra_bench_mediapipe";
  fs::create_directories(work_dir);
  const fs::path networks = quiltra::test_helpers::mediapipe_npm_models_dir();
  const cv::Mat frame = frame_1080p();

  const std::vector<Case> cases = {
      {"pose lite", "pose_detection.tflite", "pose_landmark_lite.tflite"},
      {"pose full", "pose_detection.tflite", "pose_landmark_full.tflite"},
      {"pose heavy", "pose_detection.tflite", "pose_landmark_heavy.tflite"},
      {"hand", "palm_detection_full.tflite", "hand_landmark_full.tflite"},
      {"face", "face_detection_short_range.tflite", "face_landmark_with_attention.tflite"},
  };
  for (const auto& c : cases) {
    try {
      BareNetwork detector(networks / c.detector, frame, work_dir);
      BareNetwork landmarks(networks / c.landmarks, frame, work_dir);
      const double detector_ms = median_ms(iterations, [&] { detector.run(); });
      const double landmarks_ms = median_ms(iterations, [&] { landmarks.run(); });
      fmt::print("{}: bare detector {:.2f} ms, bare landmarks {:.2f} ms per run\n", c.name,
                 detector_ms, landmarks_ms);
    } catch (const std::exception& e) {
      fmt::print("{}: {}\n", c.name, e.what());
    }
    std::fflush(stdout);
  }
  fs::remove_all(work_dir);
  return 0;
}
