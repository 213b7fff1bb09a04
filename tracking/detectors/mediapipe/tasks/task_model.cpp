/*
 * Prepares one network of a bundle for repeated inference and chooses the device it runs on. The
 * constructor gets the shared session from the network cache, validates the shapes, allocates the
 * buffers and wraps them in ONNX Runtime tensors. A caller then fills input(), calls run() and
 * reads output(); each run overwrites the previous results in place. The tensors point into member
 * buffers, so those must not be resized after construction.
 */
#include "tracking/detectors/mediapipe/tasks/task_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "runtime/errors.h"
#include "tracking/sessions/cuda_devices.h"

namespace quiltra::tracking::mediapipe_tasks {

namespace {

// An empty shape gives 1, the element count of a scalar.
std::int64_t tensor_element_count(const std::vector<std::int64_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

// Shapes as stored, with an open batch dimension fixed to one image.
std::vector<std::int64_t> fixed_tensor_shape(std::vector<std::int64_t> shape,
                                             const std::string& what) {
  // An open batch such as [-1, 224, 224, 3] becomes [1, 224, 224, 3]; an open dimension elsewhere
  // fails the range check below.
  if (!shape.empty() && shape[0] < 1) shape[0] = 1;
  for (const auto dim : shape) {
    if (dim < 1 || dim > (1 << 24)) {
      throw ValueError(
          fmt::format("{}: unsupported tensor shape [{}]", what, fmt::join(shape, ", ")));
    }
  }
  // 2^28 elements are 1 GiB as 32-bit floats.
  if (tensor_element_count(shape) > (std::int64_t{1} << 28)) {
    throw ValueError(fmt::format("{}: tensor too large", what));
  }
  return shape;
}

}  // namespace

TaskDevice landmarker_device(bool gpu) {
  if (!gpu) return {};
  struct GpuPath {
    std::optional<int> cuda_device;
    std::string_view missing;  // why there is none
  };
  // The static is set once, even when threads race for it, and it keeps a missing GPU path as well
  // as a found one, so later calls report the same reason.
  static const GpuPath path = [] {
    const auto providers = Ort::GetAvailableProviders();
    if (std::find(providers.begin(), providers.end(), "CUDAExecutionProvider") == providers.end()) {
      return GpuPath{std::nullopt, "ONNX Runtime has no CUDA execution provider"};
    }
    const auto best = select_best_cuda_device();
    if (best.total_bytes > 0) return GpuPath{best.device_id, {}};
    return GpuPath{std::nullopt, "no CUDA device found"};
  }();
  if (path.cuda_device) return {path.cuda_device};
  throw RuntimeError(
      fmt::format("Could not create a GPU context for the landmarker (kGpuService unavailable): {}",
                  path.missing));
}

TaskModel::TaskModel(const TaskBundle& bundle, std::string_view member, const TaskDevice& device,
                     std::span<const std::size_t> kept_outputs)
    : what_(fmt::format("{} in {}", member, bundle.path())) {
  // A network met before is known by its digest: its bytes are read again only to convert it.
  network_ = NetworkCache::process_cache().get(
      bundle.sha256(member), [&] { return bundle.read(member); }, kept_outputs, device, what_);
  if (network_->inputs.size() != 1 || network_->outputs.empty()) {
    throw ValueError(
        fmt::format("{}: expected one image input and some outputs, got {} inputs "
                    "and {} outputs",
                    what_, network_->inputs.size(), network_->outputs.size()));
  }
  input_name_ = network_->inputs[0].name;
  input_shape_ = fixed_tensor_shape(network_->inputs[0].shape, what_);
  if (input_shape_.size() != 4 || input_shape_[0] != 1 || input_shape_[3] != 3) {
    throw ValueError(fmt::format("{}: the input is not one RGB image (shape [{}])", what_,
                                 fmt::join(input_shape_, ", ")));
  }
  input_height_ = static_cast<int>(input_shape_[1]);
  input_width_ = static_cast<int>(input_shape_[2]);
  input_buffer_.assign(static_cast<std::size_t>(tensor_element_count(input_shape_)), 0.0f);
  for (const auto& signature : network_->outputs) {
    Output output{signature.name, fixed_tensor_shape(signature.shape, what_), {}};
    output.values.assign(static_cast<std::size_t>(tensor_element_count(output.shape)), 0.0f);
    outputs_.push_back(std::move(output));
  }

  // This describes where the buffers lie, not where the network runs: they are in CPU memory even
  // when the session uses CUDA. CreateTensor wraps the memory it is given without copying or
  // owning it.
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  input_values_.push_back(Ort::Value::CreateTensor<float>(memory, input_buffer_.data(),
                                                          input_buffer_.size(), input_shape_.data(),
                                                          input_shape_.size()));
  // This needs its own loop after outputs_ is complete. Growing the vector moves its elements, and
  // a short name kept inside its string object would move too, leaving the c_str() pointer
  // dangling.
  for (auto& output : outputs_) {
    output_names_.push_back(output.name.c_str());
    output_values_.push_back(
        Ort::Value::CreateTensor<float>(memory, output.values.data(), output.values.size(),
                                        output.shape.data(), output.shape.size()));
  }
}

void TaskModel::run() {
  const char* input_name = input_name_.c_str();
  try {
    // Passing ready-made output values makes ONNX Runtime write straight into the buffers of
    // outputs_.
    network_->session.Run(Ort::RunOptions{nullptr}, &input_name, input_values_.data(), 1,
                          output_names_.data(), output_values_.data(), output_values_.size());
  } catch (const Ort::Exception& error) {
    throw RuntimeError(fmt::format("{}: inference failed: {}", what_, error.what()));
  }
}

}  // namespace quiltra::tracking::mediapipe_tasks
