/*
 * Loads a tracker's ONNX models into ONNX Runtime sessions and runs single or batched inference on
 * them. create fixes the provider, then the CUDA libraries, then the device plan, because each
 * step rests on the one before; it then builds one session per model through
 * build_tuned_ort_session and warms them up before handing the object out. Later calls go through
 * run, which looks the model up, calls run_raw on borrowed input memory and copies the results
 * into Tensor objects. run_batched stacks one image per camera in front of run and cuts the
 * outputs apart again. Load and warm-up errors are wrapped as SessionCreationError, errors during
 * run are translated by inference_failure.
 */
#include "tracking/sessions/onnx_session.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <new>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "tracking/sessions/cuda_devices.h"
#include "tracking/sessions/onnx_model_file.h"
#include "tracking/sessions/onnx_providers.h"
#include "tracking/sessions/trt_engine_cache.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quiltra::tracking {

namespace fs = std::filesystem;

namespace {

auto& onnx_session_logger = runtime::get_logger("tracking.sessions.onnx_session");

// TensorRT counts as CUDA because a trt session also appends the CUDA provider, so it needs the
// same libraries, device choice and arena ceiling.
bool uses_cuda(ExecutionProviderName provider) {
  return provider == ExecutionProviderName::cuda || provider == ExecutionProviderName::trt;
}

// The steady clock keeps elapsed times right when the system time is changed during a long build.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the given order, unlike sorted_quoted_list, since for providers the order is the priority.
// An empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back(fmt::format("'{}'", name));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Writes shapes as Python tuples: one axis of 5 gives "(5,)", three axes give "(3, 480, 640)" and
// no axes give "()".
std::string shape_text(std::span<const std::int64_t> shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

// Makes ONNX Runtime's CUDA and cuDNN dependencies resolvable before a CUDA session is built.
void preload_cuda_libraries() {
  // RTLD_GLOBAL exposes the symbols to libraries loaded later, and the handles are deliberately
  // left open so the libraries stay in the process. A failed load is just a debug message; if the
  // library really is needed, the session build reports it.
  for (const char* name : {"libcudart.so.12", "libcublasLt.so.12", "libcublas.so.12",
                           "libcufft.so.11", "libcurand.so.10", "libcudnn.so.9"}) {
    if (::dlopen(name, RTLD_NOW | RTLD_GLOBAL) == nullptr)
      onnx_session_logger.debug("Could not preload {}", name);
  }
}

#if defined(_WIN32)
// The NVIDIA redistributable libraries installed beside the program.
void setup_nvidia_library_folders() {
  // The folder is looked up beside the executable, not in the working directory: a program at
  // C:\app\run.exe uses C:\app\nvidia.
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  const fs::path root = fs::path(std::wstring(buffer, length)).parent_path() / "nvidia";
  if (!fs::is_directory(root)) {
    throw RuntimeError(fmt::format(
        "NVIDIA library folder not found (looked for {}). The CUDA or TensorRT variant of the "
        "installation is needed for the cuda and trt providers.",
        root.string()));
  }
  // Throws when no bin folder exists below the root, so the search paths are not touched in that
  // case.
  const auto folders = nvidia_bin_folders(root);
  std::string path;
  // The folders go in front of the existing PATH, so their DLLs are found before others of the
  // same name that PATH would supply.
  for (const auto& folder : folders) path += folder.string() + ";";
  // getenv returns null when PATH is unset, and appending a null pointer to a string is undefined,
  // hence the test on the next line.
  const char* previous = std::getenv("PATH");
  path += previous != nullptr ? previous : "";
  ::_putenv_s("PATH", path.c_str());
  // PATH and AddDllDirectory serve different search modes of the Windows loader: a load that uses
  // the user directories does not consult PATH, and an ordinary one does not consult these.
  for (const auto& folder : folders) ::AddDllDirectory(folder.wstring().c_str());
  // Preloading cuDNN is optional: without this folder the function returns normally, and a DLL
  // that fails to load is logged and skipped.
  const fs::path cudnn = root / "cudnn" / "bin";
  if (!fs::is_directory(cudnn)) return;
  std::vector<fs::path> dlls;
  for (const auto& entry : fs::directory_iterator(cudnn)) {
    if (entry.path().extension() == ".dll") dlls.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the load order the same on each run.
  std::sort(dlls.begin(), dlls.end());
  for (const auto& dll : dlls) {
    if (::LoadLibraryW(dll.wstring().c_str()) == nullptr) {
      onnx_session_logger.debug("Could not preload cuDNN DLL: {}", dll.string());
    }
  }
}
#endif

// Copies one output into a dense 32-bit real array (other numeric element types are converted).
Tensor to_tensor(const Ort::Value& value) {
  // The values are copied out because the Ort::Value owns its buffer and frees it when run's local
  // result list is destroyed.
  const auto info = value.GetTensorTypeAndShapeInfo();
  Tensor tensor;
  tensor.shape = info.GetShape();
  // A scalar has an empty shape but an element count of 1, so its one value is still copied.
  const std::size_t count = info.GetElementCount();
  tensor.values.resize(count);
  // The copy converts element by element to float, which is exact for integers up to 16777216; an
  // int64 output of 16777217 becomes 16777216. Booleans become 0 or 1.
  auto convert = [&](auto* data) { std::copy(data, data + count, tensor.values.begin()); };
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      convert(value.GetTensorData<float>());
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      convert(value.GetTensorData<double>());
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      convert(value.GetTensorData<std::int64_t>());
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      convert(value.GetTensorData<std::int32_t>());
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      convert(value.GetTensorData<std::uint8_t>());
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      convert(value.GetTensorData<bool>());
      break;
    // Half-precision and string outputs, among others, end here. Within run this TypeError is
    // caught and becomes an InferencePipelineError.
    default:
      throw TypeError(fmt::format("Unsupported ONNX output element type {}",
                                  static_cast<int>(info.GetElementType())));
  }
  return tensor;
}

// Reads the names in the model's own order, which is the order run returns outputs in when the
// caller names none.
std::vector<std::string> names_of(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < count; ++i) {
    // ONNX Runtime hands each name out in an owning pointer that lives until the end of this
    // statement; emplace_back copies the text before it is freed.
    names.emplace_back(inputs ? session.GetInputNameAllocated(i, allocator).get()
                              : session.GetOutputNameAllocated(i, allocator).get());
  }
  return names;
}

// Runs `model` on float inputs; ONNX Runtime's own exceptions pass through.
std::vector<Ort::Value> run_raw(LoadedOnnxModel& model, std::span<const OnnxInput> inputs,
                                const std::vector<std::string>& output_names) {
  // Tensors created with this memory description wrap the caller's floats without copying them, so
  // the input values must stay alive and unchanged until Run returns.
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<std::string> input_names;  // keeps the texts alive for the C array
  std::vector<const char*> input_ptrs;
  values.reserve(inputs.size());
  input_names.reserve(inputs.size());
  for (const auto& input : inputs) {
    // ONNX Runtime does not write to inputs; the cast only fits its signature.
    values.push_back(Ort::Value::CreateTensor<float>(
        memory, const_cast<float*>(input.values.data()), input.values.size(), input.shape.data(),
        input.shape.size()));
    // OnnxInput holds a string_view, which need not end in a zero byte, while Run expects C
    // strings; the copy supplies the terminator.
    input_names.emplace_back(input.name);
  }
  // Pointers are taken once input_names is complete, because relocating a short string would leave
  // an earlier c_str() dangling.
  for (const auto& name : input_names) input_ptrs.push_back(name.c_str());
  std::vector<const char*> output_ptrs;
  for (const auto& name : output_names) output_ptrs.push_back(name.c_str());
  return model.session.Run(Ort::RunOptions{nullptr}, input_ptrs.data(), values.data(),
                           values.size(), output_ptrs.data(), output_ptrs.size());
}

// The build of the model at `path` failed on the file itself (worth fetching it again): ONNX
// Runtime says so, or the file holds no model at all.
bool is_model_file_failure(const Ort::Exception& error, const fs::path& path) {
  // The three error codes settle the matter without touching the disk. For other codes the file is
  // inspected, so a provider that fails on an intact model returns false and is reported as a
  // plain load failure.
  const auto code = error.GetOrtErrorCode();
  return code == ORT_INVALID_PROTOBUF || code == ORT_NO_MODEL || code == ORT_INVALID_GRAPH ||
         model_file_defect(path).has_value();
}

}  // namespace

