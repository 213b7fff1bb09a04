#pragma once
// One of a task's networks: a TFLite member of its bundle, converted to ONNX once per process (the
// network cache) and run by the process's shared ONNX Runtime session over buffers owned here, so
// a frame allocates nothing and landmarkers share nothing that changes. Input and outputs keep the
// TFLite layouts (NHWC image input, 32-bit reals).

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/detectors/mediapipe/tasks/network_cache.h"
#include "tracking/detectors/mediapipe/tasks/task_bundle.h"

namespace quiltra::tracking::mediapipe_tasks {

// The device for a landmarker: the CPU, or with `gpu` the CUDA device with the most free memory
// when the process first asked (surveyed once, so every landmarker of the process shares one
// device); RuntimeError naming "kGpuService" when there is no GPU path (no CUDA device, or an
// ONNX Runtime without its CUDA provider).
TaskDevice landmarker_device(bool gpu);

class TaskModel {
 public:
  // `kept_outputs`: the network's outputs the task reads, in the order output() numbers them
  // (empty: all); the rest of the network is left out. ValueError for a missing or damaged
  // member, a model the converter refuses, one without those outputs or whose input is not one
  // NHWC image of three channels; RuntimeError when ONNX Runtime refuses it.
  TaskModel(const TaskBundle& bundle, std::string_view member, const TaskDevice& device,
            std::span<const std::size_t> kept_outputs = {});
  // Not movable: ONNX Runtime's values point into the buffers and names held here.
  TaskModel(const TaskModel&) = delete;
  TaskModel& operator=(const TaskModel&) = delete;

  int input_height() const { return input_height_; }
  int input_width() const { return input_width_; }
  // height × width × 3 values, filled by the caller before run().
  std::span<float> input() { return input_buffer_; }

  void run();

  std::size_t output_count() const { return outputs_.size(); }
  std::span<const float> output(std::size_t index) const { return outputs_[index].values; }
  const std::vector<std::int64_t>& output_shape(std::size_t index) const {
    return outputs_[index].shape;
  }
  const std::string& output_name(std::size_t index) const { return outputs_[index].name; }
  const std::string& what() const { return what_; }

 private:
  struct Output {
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<float> values;
  };

  std::string what_;
  std::shared_ptr<const SharedNetwork> network_;
  int input_height_ = 0;
  int input_width_ = 0;
  std::string input_name_;
  std::vector<std::int64_t> input_shape_;
  std::vector<float> input_buffer_;
  std::vector<Output> outputs_;
  std::vector<const char*> output_names_;
  std::vector<Ort::Value> input_values_;
  std::vector<Ort::Value> output_values_;
};

}  // namespace quiltra::tracking::mediapipe_tasks
