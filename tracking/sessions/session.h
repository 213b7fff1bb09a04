#pragma once
// Per-backend resource holders of one tracker ("cpu", "mediapipe", "onnx"), their configurations,
// and the session errors that tell creation failures from inference failures. Sessions are created
// by whoever builds a tracker and closed by Tracker::close, never by a detector.

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::tracking {

// ---- errors -------------------------------------------------------------------------------------

// Catch-all of the family; never raised itself. `cause()` holds the underlying error, if any.
class TamseltrackerSessionError : public std::runtime_error {
 public:
  explicit TamseltrackerSessionError(const std::string& message,
                                     std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};
// Creation stopped: provider missing, model load failure, warm-up failure.
class SessionCreationError : public TamseltrackerSessionError {
 public:
  using TamseltrackerSessionError::TamseltrackerSessionError;
};
// Groups the two inference failures; never raised itself.
class InferenceError : public TamseltrackerSessionError {
 public:
  using TamseltrackerSessionError::TamseltrackerSessionError;
};
class VRAMExhaustionError : public InferenceError {
 public:
  using InferenceError::InferenceError;
};
class InferencePipelineError : public InferenceError {
 public:
  using InferenceError::InferenceError;
};

// ---- configurations -----------------------------------------------------------------------------

class SessionConfig {
 public:
  virtual ~SessionConfig() = default;
  // The session key this configuration is for ("cpu", "mediapipe", "onnx").
  virtual std::string_view backend() const = 0;
};

class CpuSessionConfig : public SessionConfig {
 public:
  std::string_view backend() const override { return "cpu"; }
};

// ---- sessions -----------------------------------------------------------------------------------

class Session {
 public:
  virtual ~Session() = default;
  // Releases the backend's resources.
  virtual void close() = 0;
};

// Sessions of one tracker by backend key, closed in map order.
using SessionMap = OrderedMap<std::shared_ptr<Session>>;

// For detectors that need no model (board detectors, keypoint-derived boxes).
class CpuSession : public Session {
 public:
  static std::shared_ptr<CpuSession> create(const CpuSessionConfig& config = {});
  void close() override {}
};

// A dense array of 32-bit reals in row-major order.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// A session that infers one model for the images of several cameras in one call (the ONNX session).
// The detection stage recognises detectors on such a session and batches them across cameras.
class BatchedInferenceSession : public Session {
 public:
  // `tensors`: camera id -> one (3, H, W) image tensor, at least one, all of one shape. Returns per
  // camera, in the same order, that camera's outputs, each with a leading axis of length 1.
  virtual OrderedMap<std::vector<Tensor>> run_batched(std::string_view model_name,
                                                      const OrderedMap<Tensor>& tensors) = 0;
};

}  // namespace quiltra::tracking