// ---- configuration -----------------------------------------------------------------------------

OnnxSessionConfig::OnnxSessionConfig(int batch_size) : batch_size(batch_size) { validate(); }

// Called by the constructor and again by create, since batch_size is a public field that can
// change in between.
void OnnxSessionConfig::validate() const {
  if (batch_size < 1) throw ValueError(fmt::format("batch_size must be >= 1, got {}", batch_size));
}

std::string short_type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the pointer must release it with free and not
  // delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // If demangling fails, the raw type name is used, so a message always has some text.
  // "quiltra::tracking::OnnxSession" is cut after its last "::" to "OnnxSession".
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The result shares ownership with the argument. A null session also fails the cast and is
// reported as "NoneType".
std::shared_ptr<OnnxSession> require_onnx_session(const std::shared_ptr<Session>& session) {
  auto onnx = std::dynamic_pointer_cast<OnnxSession>(session);
  if (!onnx) {
    // typeid on the dereferenced pointer names the object's actual class, not the static type
    // Session.
    throw TypeError("Expected OnnxSession, got " +
                    (session ? short_type_name(typeid(*session)) : "NoneType"));
  }
  return onnx;
}

// Built on first use, which C++ makes thread-safe, and shared by the sessions built here. The
// environment must outlive them, so it is static and not owned by an OnnxSession.
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quiltra");
  return env;
}

