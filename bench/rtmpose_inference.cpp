// Per-crop latency of the RTMPose whole-body path (pre-processing, session run, SimCC decoding) on
// a generated model with the 256x192 whole-body input and about 1.5 GFLOP per image, beside a bare
// Ort::Session::Run of the same model and input in the same process; then four cameras batched in
// one run against four single runs. Prints median milliseconds and the overhead of the path.
//
//   build/bench/bench_rtmpose_inference [iterations]

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "tracking/detectors/rtmpose/rtmpose_detector.h"
#include "tracking/sessions/onnx_session.h"
#include "tracking/sessions/onnx_test_models.h"

namespace fs = std::filesystem;
using namespace quiltra::tracking;
using Clock = std::chrono::steady_clock;

namespace {

// Median milliseconds of `a` and of `b`, timed alternately so that load on the machine hits both.
template <class A, class B>
std::pair<double, double> median_ms(int iterations, A&& a, B&& b) {
  a();  // not counted: first-run allocations
  b();
  std::vector<double> times_a;
  std::vector<double> times_b;
  auto time = [](auto& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int i = 0; i < iterations; ++i) {
    times_a.push_back(time(a));
    times_b.push_back(time(b));
  }
  std::sort(times_a.begin(), times_a.end());
  std::sort(times_b.begin(), times_b.end());
  return {times_a[times_a.size() / 2], times_b[times_b.size() / 2]};
}

std::shared_ptr<OnnxSession> session_for(const fs::path& model, int batch_size) {
  OnnxSessionConfig config(batch_size);
  OnnxModelSpec entry;
  entry.name = "rtmw-x-l_256x192";
  entry.source.local_path = model.string();
  entry.input_size = {256, 192};
  config.models = {entry};
  return OnnxSession::create(config);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const fs::path dir = fs::temp_directory_path() / "quiltra_bench_rtmpose";
  fs::create_directories(dir);
  const fs::path model = test_support::make_test_model(dir / "heavy.onnx", "simcc_heavy", 256, 192, 133);

  cv::Mat crop(360, 240, CV_8UC3);
  cv::randu(crop, 0, 255);
  auto single = session_for(model, 1);
  auto config = std::make_shared<RTMPoseDetectorConfig>();
  auto detector = RTMPoseKeypointDetector::create(config, single);

  // Bare run: the same model with the same session options, on the already prepared input.
  LoadedOnnxModel bare = build_tuned_ort_session(model, ExecutionProviderName::cpu, false, "bare", FALLBACK_ARENA_BYTES, 0,
                                          std::nullopt);
  Tensor input = std::get<Tensor>(detector->preprocess(crop).input);
  const std::array<std::int64_t, 4> shape = {1, 3, 256, 192};
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* input_names[] = {"input"};
  const char* output_names[] = {"simcc_x", "simcc_y"};
  const auto [bare_ms, path_ms] = median_ms(
      iterations,
      [&] {
        Ort::Value value = Ort::Value::CreateTensor<float>(memory, input.values.data(), input.values.size(),
                                                           shape.data(), shape.size());
        bare.session.Run(Ort::RunOptions{nullptr}, input_names, &value, 1, output_names, 2);
      },
      [&] { detector->detect(crop, nullptr); });
  fmt::print("rtmpose per crop: path {:.2f} ms, bare Ort::Session::Run {:.2f} ms, overhead {:.1f} %\n",
             path_ms, bare_ms, 100.0 * (path_ms - bare_ms) / bare_ms);

  // Four cameras: one batched run against four single-image detections.
  auto batched = session_for(model, 4);
  auto batched_detector = RTMPoseKeypointDetector::create(config, batched);
  const auto [one_by_one_ms, batched_ms] = median_ms(
      iterations,
      [&] {
        for (int camera = 0; camera < 4; ++camera) detector->detect(crop, nullptr);
      },
      [&] {
        OrderedMap<Tensor> tensors;
        std::vector<Preprocessed> inputs;
        for (int camera = 0; camera < 4; ++camera) {
          inputs.push_back(batched_detector->preprocess(crop));
          tensors.append_new("cam" + std::to_string(camera), std::get<Tensor>(inputs.back().input));
        }
        const auto outputs = batched->run_batched("rtmw-x-l_256x192", tensors);
        for (int camera = 0; camera < 4; ++camera) {
          batched_detector->postprocess(outputs.at("cam" + std::to_string(camera)), inputs[camera].metadata);
        }
      });
  fmt::print("rtmpose 4 cameras: batched {:.2f} ms, one by one {:.2f} ms\n", batched_ms, one_by_one_ms);
  return 0;
}
