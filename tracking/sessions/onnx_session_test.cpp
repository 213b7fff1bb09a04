/*
 * Exercises the ONNX session layer from provider choice through device planning and inference to
 * error texts, without needing a GPU. Provider and message tests pass literal inputs to free
 * functions, while the survey tests load a small C library that answers CUDA calls from
 * environment variables. The session tests run ONNX Runtime on generated models whose peaks are
 * known in advance. Both fixtures build their files once per suite in a directory named after the
 * process id, and their tests share them. The machine therefore needs a C compiler named cc and
 * the Python interpreter that make_test_model starts. Many messages are compared word for word, so
 * rewording one means changing it here as well.
 */
#include "tracking/sessions/onnx_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <new>

#include "runtime/errors.h"
#include "testing/file_text.h"
#include "tracking/sessions/cuda_devices.h"
#include "tracking/sessions/onnx_providers.h"
#include "tracking/sessions/onnx_test_models.h"
#include "tracking/sessions/trt_engine_cache.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;
using test_support::make_test_model;

// 2 to the power 30, held in 64 bits so that products such as 24 * GiB = 25769803776 do not
// overflow.
constexpr std::int64_t GiB = 1073741824;

// The process id keeps test processes running at the same time apart. A second call with the same
// name in one process wipes what the first one left, so each caller needs a name of its own.
fs::path fresh_dir(const std::string& name) {
  const auto dir = fs::temp_directory_path() / ("quiltra_onnx_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using test_helpers::read_file;

using test_support::error_text;

// ---- provider choice ----------------------------------------------------------------------------

TEST(OnnxProviders, AutomaticChoiceFollowsTheTableAndThePlatform) {
  struct Case {
    std::vector<std::string> available;
    bool macos;
    ExecutionProviderName expected;
  };
  // The second row lists CPU before CUDA and still expects cuda, so the order of the available
  // names carries no weight. DirectML is not picked automatically, CoreML needs macOS, and a list
  // without any known provider still ends at cpu.
  const std::vector<Case> cases = {
      {{"TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"}, false,
       ExecutionProviderName::trt},
      {{"CPUExecutionProvider", "CUDAExecutionProvider"}, false, ExecutionProviderName::cuda},
      {{"CoreMLExecutionProvider", "CPUExecutionProvider"}, true, ExecutionProviderName::coreml},
      {{"CoreMLExecutionProvider", "CPUExecutionProvider"}, false, ExecutionProviderName::cpu},
      {{"DmlExecutionProvider", "CPUExecutionProvider"}, false, ExecutionProviderName::cpu},
      {{"AzureExecutionProvider"}, false, ExecutionProviderName::cpu},
  };
  for (const auto& c : cases) {
    // The joined provider names are printed on failure, because the loop itself does not tell
    // which row failed.
    EXPECT_EQ(auto_detect_provider(c.available, c.macos), c.expected) << fmt::format("{}", fmt::join(c.available, ","));
  }
  // This build: the CPU provider only.
  EXPECT_EQ(auto_detect_provider(), ExecutionProviderName::cpu);
  EXPECT_EQ(usable_provider_names(), std::vector<std::string>{"cpu"});
}

TEST(OnnxProviders, UsableNamesFollowTheTableOrderWithCoremlOnlyOnMacos) {
  using Names = std::vector<std::string>;
  // Deliberately in another order than the expected results below, which shows that the output
  // order comes from the provider table and not from this list.
  const Names all = {"CPUExecutionProvider", "CoreMLExecutionProvider", "CUDAExecutionProvider",
                     "DmlExecutionProvider", "TensorrtExecutionProvider"};
  EXPECT_EQ(usable_provider_names({"CUDAExecutionProvider", "CPUExecutionProvider"}, false), (Names{"cuda", "cpu"}));
  EXPECT_EQ(usable_provider_names(all, false), (Names{"trt", "cuda", "directml", "cpu"}));
  EXPECT_EQ(usable_provider_names(all, true), (Names{"trt", "cuda", "coreml", "directml", "cpu"}));
  // Unlike the automatic choice, this listing adds no cpu entry of its own: with CoreML excluded
  // off macOS and Azure unknown, nothing remains.
  EXPECT_EQ(usable_provider_names({"CoreMLExecutionProvider", "AzureExecutionProvider"}, false), Names{});
}

TEST(OnnxProviders, RequiredProviderHasNoFallback) {
  EXPECT_NO_THROW(require_provider(ExecutionProviderName::cpu));
  // The names go in as CPU, Azure and come out as Azure, CPU: the message sorts them, so its text
  // does not depend on the order in which they were reported.
  EXPECT_EQ(error_text<SessionCreationError>([] {
              require_provider(ExecutionProviderName::cuda,
                               {"CPUExecutionProvider", "AzureExecutionProvider"});
            }),
            "Requested execution_provider='cuda' is not available in this ONNX Runtime install "
            "(available: ['AzureExecutionProvider', 'CPUExecutionProvider']). Install the matching "
            "onnxruntime build (e.g. onnxruntime-gpu for cuda/trt) or choose a different provider. "
            "No fallback will be used.");
}

TEST(OnnxProviders, ProviderListsAndOptions) {
  // One chosen provider expands to a priority list ending in the CPU provider. ONNX Runtime gives
  // each graph node to the first provider in the list that can run it, so nodes TensorRT cannot
  // take may still run on CUDA.
  EXPECT_EQ(provider_list(ExecutionProviderName::trt),
            (std::vector<std::string>{"TensorrtExecutionProvider", "CUDAExecutionProvider",
                                      "CPUExecutionProvider"}));
  EXPECT_EQ(provider_list(ExecutionProviderName::directml),
            (std::vector<std::string>{"DmlExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(provider_list(ExecutionProviderName::cpu), std::vector<std::string>{"CPUExecutionProvider"});
  // Option values are decimal strings, so the limit must be written out in full: 3 * 1073741824 =
  // 3221225472.
  const auto cuda = cuda_provider_options(3 * GiB, 1);
  EXPECT_EQ(cuda.at("device_id"), "1");
  EXPECT_EQ(cuda.at("gpu_mem_limit"), "3221225472");
  EXPECT_EQ(cuda.at("arena_extend_strategy"), "kSameAsRequested");
  EXPECT_EQ(cuda.at("cudnn_conv_algo_search"), "EXHAUSTIVE");
  // The flag false becomes "0", and the workspace size 2 becomes 2 * 1073741824 = 2147483648
  // bytes.
  const auto trt = tensorrt_provider_options(false, 2, "/cache");
  EXPECT_EQ(trt.at("trt_fp16_enable"), "0");
  EXPECT_EQ(trt.at("trt_max_workspace_size"), "2147483648");
  EXPECT_EQ(trt.at("trt_timing_cache_path"), "/cache");
}

// ---- GPU survey against a fake CUDA runtime ------------------------------------------------------

// A CUDA runtime stand-in reading its devices from FAKE_CUDA_DEVICES: "name|free|total;..." with
// "x" for a failing memory query and a name of "!" for failing properties; FAKE_CUDA_COUNT=fail
// makes the count query fail.
constexpr const char* kFakeCudaSource = R"C(
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
static int current = 0;
static const char* field(int device, int which, char* out) {
  const char* model_entry = getenv("FAKE_CUDA_DEVICES");
  if (!model_entry) return 0;
  int d = 0, f = 0; const char* p = model_entry; char* o = out;
  for (; *p; ++p) {
    if (*p == ';') { if (d == device && f == which) break; ++d; f = 0; o = out; continue; }
    if (*p == '|') { if (d == device && f == which) break; ++f; o = out; continue; }
    if (d == device && f == which) *o++ = *p;
  }
  *o = 0;
  return d == device && f == which ? out : 0;
}
int cudaGetDeviceCount(int* count) {
  const char* fail = getenv("FAKE_CUDA_COUNT");
  if (fail && strcmp(fail, "fail") == 0) return 100;
  const char* model_entry = getenv("FAKE_CUDA_DEVICES");
  *count = 0;
  if (!model_entry || !*model_entry) return 0;
  *count = 1;
  for (const char* p = model_entry; *p; ++p) if (*p == ';') ++*count;
  return 0;
}
int cudaGetDeviceProperties_v2(void* props, int device) {
  char name[256];
  if (!field(device, 0, name) || strcmp(name, "!") == 0) return 1;
  memset(props, 0, 1024);
  memcpy(props, name, strlen(name));
  return 0;
}
int cudaSetDevice(int device) { current = device; return 0; }
int cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  char a[64], b[64];
  if (!field(current, 1, a) || !field(current, 2, b) || a[0] == 'x') return 2;
  *free_bytes = strtoull(a, 0, 10); *total_bytes = strtoull(b, 0, 10);
  return 0;
}
)C";

// Runs the device survey against a real shared library whose answers each test sets through the
// environment. This works because the library is loaded into the test process and its getenv reads
// what setenv wrote there. A test must therefore set its devices before it calls the survey.
class CudaSurvey : public ::testing::Test {
 protected:
  // Compiles the fake once for the whole suite. The stream is a temporary that closes at the end
  // of its statement, so the source is completely on disk before the compiler reads it.
  static void SetUpTestSuite() {
    const auto dir = fresh_dir("fakecuda");
    std::ofstream(dir / "fake.c") << kFakeCudaSource;
    library_ = (dir / "libfakecudart.so").string();
    const std::string command = "cc -shared -fPIC -o '" + library_ + "' '" + (dir / "fake.c").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // The environment outlives a test, so without this a device list or a failing count would carry
  // over into the next test of the process.
  void TearDown() override {
    ::unsetenv("FAKE_CUDA_DEVICES");
    ::unsetenv("FAKE_CUDA_COUNT");
  }
  // The missing name comes first so that each survey must get past a library that does not load
  // before it reaches the fake.
  static std::vector<std::string> fake() { return {"libcudart.so.99-missing", library_}; }
  // The final 1 overwrites an earlier value, which lets a loop replace the devices on every pass.
  // An empty string makes the fake report zero devices.
  static void devices(const std::string& model_entry) { ::setenv("FAKE_CUDA_DEVICES", model_entry.c_str(), 1); }

  // Static because SetUpTestSuite fills it before the first fixture object exists.
  static inline std::string library_;
};

TEST_F(CudaSurvey, RanksByFreeMemoryThenTotalThenIndex) {
  struct Case {
    std::string devices;
    int device;
    std::int64_t free;
    std::int64_t total;
  };
  // The totals tell the empty outcomes apart: -1 means that devices were found but none could be
  // queried, 0 that there was no device at all. In the third row B wins with 900 free bytes
  // against 899, although C has five times its total; the total counts only between equals.
  const std::vector<Case> cases = {
      {"A|4096|12884901888;B|4096|25769803776", 1, 4096, 24 * GiB},   // equal free: larger total
      {"A|8192|8192;B|8192|8192", 0, 8192, 8192},                     // identical: the first
      {"A|100|1000;B|900|1000;C|899|5000", 1, 900, 1000},             // most free
      {"A|x|0;B|5|10", 1, 5, 10},                                     // A unavailable
      {"A|x|0;B|x|0", 0, 0, -1},                                      // none queryable
      {"", 0, 0, 0},                                                  // no device
  };
  for (const auto& c : cases) {
    devices(c.devices);
    // The environment is changed between calls to the same library, so the survey has to query the
    // devices anew each time.
    const auto choice = select_best_cuda_device(fake());
    EXPECT_EQ(choice.device_id, c.device) << c.devices;
    EXPECT_EQ(choice.free_bytes, c.free) << c.devices;
    EXPECT_EQ(choice.total_bytes, c.total) << c.devices;
  }
  ::setenv("FAKE_CUDA_COUNT", "fail", 1);
  // A usable device is listed on purpose: the failing count query must by itself give the same
  // total of 0 as having no device.
  devices("A|1|1");
  EXPECT_EQ(select_best_cuda_device(fake()).total_bytes, 0);
}

TEST_F(CudaSurvey, NoRuntimeMeansDeviceZeroAndTheFallbackArena) {
  const auto choice = select_best_cuda_device(std::vector<std::string>{"libcudart.so.99-missing"});
  EXPECT_EQ(choice.device_id, 0);
  EXPECT_EQ(choice.total_bytes, 0);
  // The constructor argument is the batch size; device and memory limit stay unset, so plan_device
  // has to find both.
  OnnxSessionConfig config(1);
  const auto plan = plan_device(config, ExecutionProviderName::cuda,
                                std::vector<std::string>{"libcudart.so.99-missing"});
  EXPECT_EQ(plan.device_id, 0);
  // 2 GiB, the ceiling used when no device total is known.
  EXPECT_EQ(plan.gpu_mem_limit, 2147483648);
  // The real search on this machine finds no CUDA runtime either, without failing.
  EXPECT_EQ(plan_device(config, ExecutionProviderName::trt).gpu_mem_limit, 2147483648);
}

TEST_F(CudaSurvey, ArenaCeilingFollowsTheChosenDevice) {
  // A has more free memory but the smaller total, so the test can tell which of the two figures
  // each decision uses. Free memory picks the device, and the ceiling comes from the total: 0.85 *
  // 8589934592 = 7301444403.2, cut to 7301444403, however little is free.
  devices("A|100|8589934592;B|50|25769803776");
  OnnxSessionConfig config(1);
  // Automatic: device A (most free), 85 % of 8 GiB.
  auto plan = plan_device(config, ExecutionProviderName::cuda, fake());
  EXPECT_EQ(plan.device_id, 0);
  EXPECT_EQ(plan.gpu_mem_limit, 7301444403);
  // Explicit device 1: 85 % of 24 GiB, the byte fraction dropped (21904333209.6).
  config.device_id = 1;
  // The explicit index overrides the ranking, which would have chosen device 0, but the survey is
  // still needed to learn that device's total.
  plan = plan_device(config, ExecutionProviderName::cuda, fake());
  EXPECT_EQ(plan.device_id, 1);
  EXPECT_EQ(plan.gpu_mem_limit, 21904333209);
  // An explicit limit is taken as it is, with no 85 % applied and no check against the device's
  // total. Device 1 is still selected from the step above.
  config.gpu_mem_limit = 12345;
  EXPECT_EQ(plan_device(config, ExecutionProviderName::trt, fake()).gpu_mem_limit, 12345);
  // The CPU provider never surveys and keeps the fallback.
  OnnxSessionConfig cpu(1);
  EXPECT_EQ(plan_device(cpu, ExecutionProviderName::cpu, fake()).gpu_mem_limit, 2147483648);
}

TEST(CudaSurveyText, TableMarksTheSelectedDevice) {
  // Sizes are bytes written as MiB * 1048576. The LL suffix matters because 12288 * 1048576 =
  // 12884901888 does not fit in 32 bits. Device 2 has no memory figures and must still get a row.
  const std::vector<CudaDeviceInfo> devices = {
      {0, "NVIDIA GeForce RTX 3060", 1000 * 1048576LL, 12288 * 1048576LL},
      {1, "NVIDIA RTX A6000 with a very long product name", 40000 * 1048576LL, 49140 * 1048576LL},
      {2, "device 2 (name unavailable)", std::nullopt, std::nullopt}};
  const std::string text = format_cuda_device_survey(devices, 1);
  EXPECT_EQ(text.front(), '\n');
  EXPECT_NE(text.find("CUDA DEVICE SURVEY  —  3 CUDA-capable device(s) found"), std::string::npos);
  // The long name has to appear whole, since a shortened one could not tell similar cards apart.
  // MiB figures carry thousands separators, so 49140 is printed as 49,140.
  EXPECT_NE(text.find("║ 1  ║ NVIDIA RTX A6000 with a very long product name   ║ 49,140 MiB"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("40,000 MiB     ║ ✓  SELECTED"), std::string::npos) << text;
  EXPECT_NE(text.find("unavailable"), std::string::npos);
  // The summary under the table is matched with its line breaks and its trailing blank line, so
  // changes to its spacing fail here too.
  EXPECT_NE(text.find("  Selected : device_id=1\n  Name     : NVIDIA RTX A6000 with a very long product "
                      "name\n  VRAM     : 49,140 MiB total\n  Reason   : most free VRAM (40,000 MiB "
                      "free) of 3 CUDA device(s)\n\n"),
            std::string::npos)
      << text;
  for (const char* box : {"╔", "╗", "╚", "╝", "╦", "╬", "╩", "╠", "╣"}) {
    EXPECT_NE(text.find(box), std::string::npos) << box;
  }
  // With a single device there was nothing to compare, so the reason changes from most free memory
  // to the only device.
  EXPECT_NE(format_cuda_device_survey({devices[0]}, 0).find("Reason   : only CUDA device available"),
            std::string::npos);
}

// ---- engine cache --------------------------------------------------------------------------------

TEST(TrtEngineCache, StaleManifestDeletesEnginesOnly) {
  const auto dir = fresh_dir("engines");
  fs::create_directories(dir / "sub");
  // One file for each outcome: the two cache extensions, an unrelated file, and an engine one
  // level down that shows whether deletion descends into sub-folders.
  for (const char* name : {"a.engine", "b.timing", "keep.onnx", "sub/c.engine"}) std::ofstream(dir / name) << "x";

  // No manifest: nothing deleted, manifest written.
  validate_engine_cache(dir, "10.3.0", "1.29.0");
  EXPECT_TRUE(fs::exists(dir / "a.engine"));
  // Compared byte for byte: two-space indent, TensorRT version first and no newline at the end.
  EXPECT_EQ(read_file(dir / "cache_manifest.json"),
            "{\n  \"trt_version\": \"10.3.0\",\n  \"ort_version\": \"1.29.0\"\n}");
  // Same versions: kept.
  validate_engine_cache(dir, "10.3.0", "1.29.0");
  EXPECT_TRUE(fs::exists(dir / "b.timing"));
  // An older ONNX Runtime: engines and timing caches go, other files and sub-folders stay.
  validate_engine_cache(dir, "10.3.0", "1.30.0");
  EXPECT_FALSE(fs::exists(dir / "a.engine"));
  EXPECT_FALSE(fs::exists(dir / "b.timing"));
  EXPECT_TRUE(fs::exists(dir / "keep.onnx"));
  EXPECT_TRUE(fs::exists(dir / "sub/c.engine"));
  // The manifest must now hold the new version; if the old one stayed, the next start would find a
  // mismatch again and delete freshly built engines.
  EXPECT_NE(read_file(dir / "cache_manifest.json").find("\"ort_version\": \"1.30.0\""), std::string::npos);
  // An unreadable manifest counts as a mismatch.
  std::ofstream(dir / "d.engine") << "x";
  // Both versions passed below equal those of the last call, so the damaged manifest is the one
  // possible reason for d.engine to go.
  std::ofstream(dir / "cache_manifest.json") << "{not json";
  validate_engine_cache(dir, "10.3.0", "1.30.0");
  EXPECT_FALSE(fs::exists(dir / "d.engine"));
  // Holds on a machine without a loadable TensorRT library; where one is installed, this
  // expectation fails.
  EXPECT_EQ(tensorrt_version(), "unavailable");
}

// ---- sessions on the CPU provider -----------------------------------------------------------------

class CpuOnnxSession : public ::testing::Test {
 protected:
  // Generates the models once, because every generation starts a Python process. Both take inputs
  // of height 32 and width 24; peaks.onnx accepts varying batch sizes, fixed.onnx a batch of 1.
  static void SetUpTestSuite() {
    dir_ = fresh_dir("session");
    // Keypoint 0 peaks at x bin 10 / y bin 20, keypoint 1 is flat, keypoint 2 at the last bins.
    make_test_model(dir_ / "peaks.onnx", "simcc_peaks", 32, 24, 3, "'10,20;-;47,63'");
    make_test_model(dir_ / "fixed.onnx", "simcc_peaks", 32, 24, 3, "'1,1' --fixed-batch");
  }
  // Describes a generated model by its local path, so nothing is downloaded. The input size is
  // height first and must match the 32 and 24 given to the generator, because the warm-up input is
  // shaped from it.
  static OnnxModelSpec model_entry(const std::string& name, const std::string& file) {
    OnnxModelSpec model_entry;
    model_entry.name = name;
    model_entry.source.local_path = (dir_ / file).string();
    model_entry.input_size = {32, 24};
    return model_entry;
  }
  static inline fs::path dir_;
};

TEST_F(CpuOnnxSession, RunsSingleAndBatchedInferences) {
  OnnxSessionConfig config(2);
  config.models = {model_entry("peaks", "peaks.onnx")};
  auto session = OnnxSession::create(config);
  EXPECT_EQ(session->execution_provider(), ExecutionProviderName::cpu);
  EXPECT_EQ(session->device_id(), 0);
  EXPECT_EQ(session->get_session("peaks").input_names, std::vector<std::string>{"input"});

  // A blank image is enough: the expected peaks are fixed when the model is generated and do not
  // come from the pixels.
  std::vector<float> image(3 * 32 * 24, 0.0f);
  const std::vector<std::int64_t> shape = {1, 3, 32, 24};
  const OnnxInput input{"input", shape, image};
  auto outputs = session->run("peaks", std::span(&input, 1));
  ASSERT_EQ(outputs.size(), 2u);
  // Axes are batch, keypoint, bin. The x output has 48 bins for a width of 24 and the y output 64
  // for a height of 32, two bins per pixel. Index 10 is therefore bin 10 of keypoint 0.
  EXPECT_EQ(outputs[0].shape, (std::vector<std::int64_t>{1, 3, 48}));
  EXPECT_EQ(outputs[0].values[10], 30.0f);
  // Naming the outputs fixes their order as well, so y now comes first and its keypoint 0 peaks at
  // index 20.
  const std::vector<std::string> reversed = {"simcc_y", "simcc_x"};
  outputs = session->run("peaks", std::span(&input, 1), &reversed);
  EXPECT_EQ(outputs[0].shape, (std::vector<std::int64_t>{1, 3, 64}));
  EXPECT_EQ(outputs[0].values[20], 30.0f);

  // Three cameras on a session of batch size 2: a warning, then one result per camera.
  OrderedMap<Tensor> tensors;
  // The camera ids are out of alphabetical order on purpose: the results must follow insertion
  // order, so cam_b has to come back first.
  for (const char* camera : {"cam_b", "cam_a", "cam_c"}) tensors.append_new(camera, Tensor{{3, 32, 24}, image});
  const auto per_camera = session->run_batched("peaks", tensors);
  ASSERT_EQ(per_camera.size(), 3u);
  EXPECT_EQ(per_camera.begin()->first, "cam_b");
  for (const auto& [camera, slices] : per_camera) {
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].shape, (std::vector<std::int64_t>{1, 3, 48}));
    EXPECT_EQ(slices[1].shape, (std::vector<std::int64_t>{1, 3, 64}));
    // Keypoint 2 peaks in the last bin, so these are the final elements: 2 * 48 + 47 = 143 of 144
    // values and 2 * 64 + 63 = 191 of 192. A slice cut at a wrong offset or length between cameras
    // would miss them.
    EXPECT_EQ(slices[0].values[2 * 48 + 47], 30.0f) << camera;
    EXPECT_EQ(slices[1].values[2 * 64 + 63], 30.0f) << camera;
  }
  // Half the height of the others, so the four images cannot be stacked into one batch. This is
  // reported as a caller's mistake and not as an inference failure.
  tensors.append_new("odd", Tensor{{3, 16, 24}, std::vector<float>(3 * 16 * 24)});
  EXPECT_THROW(session->run_batched("peaks", tensors), ValueError);

  // A wrong input shape is an inference failure carrying ONNX Runtime's text.
  const std::vector<std::int64_t> bad_shape = {1, 3, 16, 48};
  const OnnxInput bad{"input", bad_shape, image};
  const auto text = error_text<InferencePipelineError>([&] { session->run("peaks", std::span(&bad, 1)); });
  // rfind with position 0 tests for a prefix. The rest of the message is ONNX Runtime's own
  // wording, which may differ between its releases, so it is left open.
  EXPECT_EQ(text.rfind("ONNX Runtime error running model 'peaks' (provider='cpu'): ", 0), 0u) << text;

  EXPECT_EQ(error_text<LookupError>([&] { session->get_session("yolox"); }),
            "No ONNX model named 'yolox' is loaded in this session. Available models: ['peaks']. Add "
            "an OnnxModelSpec with name='yolox' to OnnxSessionConfig.models.");
  session->close();
  // Closing drops the models, so a later run fails like a lookup of an unknown name, with an empty
  // list of alternatives.
  EXPECT_NE(error_text<LookupError>([&] { session->run("peaks", std::span(&input, 1)); })
                .find("Available models: []."),
            std::string::npos);
}

TEST_F(CpuOnnxSession, LaterModelOfTheSameNameReplacesTheEarlier) {
  OnnxSessionConfig config(1);
  // The two entries named m differ in whether they accept a batch of 2, so the run below shows
  // which one was kept.
  config.models = {model_entry("m", "fixed.onnx"), model_entry("other", "peaks.onnx"), model_entry("m", "peaks.onnx")};
  auto session = OnnxSession::create(config);
  std::vector<float> image(2 * 3 * 32 * 24, 0.0f);
  const std::vector<std::int64_t> shape = {2, 3, 32, 24};
  const OnnxInput input{"input", shape, image};
  // The session was configured for batch size 1, so this also shows that run does not hold callers
  // to that size.
  EXPECT_EQ(session->run("m", std::span(&input, 1))[0].shape[0], 2);  // the dynamic-batch model
}

TEST_F(CpuOnnxSession, CreationFailures) {
  // The configuration's constructor rejects the value itself, so a bad batch size fails before any
  // session is attempted.
  EXPECT_EQ(error_text<ValueError>([] { OnnxSessionConfig config(0); }), "batch_size must be >= 1, got 0");

  // A model whose batch is fixed at 1 is refused during warm-up at batch size 4.
  OnnxSessionConfig fixed(4);
  // Loading this file succeeds; the mismatch appears when the warm-up feeds it a (4, 3, 32, 24)
  // input. Creation thus reports a batch size the model cannot take, which would otherwise surface
  // at the first real frame.
  fixed.models = {model_entry("rtm", "fixed.onnx")};
  auto text = error_text<SessionCreationError>([&] { OnnxSession::create(fixed); });
  EXPECT_EQ(text.rfind("Warmup inference failed for model 'rtm' (provider='cpu', batch_size=4, input "
                       "shape=(4, 3, 32, 24)): ",
                       0),
            0u)
      << text;

  // A file that is no model.
  std::ofstream(dir_ / "broken.onnx") << "not a model";
  OnnxSessionConfig broken(1);
  broken.models = {model_entry("bad", "broken.onnx")};
  text = error_text<SessionCreationError>([&] { OnnxSession::create(broken); });
  EXPECT_EQ(text.rfind("Failed to load model 'bad' with provider='cpu': ", 0), 0u) << text;

  // A provider this build lacks: refused before anything is fetched (the address is unreachable).
  OnnxSessionConfig cuda(1);
  cuda.execution_provider = ExecutionProviderName::cuda;
  OnnxModelSpec remote = model_entry("remote", "peaks.onnx");
  // Clears the local path that model_entry filled in, which leaves the address as the sole source.
  // Had the fetch come before the provider check, the error would be a different one.
  remote.source = ModelSource{};
  remote.source.url = "http://127.0.0.1:9/never.onnx";
  cuda.models = {remote};
  text = error_text<SessionCreationError>([&] { OnnxSession::create(cuda); });
  EXPECT_EQ(text.rfind("Requested execution_provider='cuda' is not available", 0), 0u) << text;

  // A preparation step's failure keeps its own kind.
  OnnxSessionConfig prepared(1);
  prepared.models = {model_entry("p", "peaks.onnx")};
  // Were this wrapped in a SessionCreationError, callers could no longer tell a file problem in
  // the preparation step from a model that fails to load.
  prepared.models[0].prepare = [](const fs::path&) -> fs::path { throw OSError("prepare failed"); };
  EXPECT_EQ(error_text<OSError>([&] { OnnxSession::create(prepared); }), "prepare failed");
}

// inference_failure turns a caught exception into the one to raise and returns it as an
// exception_ptr, so the helpers below rethrow it to look at its type and text.
TEST(OnnxInferenceFailure, OutOfMemoryKindsAndTexts) {
  auto raised = [](std::exception_ptr cause) {
    return inference_failure("rtmpose", ExecutionProviderName::cuda, 1, std::move(cause));
  };
  auto text_of = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  auto is_vram = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const VRAMExhaustionError&) {
      return true;
    } catch (...) {
      return false;
    }
  };
  // std::bad_alloc counts as exhausted memory by its type alone. Its own text says nothing useful,
  // so the message ends without a colon and detail.
  auto error = raised(std::make_exception_ptr(std::bad_alloc()));
  EXPECT_TRUE(is_vram(error));
  EXPECT_EQ(text_of(error), "Out of GPU memory running model 'rtmpose' (provider='cuda', device=1)");

  struct Case {
    std::string text;
    bool vram;
  };
  // Matching ignores case, as the mixed capitals show. "bloom" contains the letters oom and must
  // not count, and neither does the arena's "Available memory" text, although it speaks of memory.
  for (const auto& c : std::vector<Case>{
           {"CUDA failure 2: Out Of MEMORY", true},
           {"cudaMalloc returned 2", true},
           {"BFCArena: ALLOC FAILED for 1048576 bytes", true},
           {"[E] allocation OOM in stream", true},
           {"BFCArena: Available memory of 0 is smaller than requested bytes of 8", false},
           {"bloom filter", false},
       }) {
    error = raised(std::make_exception_ptr(Ort::Exception(std::string(c.text), ORT_RUNTIME_EXCEPTION)));
    EXPECT_EQ(is_vram(error), c.vram) << c.text;
    // The out-of-memory text names the device as well, while the general one names just the
    // provider; both keep the runtime's text after the colon.
    const std::string expected =
        c.vram ? "Out of GPU memory running model 'rtmpose' (provider='cuda', device=1): " + c.text
               : "ONNX Runtime error running model 'rtmpose' (provider='cuda'): " + c.text;
    EXPECT_EQ(text_of(error), expected);
  }
  try {
    // An error that does not come from ONNX Runtime still becomes an InferencePipelineError, and
    // the original stays reachable through cause().
    std::rethrow_exception(raised(std::make_exception_ptr(RuntimeError("x"))));
  } catch (const InferencePipelineError& e) {
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST(NvidiaLibraryFolders, SortedBinFoldersOrAClearError) {
  const auto root = fresh_dir("nvidia") / "nvidia";
  // A folder without a bin inside does not count, so the package exists here and the search still
  // has to fail with a clear message.
  fs::create_directories(root / "docs");
  EXPECT_EQ(error_text<RuntimeError>([&] { nvidia_bin_folders(root); }),
            "Found `nvidia` package at " + root.string() + " but no `nvidia/*/bin` subdirectories inside it.");
  // Created in reverse alphabetical order; as directory iteration has no guaranteed order, the
  // expected cublas before cudnn depends on the function sorting.
  fs::create_directories(root / "cudnn" / "bin");
  fs::create_directories(root / "cublas" / "bin");
  EXPECT_EQ(nvidia_bin_folders(root), (std::vector<fs::path>{root / "cublas/bin", root / "cudnn/bin"}));
}

}  // namespace
}  // namespace quiltra::tracking