// ---- device and providers ----------------------------------------------------------------------

DevicePlan plan_device(const OnnxSessionConfig& config, ExecutionProviderName provider,
                       const std::optional<std::vector<std::string>>& cuda_libraries) {
  // Starts from the defaults, device 0 and a 2 GiB arena, which remain wherever nothing better is
  // known.
  DevicePlan plan;
  std::optional<std::int64_t> total;
  // With no device requested, one query yields both the chosen card and its memory size.
  if (!config.device_id && uses_cuda(provider)) {
    const auto best = select_best_cuda_device(cuda_libraries);
    plan.device_id = best.device_id;
    total = best.total_bytes;
  } else {
    plan.device_id = config.device_id.value_or(0);
    // With the device fixed by the caller, its size is looked up just when it is needed, that is,
    // when no explicit ceiling would override it.
    if (!config.gpu_mem_limit && uses_cuda(provider)) {
      total = cuda_device_total_bytes(plan.device_id, cuda_libraries);
    }
  }
  // An explicit ceiling wins and is taken unchanged. Otherwise a card of 8589934592 bytes gets 85
  // percent, 7301444403 bytes after truncation, leaving the rest for memory outside the arena. An
  // unknown or zero size keeps the 2 GiB default.
  if (config.gpu_mem_limit) {
    plan.gpu_mem_limit = *config.gpu_mem_limit;
  } else if (uses_cuda(provider) && total && *total > 0) {
    plan.gpu_mem_limit =
        static_cast<std::int64_t>(static_cast<double>(*total) * ARENA_VRAM_FRACTION);
  }
  return plan;
}

// ONNX Runtime takes provider options as text, numbers included. kSameAsRequested grows the arena
// by the size asked for instead of by powers of two, which keeps it closer to actual use under
// gpu_mem_limit.
std::unordered_map<std::string, std::string> cuda_provider_options(std::int64_t gpu_mem_limit,
                                                                   int device_id) {
  return {{"device_id", std::to_string(device_id)},
          {"cudnn_conv_algo_search", "EXHAUSTIVE"},
          {"arena_extend_strategy", "kSameAsRequested"},
          {"do_copy_in_default_stream", "1"},
          {"gpu_mem_limit", std::to_string(gpu_mem_limit)}};
}

// Engines and timing data share one folder. The arena ceiling is not among these options; in a trt
// session it is applied through the CUDA provider appended after TensorRT.
std::unordered_map<std::string, std::string> tensorrt_provider_options(
    bool fp16, int device_id, const fs::path& engine_cache) {
  return {{"device_id", std::to_string(device_id)},
          {"trt_fp16_enable", fp16 ? "1" : "0"},
          {"trt_engine_cache_enable", "1"},
          {"trt_engine_cache_path", engine_cache.string()},
          {"trt_timing_cache_enable", "1"},
          {"trt_timing_cache_path", engine_cache.string()},
          {"trt_max_workspace_size", std::to_string(TRT_MAX_WORKSPACE_BYTES)}};
}

