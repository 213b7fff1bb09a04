// Conversion time and median run time on ONNX Runtime of each MediaPipe network converted from its
// TFLite file, at one intra-op thread and at ONNX Runtime's default thread count.
//
//   build/bench/bench_mediapipe_networks <folder of .tflite files> [iterations]

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/bench_clock.h"
#include "tracking/detectors/mediapipe/tflite/tflite_to_onnx.h"

namespace fs = std::filesystem;
using quiltra::bench::Clock;
using quiltra::bench::median;
using quiltra::bench::seconds_since;

namespace {

// Builds a new session for each call, so the two thread settings share no session state. The
// conversion must outlive the call's runs, because the name pointers and shapes are borrowed from
// it.
double median_run_ms(Ort::Env& env, const quiltra::tracking::tflite::OnnxConversion& conversion,
                     int threads, int iterations) {
  Ort::SessionOptions options;
  // A count of 0 leaves the choice of thread count to ONNX Runtime.
  options.SetIntraOpNumThreads(threads);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::Session session(env, conversion.model.data(), conversion.model.size(), options);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::vector<float>> data;
  std::vector<Ort::Value> inputs;
  std::vector<const char*> input_names, output_names;
  for (const auto& input : conversion.inputs) {
    std::int64_t count = 1;
    for (const auto d : input.shape) count *= d;
    // The tensor made below points into this buffer without copying it. When data grows, the inner
    // vectors are moved and keep their heap storage, so tensors made earlier stay valid.
    data.emplace_back(count, 0.5f);
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, data.back().data(), count,
                                                     input.shape.data(), input.shape.size()));
    input_names.push_back(input.name.c_str());
  }
  for (const auto& output : conversion.outputs) output_names.push_back(output.name.c_str());
  std::vector<double> times;
  // Runs once more than asked: 20 iterations make 21 runs and 20 recorded times.
  for (int i = 0; i <= iterations; ++i) {
    const auto start = Clock::now();
    // No output tensors are bound, so ONNX Runtime allocates them on each run; that allocation and
    // the release of the discarded result are part of the measured time.
    session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                output_names.data(), output_names.size());
    if (i > 0) times.push_back(seconds_since(start) * 1000.0);  // the first run warms up
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} <folder of .tflite files> [iterations]\n", argv[0]);
    return 2;
  }
  // Text that is not a number parses as 0 and is raised to 1, so the median always has at least
  // one time to work on.
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (entry.path().extension() == ".tflite") files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting keeps the printed order the same between
  // runs.
  std::sort(files.begin(), files.end());
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench_mediapipe_networks");
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::vector<char> chars((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // The file is already in memory here, so the conversion time leaves out disk reading.
    const auto start = Clock::now();
    const auto conversion = quiltra::tracking::tflite::convert_to_onnx(
        std::as_bytes(std::span(chars)), file.filename().string());
    const double convert_ms = seconds_since(start) * 1000.0;
    // The two measurements are function arguments, so either may run first; neither depends on the
    // other.
    fmt::print("{}: conversion {:.0f} ms, run {:.2f} ms (1 thread), {:.2f} ms (default threads)\n",
               file.filename().string(), convert_ms, median_run_ms(env, conversion, 1, iterations),
               median_run_ms(env, conversion, 0, iterations));
  }
  return 0;
}
