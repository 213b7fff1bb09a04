#pragma once
// The ONNX Runtime session of one tracker: every ONNX model its detectors need, loaded under one
// execution provider and device, each warmed up at the batch size it will run with. Creation either
// returns a fully loaded and warmed-up session or fails (SessionCreationError for provider, load and
// warm-up failures; download and preparation failures keep their own kinds). Inference failures
// become VRAMExhaustionError or InferencePipelineError. The session takes no lock: runs come from
// the one thread that drives the tracker.

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "tracking/data_primitives/ordered_map.h"
#include "tracking/sessions/execution_provider.h"
#include "tracking/sessions/model_cache.h"
#include "tracking/sessions/session.h"

namespace quiltra::tracking {

inline constexpr double ARENA_VRAM_FRACTION = 0.85;
inline constexpr std::int64_t FALLBACK_ARENA_BYTES = 2147483648;   // 2 GiB
inline constexpr std::int64_t TRT_MAX_WORKSPACE_BYTES = 2147483648;

// One model to load.
struct OnnxModelSpec {
  std::string name;  // the key detectors use
  ModelSource source;
  std::array<int, 2> input_size{};  // height, width in pixels; sizes the warm-up input
  // Turns the fetched file into the file that is loaded (e.g. a rewritten model); none = as fetched.
  std::function<std::filesystem::path(const std::filesystem::path&)> prepare;
  // CoreML provider settings for this model; none or empty = CoreML's own.
  std::optional<OrderedMap<std::string>> coreml_options;
};

class OnnxSessionConfig : public SessionConfig {
 public:
  // ValueError "batch_size must be >= 1, got {value}".
  explicit OnnxSessionConfig(int batch_size);
  std::string_view backend() const override { return "onnx"; }
  void validate() const;

  int batch_size;  // images per inference call (the number of cameras), also the warm-up batch
  std::vector<OnnxModelSpec> models;
  std::optional<ExecutionProviderName> execution_provider;  // absent: automatic choice
  std::optional<int> device_id;                             // absent: automatic choice
  bool fp16 = true;                                         // TensorRT half precision
  std::optional<std::int64_t> gpu_mem_limit;                // CUDA arena ceiling in bytes
  // Gives up a model download the session waits for (DownloadStopped) once requested.
  std::stop_token stop;
};

// A model's ONNX Runtime session with its input and output names, read once at load.
struct LoadedOnnxModel {
  Ort::Session session;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
};

// One named input array of 32-bit reals (not copied).
struct OnnxInput {
  std::string_view name;
  std::span<const std::int64_t> shape;
  std::span<const float> values;
};

// The device and CUDA arena ceiling a session uses.
struct DevicePlan {
  int device_id = 0;
  std::int64_t gpu_mem_limit = FALLBACK_ARENA_BYTES;
};

class OnnxSession : public BatchedInferenceSession {
 public:
  static std::shared_ptr<OnnxSession> create(const OnnxSessionConfig& config);
  ~OnnxSession() override = default;

  // LookupError "No ONNX model named '...' is loaded in this session. ..." for an unknown name.
  LoadedOnnxModel& get_session(std::string_view model_name);
  // The model's outputs, in its own output order or in the order of `output_names`.
  std::vector<Tensor> run(std::string_view model_name, std::span<const OnnxInput> inputs,
                          const std::vector<std::string>* output_names = nullptr);
  OrderedMap<std::vector<Tensor>> run_batched(std::string_view model_name,
                                              const OrderedMap<Tensor>& tensors) override;
  // Destroys every ONNX Runtime session now.
  void close() override;

  ExecutionProviderName execution_provider() const { return execution_provider_; }
  int device_id() const { return device_id_; }
  int batch_size() const { return batch_size_; }

  OnnxSession(OrderedMap<std::unique_ptr<LoadedOnnxModel>> models, ExecutionProviderName provider,
              int device_id, int batch_size);

 private:
  void warmup(const std::vector<OnnxModelSpec>& specs);

  OrderedMap<std::unique_ptr<LoadedOnnxModel>> models_;
  ExecutionProviderName execution_provider_;
  int device_id_;
  int batch_size_;
  std::vector<float> batch_buffer_;  // reused stacking buffer of run_batched
};

// `session` as an OnnxSession; TypeError "Expected OnnxSession, got {type name}" otherwise.
std::shared_ptr<OnnxSession> require_onnx_session(const std::shared_ptr<Session>& session);

// A class's own name without its namespaces ("CpuSession"), for messages.
std::string short_type_name(const std::type_info& type);

// The process's ONNX Runtime environment.
Ort::Env& ort_env();

// Device and arena ceiling for `provider` (creation steps 6 and 7); `cuda_libraries` replaces the
// CUDA runtime names tried (tests).
DevicePlan plan_device(const OnnxSessionConfig& config, ExecutionProviderName provider,
                       const std::optional<std::vector<std::string>>& cuda_libraries = std::nullopt);

std::unordered_map<std::string, std::string> cuda_provider_options(std::int64_t gpu_mem_limit,
                                                                   int device_id);
std::unordered_map<std::string, std::string> tensorrt_provider_options(
    bool fp16, int device_id, const std::filesystem::path& engine_cache);

// ONNX Runtime provider names, in priority order, of a session on `provider`.
std::vector<std::string> provider_list(ExecutionProviderName provider);

LoadedOnnxModel build_tuned_ort_session(const std::filesystem::path& onnx_path,
                                 ExecutionProviderName provider, bool fp16,
                                 std::string_view log_label, std::int64_t gpu_mem_limit,
                                 int device_id,
                                 const std::optional<OrderedMap<std::string>>& coreml_options);

// What `run` raises for a failure of ONNX Runtime (`cause`): VRAMExhaustionError for an
// out-of-memory kind (std::bad_alloc) or a text naming memory exhaustion, else
// InferencePipelineError; the cause is kept.
std::exception_ptr inference_failure(std::string_view model_name, ExecutionProviderName provider,
                                     int device_id, std::exception_ptr cause);

// Windows: every "nvidia/*/bin" folder below `nvidia_root`, sorted; RuntimeError when none.
std::vector<std::filesystem::path> nvidia_bin_folders(const std::filesystem::path& nvidia_root);

}  // namespace quiltra::tracking