// Must stay in step with the providers appended in build_tuned_ort_session, which logs this list
// as the active one. For trt it holds the TensorRT, CUDA and CPU names in that order; for cpu just
// the CPU name.
std::vector<std::string> provider_list(ExecutionProviderName provider) {
  std::vector<std::string> list;
  switch (provider) {
    case ExecutionProviderName::trt:
      list.emplace_back(ort_provider_name(ExecutionProviderName::trt));
      [[fallthrough]];
    case ExecutionProviderName::cuda:
      list.emplace_back(ort_provider_name(ExecutionProviderName::cuda));
      break;
    case ExecutionProviderName::coreml:
    case ExecutionProviderName::directml:
      list.emplace_back(ort_provider_name(provider));
      break;
    case ExecutionProviderName::cpu:
      break;
  }
  // The CPU provider closes each list, as ONNX Runtime adds it by itself for operators the others
  // do not take.
  list.emplace_back(ort_provider_name(ExecutionProviderName::cpu));
  return list;
}

std::vector<fs::path> nvidia_bin_folders(const fs::path& nvidia_root) {
  std::vector<fs::path> folders;
  std::error_code error;
  // With the error code, a root that cannot be opened yields an empty iteration instead of a
  // filesystem exception, and so ends in the RuntimeError below.
  for (const auto& entry : fs::directory_iterator(nvidia_root, error)) {
    if (entry.is_directory() && fs::is_directory(entry.path() / "bin")) {
      folders.push_back(entry.path() / "bin");
    }
  }
  if (folders.empty()) {
    throw RuntimeError(
        fmt::format("Found `nvidia` package at {} but no `nvidia/*/bin` subdirectories inside it.",
                    nvidia_root.string()));
  }
  // The sorted order carries over to PATH, so which folder is searched first does not depend on
  // the file system.
  std::sort(folders.begin(), folders.end());
  return folders;
}

LoadedOnnxModel build_tuned_ort_session(
    const fs::path& onnx_path, ExecutionProviderName provider, bool fp16,
    std::string_view log_label, std::int64_t gpu_mem_limit, int device_id,
    const std::optional<OrderedMap<std::string>>& coreml_options) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);

  const fs::path engine_cache = default_engine_cache_dir();
  // The folder must exist before the cache is validated, and both must happen before the session
  // is built, because TensorRT reads and writes engines there during the build.
  if (provider == ExecutionProviderName::trt) {
    fs::create_directories(engine_cache);
    validate_engine_cache(engine_cache);
  }
  // Shared by the trt and cuda cases, so both configure CUDA with the same device and ceiling.
  auto append_cuda = [&] {
    Ort::CUDAProviderOptions cuda;
    cuda.Update(cuda_provider_options(gpu_mem_limit, device_id));
    options.AppendExecutionProvider_CUDA_V2(*cuda);
  };
  // ONNX Runtime gives graph nodes to providers in the order they are appended: TensorRT must come
  // before CUDA, which then takes the nodes TensorRT leaves.
  switch (provider) {
    case ExecutionProviderName::trt: {
      Ort::TensorRTProviderOptions trt;
      trt.Update(tensorrt_provider_options(fp16, device_id, engine_cache));
      options.AppendExecutionProvider_TensorRT_V2(*trt);
      append_cuda();
      break;
    }
    case ExecutionProviderName::cuda:
      append_cuda();
      break;
    case ExecutionProviderName::coreml: {
      std::unordered_map<std::string, std::string> settings;
      if (coreml_options) {
        for (const auto& [key, value] : *coreml_options) settings[key] = value;
      }
      options.AppendExecutionProvider("CoreML", settings);
      break;
    }
    case ExecutionProviderName::directml:
      onnx_session_logger.warning(
          "DirectML support is experimental and has not been tested on real hardware. Proceeding, "
          "but results may vary.");
      options.AppendExecutionProvider("DML", {});
      break;
    // Nothing to append, since the CPU provider is built in.
    case ExecutionProviderName::cpu:
      break;
  }
  const auto providers = provider_list(provider);
  onnx_session_logger.info(
      "Building ORT session: label='{}'  provider='{}'  device_id={}  providers={}", log_label,
      to_string(provider), device_id, quoted_list(providers));
  if (provider == ExecutionProviderName::trt) {
    onnx_session_logger.info(
        "  [{}] TRT session on device_id={} (engine cache: {}) -- first-run compilation can take "
        "1-5 "
        "minutes; subsequent runs load from cache instantly.",
        log_label, device_id, engine_cache.string());
  }
  const auto start = std::chrono::steady_clock::now();
  // The expensive step: the model is read and optimized and the providers prepare their parts of
  // the graph. A bad file or a provider failure surfaces here as Ort::Exception.
  Ort::Session session(ort_env(), onnx_path.c_str(), options);
  const double elapsed = seconds_since(start);
  // The C++ interface does not report the session's active providers; every provider appended
  // above was accepted (a refused one throws), so the list is the one the session runs on.
  onnx_session_logger.info("  [{}] session ready in {:.1f}s  device_id={}  active providers: {}",
                           log_label, elapsed, device_id, fmt::join(providers, ", "));
  // The duration merely stands in for "an engine was compiled": a 45 s build logs this line, a 3 s
  // build does not. Nothing else depends on it.
  if (provider == ExecutionProviderName::trt && elapsed > 30.0) {
    onnx_session_logger.info(
        "  [{}] TRT engine compiled and cached to {} -- next run will load in seconds.", log_label,
        engine_cache.string());
  }
  // The names must be read before the return statement, which moves the session away first.
  auto input_names = names_of(session, true);
  auto output_names = names_of(session, false);
  return LoadedOnnxModel{std::move(session), std::move(input_names), std::move(output_names)};
}

// Returns the new exception instead of throwing it, so the caller decides when to raise it. The
// cause is rethrown here because that is the way to find out its type.
std::exception_ptr inference_failure(std::string_view model_name, ExecutionProviderName provider,
                                     int device_id, std::exception_ptr cause) {
  std::string text;
  try {
    std::rethrow_exception(cause);
  } catch (const std::bad_alloc&) {
    return std::make_exception_ptr(VRAMExhaustionError(
        fmt::format("Out of GPU memory running model '{}' (provider='{}', device={})", model_name,
                    to_string(provider), device_id),
        cause));
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
    text = "unknown error";
  }
  // The tokens are lower case, so the search runs on a lowered copy while the message keeps the
  // original text. The unsigned char parameter matters: tolower is undefined for negative values,
  // which bytes above 127 can be.
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading space in " oom" keeps words such as "room" from counting as memory exhaustion.
  for (const char* token : {"out of memory", "cudamalloc", "alloc failed", " oom"}) {
    if (lower.find(token) != std::string::npos) {
      return std::make_exception_ptr(VRAMExhaustionError(
          fmt::format("Out of GPU memory running model '{}' (provider='{}', device={}): {}",
                      model_name, to_string(provider), device_id, text),
          cause));
    }
  }
  return std::make_exception_ptr(InferencePipelineError(
      fmt::format("ONNX Runtime error running model '{}' (provider='{}'): {}", model_name,
                  to_string(provider), text),
      cause));
}

// ---- session -----------------------------------------------------------------------------------

OnnxSession::OnnxSession(OrderedMap<std::unique_ptr<LoadedOnnxModel>> models,
                         ExecutionProviderName provider, int device_id, int batch_size)
    : models_(std::move(models)),
      execution_provider_(provider),
      device_id_(device_id),
      batch_size_(batch_size) {}

std::shared_ptr<OnnxSession> OnnxSession::create(const OnnxSessionConfig& config) {
  config.validate();
  // Asked once, so the check of a requested provider and the automatic choice work on the same
  // list.
  const auto available = available_ort_providers();
  ExecutionProviderName provider;
  if (config.execution_provider) {
    require_provider(*config.execution_provider, available);
    provider = *config.execution_provider;
  } else {
    provider = auto_detect_provider(available, kIsMacos);
  }
  // Must run before the device plan and the session builds, which need the CUDA libraries to be
  // resolvable.
  if (uses_cuda(provider)) {
#if defined(_WIN32)
    setup_nvidia_library_folders();
#endif
    preload_cuda_libraries();
  }
  // One plan serves the whole session: each model is built with this device and this ceiling.
  const DevicePlan plan = plan_device(config, provider);

  OrderedMap<std::unique_ptr<LoadedOnnxModel>> models;
  for (const auto& model_entry : config.models) {
    std::unique_ptr<LoadedOnnxModel> model;
    // Sorts failures into two kinds: ModelFileFault carries an error that lies in the file, while
    // other load errors leave as SessionCreationError. On success it fills `model`, which is
    // captured by reference.
    const auto load = [&](const fs::path& fetched) {
      fs::path path;
      try {
        path = model_entry.prepare ? model_entry.prepare(fetched) : fetched;
      } catch (const InvalidModelFileError&) {
        throw ModelFileFault{std::current_exception()};
      }
      // Call this from inside a catch block, because std::current_exception is null elsewhere and
      // the cause would be lost.
      const auto failure = [&](const std::exception& error) {
        return SessionCreationError(
            fmt::format("Failed to load model '{}' with provider='{}': {}", model_entry.name,
                        to_string(provider), error.what()),
            std::current_exception());
      };
      // Ort::Exception derives from std::exception, so its handler has to come first for the file
      // check to happen.
      try {
        model = std::make_unique<LoadedOnnxModel>(build_tuned_ort_session(
            path, provider, config.fp16, model_entry.name, plan.gpu_mem_limit, plan.device_id,
            model_entry.coreml_options));
      } catch (const Ort::Exception& error) {
        if (is_model_file_failure(error, path))
          throw ModelFileFault{std::make_exception_ptr(failure(error))};
        throw failure(error);
      } catch (const std::exception& error) {
        throw failure(error);
      }
    };
    load_model_with_refetch(model_entry.source, load, std::nullopt, config.stop);
    // Two specs with the same name leave one entry: the later model replaces the earlier one.
    models.insert_or_assign(model_entry.name, std::move(model));
    onnx_session_logger.info("OnnxSession: loaded model '{}' (provider='{}', device={})",
                             model_entry.name, to_string(provider), plan.device_id);
  }
  auto session =
      std::make_shared<OnnxSession>(std::move(models), provider, plan.device_id, config.batch_size);
  // Runs before the session is returned, so when it throws, the half-made session and its models
  // are destroyed with the last pointer.
  session->warmup(config.models);
  return session;
}

void OnnxSession::warmup(const std::vector<OnnxModelSpec>& specs) {
  onnx_session_logger.info(
      "OnnxSession: warming up {} model(s) on provider='{}' at batch_size={} (first run may take "
      "5–30 s on CoreML/TRT) ...",
      specs.size(), to_string(execution_provider_), batch_size_);
  for (const auto& model_entry : specs) {
    // Looks models up by name as later calls do, so specs that share a name warm up the same model
    // again, each with its own input size.
    LoadedOnnxModel& model = get_session(model_entry.name);
    // Layout is batch, channels, height, width. A batch of 4 at 640 by 640 gives 4 * 3 * 640 * 640
    // = 4915200 zeros.
    const std::array<std::int64_t, 4> shape = {batch_size_, 3, model_entry.input_size[0],
                                               model_entry.input_size[1]};
    const std::vector<float> zeros(
        static_cast<std::size_t>(shape[0] * shape[1] * shape[2] * shape[3]));
    const auto start = std::chrono::steady_clock::now();
    try {
      if (model.input_names.empty()) throw RuntimeError("the model has no inputs");
      const OnnxInput input{model.input_names.front(), shape, zeros};
      // Uses run_raw and not run, so a failure is wrapped once, as SessionCreationError, and not
      // first as an inference error. The outputs are discarded.
      run_raw(model, std::span(&input, 1), model.output_names);
    } catch (const std::exception& error) {
      throw SessionCreationError(
          fmt::format("Warmup inference failed for model '{}' (provider='{}', batch_size={}, input "
                      "shape={}): {}",
                      model_entry.name, to_string(execution_provider_), batch_size_,
                      shape_text(shape), error.what()),
          std::current_exception());
    }
    onnx_session_logger.info("OnnxSession: warmup OK for '{}' ({:.1f} s)", model_entry.name,
                             seconds_since(start));
  }
}

// The reference stays valid until close destroys the models; after that each name fails with an
// empty list of available models.
LoadedOnnxModel& OnnxSession::get_session(std::string_view model_name) {
  if (auto found = models_.find(model_name); found != models_.end()) return *found->second;
  std::vector<std::string> loaded;
  for (const auto& [name, model] : models_) loaded.push_back(name);
  throw LookupError(fmt::format(
      "No ONNX model named '{}' is loaded in this session. Available models: {}. Add an "
      "OnnxModelSpec with name='{}' to OnnxSessionConfig.models.",
      model_name, quoted_list(loaded), model_name));
}

std::vector<Tensor> OnnxSession::run(std::string_view model_name, std::span<const OnnxInput> inputs,
                                     const std::vector<std::string>* output_names) {
  // Stands outside the try block so that an unknown name reaches the caller as LookupError and is
  // not turned into an inference error.
  LoadedOnnxModel& model = get_session(model_name);
  std::vector<Tensor> outputs;
  try {
    // The list behind output_names is used by reference during the call; null selects the outputs
    // recorded at load.
    auto values = run_raw(model, inputs, output_names ? *output_names : model.output_names);
    outputs.reserve(values.size());
    for (const auto& value : values) outputs.push_back(to_tensor(value));
  } catch (...) {
    std::rethrow_exception(
        inference_failure(model_name, execution_provider_, device_id_, std::current_exception()));
  }
  return outputs;
}

OrderedMap<std::vector<Tensor>> OnnxSession::run_batched(std::string_view model_name,
                                                         const OrderedMap<Tensor>& tensors) {
  if (tensors.empty()) throw ValueError("run_batched needs at least one tensor");
  // The first tensor sets the shape the others must match, because a batch needs equal images to
  // be stacked.
  const auto& shape = tensors.begin()->second.shape;
  if (shape.size() != 3 || shape[0] != 3) {
    throw ValueError(
        fmt::format("run_batched expects (3, H, W) tensors, got shape {}", shape_text(shape)));
  }
  for (const auto& [camera_id, tensor] : tensors) {
    if (tensor.shape != shape) {
      throw ValueError(fmt::format("run_batched tensors differ in shape: {} has {}, expected {}",
                                   camera_id, shape_text(tensor.shape), shape_text(shape)));
    }
  }
  const auto count = static_cast<int>(tensors.size());
  // A different camera count is not an error: the batch still runs at the actual count, though
  // warm-up prepared another size.
  if (count != batch_size_) {
    onnx_session_logger.warning(
        "run_batched called with {} cameras but OnnxSessionConfig.batch_size={}; consider "
        "recreating the session with batch_size={} for optimal performance",
        count, batch_size_, count);
  }
  const std::size_t per_image = static_cast<std::size_t>(shape[0] * shape[1] * shape[2]);
  // The buffer keeps its capacity between calls, so batches of a steady size allocate once. As it
  // is a member, two overlapping calls would overwrite each other's images.
  batch_buffer_.resize(per_image * tensors.size());
  std::size_t offset = 0;
  // Images are stacked in the map's iteration order; the split below walks the same map again,
  // which is how each result finds its camera.
  for (const auto& [camera_id, tensor] : tensors) {
    std::copy(tensor.values.begin(), tensor.values.end(), batch_buffer_.begin() + offset);
    offset += per_image;
  }
  const std::array<std::int64_t, 4> batch_shape = {count, shape[0], shape[1], shape[2]};
  const std::string input_name = get_session(model_name).input_names.at(0);
  // Holds views of input_name, batch_shape and batch_buffer_, so these must outlive the call to
  // run. This is also why the name is a local string.
  const OnnxInput input{input_name, batch_shape, batch_buffer_};
  const auto outputs = run(model_name, std::span(&input, 1));

  OrderedMap<std::vector<Tensor>> per_camera;
  per_camera.reserve(tensors.size());
  int position = 0;
  for (const auto& [camera_id, tensor] : tensors) {
    std::vector<Tensor> slices;
    slices.reserve(outputs.size());
    for (const auto& output : outputs) {
      Tensor slice;
      slice.shape = output.shape;
      // With two cameras, an output of shape (1, 5) gives its row to the first and shape (0, 5)
      // without values to the second. A scalar output gives each camera an empty slice.
      if (slice.shape.empty() || slice.shape[0] <= position) {
        // An output without a batch axis for this camera: the slice is empty, as numpy gives it.
        if (!slice.shape.empty()) slice.shape[0] = 0;
        slices.push_back(std::move(slice));
        continue;
      }
      slice.shape[0] = 1;
      // Elements per batch row: an output of shape (2, 17, 3) has 102 values, so size is 51 and
      // camera 1 takes values 51 to 101. Its slice keeps a leading axis of 1, giving (1, 17, 3).
      const std::size_t size = output.values.size() / static_cast<std::size_t>(output.shape[0]);
      const auto first = output.values.begin() + static_cast<std::ptrdiff_t>(size * position);
      slice.values.assign(first, first + static_cast<std::ptrdiff_t>(size));
      slices.push_back(std::move(slice));
    }
    per_camera.append_new(camera_id, std::move(slices));
    ++position;
  }
  return per_camera;
}

// The object itself survives, but later runs fail with LookupError. References obtained from
// get_session dangle from here on.
void OnnxSession::close() { models_.clear(); }

}  // namespace quiltra::tracking
